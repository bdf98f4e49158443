/*
 * Tests that a linkSpec record has a fixed byte layout. They check that a new record is zero after
 * its type, that each field sits at a set little-endian offset, and that a raw datagram copied
 * into a record and through aLinkSpec_Copy keeps every byte. They also check how Destroy treats
 * repeats and which defaults aRelayConfig_Default gives. imageOf and le32 read the record as
 * bytes, so the offsets are checked as stored rather than through member access.
 */
#include "ferrovane/aLinkSpec.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

using Image = std::array<uint8_t, LINKSPEC_SIZE>;

// Copies the record's bytes into an array of LINKSPEC_SIZE bytes, so tests compare the stored
// layout and not member values.
Image imageOf(const linkSpec& spec)
{
    Image image;
    memcpy(image.data(), &spec, sizeof spec);
    return image;
}

// Assembles four bytes least significant first: bytes 3D 2C 1B 0A at offset 4 give 0x0A1B2C3D. The
// top byte is cast to uint32_t before the shift by 24 because a byte promotes to int, and shifting
// 0x80 or more into the sign bit would overflow int.
uint32_t le32(const Image& image, size_t offset)
{
    return image[offset] | (image[offset + 1] << 8) | (image[offset + 2] << 16) |
           (static_cast<uint32_t>(image[offset + 3]) << 24);
}

using SpecPtr = aLinkSpec_ptr;

TEST(LinkSpec, NewRecordIsZeroAfterItsType)
{
    SpecPtr spec(aLinkSpec_Create(USB));
    ASSERT_TRUE(spec);
    const Image image = imageOf(*spec);
    // Type USB reads as 1 in the first four bytes.
    EXPECT_EQ(le32(image, 0), 1u);
    // Every byte after the type field must be zero, including the whole transport union.
    for (size_t i = 4; i < LINKSPEC_SIZE; i++) {
        ASSERT_EQ(image[i], 0) << "offset " << i;
    }
}

TEST(LinkSpec, FieldOffsetsOnTheWire)
{
    SpecPtr spec(aLinkSpec_Create(SERIAL));
    spec->serialNumber = 0x0A1B2C3D;
    spec->module = 4;
    spec->router = 6;
    spec->routerSerialNumber = 0x11223344;
    spec->model = 19;
    // The transport union starts at offset 24, so the serial baud rate lands there and the port
    // name at 28.
    spec->t.serial.baudRate = 115200;
    strcpy(spec->t.serial.portName, "/dev/ttyUSB0");
    const Image image = imageOf(*spec);
    EXPECT_EQ(le32(image, 0), static_cast<uint32_t>(SERIAL));
    EXPECT_EQ(le32(image, 4), 0x0A1B2C3Du);
    EXPECT_EQ(le32(image, 8), 4u);
    EXPECT_EQ(le32(image, 12), 6u);
    EXPECT_EQ(le32(image, 16), 0x11223344u);
    EXPECT_EQ(le32(image, 20), 19u);
    EXPECT_EQ(le32(image, 24), 115200u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + 28)), "/dev/ttyUSB0");
    // The port name's terminator follows right after it in the image.
    EXPECT_EQ(image[28 + strlen("/dev/ttyUSB0")], 0);

    SpecPtr tcp(aLinkSpec_Create(TCPIP));
    // inet_addr returns network byte order, so bytes 24 to 27 read 192, 0, 2, 7 in address order
    // and not as a little-endian integer.
    tcp->t.ip.ipAddress = inet_addr("192.0.2.7");
    tcp->t.ip.ipPort = 9999;
    const Image ipImage = imageOf(*tcp);
    EXPECT_EQ((std::vector<uint8_t>(ipImage.begin() + 24, ipImage.begin() + 28)), (std::vector<uint8_t>{192, 0, 2, 7}));
    // The port is a plain host integer, so it reads little-endian at 28, right after the four
    // address bytes.
    EXPECT_EQ(le32(ipImage, 28), 9999u);

    SpecPtr usb(aLinkSpec_Create(USB));
    usb->t.usb.usbId = 0xCAFEF00D;
    // The USB id shares offset 24 with the baud rate and the IP address.
    EXPECT_EQ(le32(imageOf(*usb), 24), 0xCAFEF00Du);
}

TEST(LinkSpec, DatagramImageRoundTripsWithItsRest)
{
    // A server's announcement, byte by byte: client type 5, serial, model,
    // 127.0.0.1, port 40001, and something in the uninterpreted rest.
    Image datagram{};
    // The port bytes 0x41, 0x9C read little-endian as 0x9C41 = 40001; the type 5 at offset 0 is
    // CLIENT_USB and the model 13 is at offset 20.
    const uint8_t head[] = {5, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 2, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, 0, 13, 0, 0, 0, 127, 0, 0, 1, 0x41, 0x9C, 0, 0};
    memcpy(datagram.data(), head, sizeof head);
    // A byte far beyond the interpreted fields shows that the copy carries the uninterpreted rest
    // as well.
    datagram[100] = 0x5A;
    linkSpec received;
    memcpy(&received, datagram.data(), sizeof received);
    EXPECT_EQ(received.type, static_cast<uint32_t>(CLIENT_USB));
    EXPECT_EQ(received.serialNumber, 0x12345678u);
    EXPECT_EQ(received.module, 2u);
    EXPECT_EQ(received.model, 13u);
    // Bytes 127, 0, 0, 1 in memory equal loopback in network order, whatever the host's byte
    // order.
    EXPECT_EQ(received.t.ip.ipAddress, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(received.t.ip.ipPort, 40001u);

    SpecPtr copy(aLinkSpec_Copy(received));
    ASSERT_TRUE(copy);
    // The whole image must match the datagram, offset 100 included.
    EXPECT_EQ(imageOf(*copy), datagram);
}

TEST(LinkSpec, DestroyNullsAndToleratesRepeats)
{
    linkSpec* spec = aLinkSpec_Create(TCPIP);
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
    EXPECT_EQ(spec, nullptr);
    // Destroy through a pointer that is already null succeeds again; only a null
    // pointer-to-pointer is refused.
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
    EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
}

TEST(RelayConfig, DefaultsShareOnLoopback)
{
    const aRelayConfig config = aRelayConfig_Default();
    EXPECT_EQ(config.enabled, 1);
    EXPECT_EQ(config.fallback, 1);
    EXPECT_EQ(config.localOnly, 1);
    EXPECT_EQ(config.port, 0);
    uint8_t address[4];
    // The interface address is stored in network order, so its bytes read 127, 0, 0, 1.
    memcpy(address, &config.networkInterface, sizeof address);
    EXPECT_EQ((std::vector<uint8_t>(address, address + 4)), (std::vector<uint8_t>{127, 0, 0, 1}));
    // As a host integer on a little-endian machine the same bytes read 0x0100007F.
    EXPECT_EQ(config.networkInterface, 0x0100007Fu);
}

} // namespace
