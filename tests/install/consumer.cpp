// A program another project might write against the installed device-link
// library: it sees only the installed headers and links through pkg-config.
// Exit status 0 when the library answers as it should.
#include <ferrovane/aBuildVersion.h>
#include <ferrovane/aPacket.h>
#include <ferrovane/aPacketFifo.h>
#include <ferrovane/aVersion.h>
#include <ferrovane/fvusb.h>

#include <cstdio>
#include <cstring>

int main()
{
    if (strcmp(aVersion_GetString(), FERROVANE_VERSION_STRING) != 0) {
        fprintf(stderr, "version %s, headers say %s\n", aVersion_GetString(), FERROVANE_VERSION_STRING);
        return 1;
    }
    const uint8_t data[] = {1, 2, 3};
    aPacket_ptr packet(aPacket_CreateWithData(4, sizeof data, data));
    aPacketFifoId fifo = aPacketFifo_Create();
    if (!packet || fifo == 0 || aPacketFifo_Put(fifo, packet.get()) != aErrNone) {
        fprintf(stderr, "packet queue refused a packet\n");
        return 1;
    }
    aPacket_ptr back(aPacketFifo_Await(fifo, 100));
    aPacketFifo_Destroy(&fifo);
    if (!back || back->dataSize != sizeof data || memcmp(back->data, data, sizeof data) != 0) {
        fprintf(stderr, "packet queue lost the packet\n");
        return 1;
    }
    // The USB layer links too (libusb comes through pkg-config).
    fvusb_device_ptr device(fvusb_create_usb(FVUSB_KIND_DRIVER_NODE));
    if (!device || fvusb_get_state(device.get()) != FVUSB_STATE_CREATED) {
        fprintf(stderr, "no USB device record\n");
        return 1;
    }
    printf("ferrovane %s\n", aVersion_GetString());
    return 0;
}
