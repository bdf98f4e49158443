// SDPLoader: the i.MX serial download protocol (SDP) of an i.MX RT boot ROM,
// used to copy a recovery loader into the processor's memory and start it,
// and to read the processor's unique identifier. The bytes go through a
// replaceable SDPLoader_Interface (USB HID or serial port).
//
// Command packet (17 bytes): report id 1, then the 16-byte SDP command with
// big-endian fields: type (2), address (4), format (1), count (4), data (4),
// reserved (1). Data packets: report id 2 and up to 1024 bytes.
// Diagnostics go to the log package DEBUG_iMXSerial.
// One thread uses an SDPLoader and its transport.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "SDPLoader_Interface.h"

class SDPLoader {
public:
    // Result codes of the operations below.
    enum Result : int {
        SDP_OK = 0,
        SDP_NO_TRANSPORT = 1,
        SDP_SILENT = 2,         // no answer to the handshake
        SDP_ABORTED = 3,        // the boot ROM spoke during the transfer
        SDP_BAD_STATUS = 4,     // final status not WRITE_COMPLETE
        SDP_WRITE_FAILED = 5,   // the transport took less than a packet
        SDP_OPEN_FAILED = 6,
        SDP_BAD_REPLY = 7,
        SDP_EMPTY_IMAGE = 8,    // nothing to write: refused before any write
    };

    static constexpr uint8_t REPORT_COMMAND = 1;
    static constexpr uint8_t REPORT_DATA = 2;
    static constexpr size_t COMMAND_PACKET_SIZE = 17;
    static constexpr size_t MAX_DATA_PER_PACKET = 1024;
    static constexpr uint32_t WRITE_COMPLETE = 0x88888888;
    static constexpr uint32_t ACK = 0xF0F0F0F0;
    static constexpr uint8_t FORMAT_32BIT = 0x20;
    static constexpr uint32_t UID_LOW_REGISTER = 0x401F4410;
    static constexpr uint32_t UID_HIGH_REGISTER = 0x401F4420;
    static constexpr int HANDSHAKE_ATTEMPTS = 5;
    static constexpr int REPLY_TIMEOUT_MS = 100;

    SDPLoader() = default;
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes ownership of transport; false for null or when one is set (the
    // refused transport is then destroyed, since the caller gave it away).
    bool setLoader(std::unique_ptr<SDPLoader_Interface> transport);
    // 0 success, 1 no transport, 6 the transport would not open.
    int init();
    // Copies image to address: 0 success, 2 boot ROM silent, 3 it spoke
    // during the transfer, 4 final status not WRITE_COMPLETE, 5 a packet did
    // not go out whole, 8 empty image (nothing sent).
    int writeLoader(const std::vector<uint8_t>& image, uint32_t address);
    // JUMP_ADDRESS; whatever the boot ROM answers within 100 ms is ignored.
    void startLoader(uint32_t address);
    // ORs the 64-bit unique identifier into *value: 0, 2 silent, 7 unreadable.
    int getFingerprint(uint64_t* value);

    bool _isConnectionAlive();

    // Packet builders (exposed for tests of the wire format).
    static std::vector<uint8_t> _createStatusPacket();
    static std::vector<uint8_t> _create4ByteReadRegisterPacket(uint32_t reg);
    static std::vector<uint8_t> _createWriteFilePacket(uint32_t address, uint32_t size);
    static std::vector<uint8_t> _createJumpPacket(uint32_t address);

private:
    static std::vector<uint8_t> command(uint16_t type, uint32_t address, uint8_t format, uint32_t count);
    static void _fillCommand(std::vector<uint8_t>& packet);
    bool sendPacket(const std::vector<uint8_t>& packet);
    bool readWord(uint32_t* word);

    std::unique_ptr<SDPLoader_Interface> loader;
};
