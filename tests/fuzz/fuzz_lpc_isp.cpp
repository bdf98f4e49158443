// What an NXP LPC boot ROM answers on its ISP serial dialogue: the
// synchronisation lines, echoes, return-code lines, identity numbers,
// uuencoded data lines and checksums, read by NXPSerialClass over an
// in-memory stream (no serial pacing). The input is everything the boot ROM
// sends after byte 0, which picks the dialogue (bit 0: echo on).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "NXPSerialClass.h"
#include "ferrovane/aStream.h"

namespace {

struct Script {
    const uint8_t* data;
    size_t size;
    size_t at;
};

aErr get(uint8_t* byte, void* state)
{
    auto* script = static_cast<Script*>(state);
    if (script->at >= script->size) {
        return aErrIO; // the boot ROM is gone: nothing more will come
    }
    *byte = script->data[script->at++];
    return aErrNone;
}

aErr put(uint8_t, void*)
{
    return aErrNone;
}

aErr write(const uint8_t*, size_t, void*)
{
    return aErrNone;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    Script script{data + 1, size - 1, 0};
    aStreamRef stream = aStream_Create(get, put, write, nullptr, &script);
    if (stream == nullptr) {
        abort();
    }
    NXPSerialClass isp;
    isp.paceReads = false;
    isp.echo = (data[0] & 1) != 0;
    if (isp.Attach(stream, 115200) != aErrNone) {
        abort();
    }
    switch ((data[0] >> 1) & 7) {
    case 0:
        (void)isp.Sync();
        break;
    case 1: {
        uint64_t part = 0;
        uint8_t major = 0, minor = 0;
        (void)isp.GetPartNumber(&part);
        (void)isp.GetBootLoaderVersion(&major, &minor);
        (void)isp.GetDeviceID();
        break;
    }
    case 2: {
        uint8_t buffer[1024];
        (void)isp.Read(0x10000000, sizeof buffer, buffer);
        break;
    }
    case 3: {
        uint8_t buffer[1024];
        memset(buffer, 0xA5, sizeof buffer);
        (void)isp.Write(NXPSerialClass::WRITE_ADDRESS, sizeof buffer, buffer);
        break;
    }
    case 4:
        (void)isp.Unlock();
        (void)isp.Prepare(0, 3);
        (void)isp.Erase(0, 3);
        (void)isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256);
        break;
    default: {
        char line[80];
        size_t count = 0;
        while (isp.GetLine(line, sizeof line - 1, &count, 2) != aErrIO && script.at < script.size) {
            (void)NXPSerialClass::GetErrorText(line);
            uint8_t out[64];
            (void)NXPSerialClass::uudecode(out, sizeof out, line);
        }
        break;
    }
    }
    return 0;
}
