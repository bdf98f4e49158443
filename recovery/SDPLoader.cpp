/*
 * Drives an i.MX boot ROM through a transport it owns once setLoader has given it one. command
 * builds each request as a fixed-size big-endian SDP command. sendPacket pushes it out, and
 * readWord takes the answer, leaving the reply's word to the transport to decode. writeLoader and
 * getFingerprint both begin with the status handshake of _isConnectionAlive. A loader is then
 * copied in data reports of up to 1024 bytes and started with startLoader.
 */
#include "SDPLoader.h"

#include <string>

#include "Log.h"

namespace {

constexpr uint16_t kTypeReadRegister = 0x0101;
constexpr uint16_t kTypeWriteFile = 0x0404;
constexpr uint16_t kTypeErrorStatus = 0x0505;
constexpr uint16_t kTypeJumpAddress = 0x0B0B;
constexpr uint32_t kRegisterCount = 4;

// Appends v most significant byte first, the byte order of every SDP command field; 0x0404 becomes
// 00 00 04 04.
void PutBE32(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Formats each byte as hex followed by a space, and only when DEBUG_iMXSerial is active, so
// packets are not formatted when nobody logs them.
void _printBuffer(const std::vector<uint8_t>& bytes)
{
    if (!Log::IsActive(DEBUG_iMXSerial)) {
        return;
    }
    std::string text;
    char piece[4];
    for (uint8_t b : bytes) {
        snprintf(piece, sizeof piece, "%X ", b);
        text += piece;
    }
    Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

} // namespace

// Only the first non-null transport is kept; a null or later one is refused and destroyed with the
// unique_ptr parameter on return.
bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface> transport)
{
    if (!transport || loader) {
        return false;
    }
    loader = std::move(transport);
    return true;
}

int SDPLoader::init()
{
    if (!loader) {
        return SDP_NO_TRANSPORT;
    }
    return loader->init() ? SDP_OK : SDP_OPEN_FAILED;
}

void SDPLoader::_fillCommand(std::vector<uint8_t>& packet)
{
    // Pads with zeros to 17 bytes: command writes 12 (report id, type, address, format, count), so
    // the data word and the reserved byte stay zero.
    packet.resize(COMMAND_PACKET_SIZE, 0);
}

std::vector<uint8_t> SDPLoader::command(uint16_t type, uint32_t address, uint8_t format, uint32_t count)
{
    // Example: _createJumpPacket(0x20000000) gives 01 0B 0B 20 00 00 00 00 00 00 00 00, then five
    // zeros from the padding.
    std::vector<uint8_t> packet{REPORT_COMMAND, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    PutBE32(packet, address);
    packet.push_back(format);
    PutBE32(packet, count);
    _fillCommand(packet);
    return packet;
}

std::vector<uint8_t> SDPLoader::_createStatusPacket()
{
    return command(kTypeErrorStatus, 0, 0, 0);
}

std::vector<uint8_t> SDPLoader::_create4ByteReadRegisterPacket(uint32_t reg)
{
    return command(kTypeReadRegister, reg, FORMAT_32BIT, kRegisterCount);
}

std::vector<uint8_t> SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t size)
{
    return command(kTypeWriteFile, address, FORMAT_32BIT, size);
}

std::vector<uint8_t> SDPLoader::_createJumpPacket(uint32_t address)
{
    return command(kTypeJumpAddress, address, 0, 0);
}

bool SDPLoader::sendPacket(const std::vector<uint8_t>& packet)
{
    const ssize_t written = loader->writeData(packet);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", written);
    _printBuffer(packet);
    // Any positive byte count from the transport counts as success.
    return written > 0;
}

bool SDPLoader::readWord(uint32_t* word)
{
    std::vector<uint8_t> reply;
    const ssize_t got = loader->readData(reply, REPLY_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
    _printBuffer(reply);
    *word = 0;
    // The word is cleared first because getDataFromBuffer ORs into it; false when the reply lacks
    // the transport's reply size, including when nothing came within 100 ms.
    return loader->getDataFromBuffer(reply, 0, word);
}

bool SDPLoader::_isConnectionAlive()
{
    if (!loader) {
        return false;
    }
    // Up to HANDSHAKE_ATTEMPTS status commands; the first reply that yields a word ends the
    // handshake, whatever that word's value.
    for (int attempt = 0; attempt < HANDSHAKE_ATTEMPTS; ++attempt) {
        const std::vector<uint8_t> packet = _createStatusPacket();
        const ssize_t written = loader->writeData(packet);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zd\n", written);
        _printBuffer(packet);
        uint32_t word = 0;
        if (written > 0 && readWord(&word)) {
            return true;
        }
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(const std::vector<uint8_t>& image, uint32_t address)
{
    if (!loader) {
        return SDP_NO_TRANSPORT;
    }
    // Refused before the handshake, so an empty image sends nothing at all.
    if (image.empty()) {
        Log::log(DEBUG_iMXSerial, "Empty loader image refused\n");
        return SDP_EMPTY_IMAGE;
    }
    if (!_isConnectionAlive()) {
        return SDP_SILENT;
    }
    // WRITE_FILE carries the whole image size as its count, before any data report is sent.
    if (!sendPacket(_createWriteFilePacket(address, static_cast<uint32_t>(image.size())))) {
        return SDP_WRITE_FAILED;
    }
    ssize_t total = 0;
    size_t offset = 0;
    for (int loop = 0; offset < image.size(); ++loop) {
        std::vector<uint8_t> early;
        // A zero-timeout read takes only bytes already waiting; any such byte, or a read failure,
        // means the boot ROM spoke mid-transfer and ends it with SDP_ABORTED.
        if (loader->readData(early, 0) != 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return SDP_ABORTED;
        }
        // At most 1024 image bytes per report: a 2500-byte image goes out as 1024, 1024 and 452
        // bytes, each behind report id 2.
        const size_t n = image.size() - offset < MAX_DATA_PER_PACKET ? image.size() - offset : MAX_DATA_PER_PACKET;
        std::vector<uint8_t> packet;
        packet.reserve(n + 1);
        packet.push_back(REPORT_DATA);
        packet.insert(packet.end(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                      image.begin() + static_cast<std::ptrdiff_t>(offset + n));
        const ssize_t written = loader->writeData(packet);
        offset += n;
        if (written > 0) {
            total += written;
        }
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", written,
                 static_cast<int>(total), loop, static_cast<long>(offset), static_cast<ssize_t>(packet.size()));
        if (written <= 0) {
            return SDP_WRITE_FAILED;
        }
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", static_cast<int>(total));
    std::vector<uint8_t> reply;
    // The final status is awaited for 100 ms and must decode to WRITE_COMPLETE; anything else,
    // including silence, gives SDP_BAD_STATUS.
    loader->readData(reply, REPLY_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(reply);
    uint32_t word = 0;
    if (loader->getDataFromBuffer(reply, 0, &word) && word == WRITE_COMPLETE) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return SDP_OK;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return SDP_BAD_STATUS;
}

void SDPLoader::startLoader(uint32_t address)
{
    if (!loader) {
        return;
    }
    sendPacket(_createJumpPacket(address));
    std::vector<uint8_t> ignored;
    // The jump's reply is read and dropped so it is not taken for the answer to a later command.
    loader->readData(ignored, REPLY_TIMEOUT_MS);
}

int SDPLoader::getFingerprint(uint64_t* value)
{
    if (!_isConnectionAlive()) {
        return SDP_SILENT;
    }
    // The word from UID_LOW_REGISTER lands in bits 0 to 31, the high one in bits 32 to 63; both
    // are ORed in, so bits already set in *value stay set.
    const uint32_t registers[2] = {UID_LOW_REGISTER, UID_HIGH_REGISTER};
    for (int half = 0; half < 2; ++half) {
        if (!sendPacket(_create4ByteReadRegisterPacket(registers[half]))) {
            return SDP_BAD_REPLY;
        }
        uint32_t word = 0;
        if (!readWord(&word)) {
            return SDP_BAD_REPLY;
        }
        *value |= static_cast<uint64_t>(word) << (32 * half);
    }
    return SDP_OK;
}
