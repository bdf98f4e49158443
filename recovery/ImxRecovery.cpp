#include "ImxRecovery.h"

#include <vector>

#include "HID_SDPLoader.h"
#include "Log.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"

namespace {

constexpr size_t kAddressField = 4;

uint32_t BE32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

} // namespace

std::unique_ptr<SDPLoader_Interface> DefaultSDPTransport(const std::string& port)
{
    if (port == IMX_USB_PORT) {
        return std::make_unique<HID_SDPLoader>(HID_SDPLoader::DEFAULT_VENDOR, HID_SDPLoader::DEFAULT_PRODUCT);
    }
    return std::make_unique<Serial_SDPLoader>(port);
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& file, const std::string& port,
                               const SDPTransportFactory& factory, uint64_t* bootRomId)
{
    (void)display;
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    // Jumping without a loader in place would start whatever the RAM holds.
    const std::vector<BirdBlock> loaders = file.FindBlocks(BLOCK_LOADER);
    if (loaders.empty()) {
        Log::log(DEBUG_Updater, "No loader block in [%s]\n", file.Path().c_str());
        return aErrParam;
    }
    for (const BirdBlock& block : loaders) {
        if (block.length <= kAddressField) {
            Log::log(DEBUG_Updater, "Loader block without an image in [%s]\n", file.Path().c_str());
            return aErrParam;
        }
    }
    SDPLoader sdp;
    if (!sdp.setLoader(factory(port)) || sdp.init() != SDPLoader::SDP_OK) {
        return aErrNotReady;
    }
    if (bootRomId != nullptr) {
        uint64_t id = 0;
        if (sdp.getFingerprint(&id) != SDPLoader::SDP_OK) {
            Log::log(DEBUG_Updater, "The boot ROM did not give its unique identifier\n");
            return aErrConnection;
        }
        *bootRomId = id;
    }
    int number = 0;
    for (const BirdBlock& block : loaders) {
        const std::vector<uint8_t> image(block.data + kAddressField, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, image.size(),
                 static_cast<int>(block.address));
        if (sdp.writeLoader(image, block.address) != SDPLoader::SDP_OK) {
            return aErrConnection;
        }
        ++number;
    }
    uint32_t start = IMX_DEFAULT_START_ADDRESS;
    const std::vector<BirdBlock> starts = file.FindBlocks(BLOCK_START_ADDRESS);
    if (!starts.empty() && starts.front().length >= kAddressField) {
        start = BE32(starts.front().data);
    }
    sdp.startLoader(start);
    return aErrNone;
}
