/*
 * Resolves the image to install: a named file is read as given; otherwise the build's file is read
 * from the module's store entry, with one download and a second read when download allows it.
 */
#include "Images.h"

#include <exception>

#include "DownloadFlow.h"

namespace {

constexpr auto kInfo = Event::Level::Info;

} // namespace

Failure LoadImage(const FlowContext& context, Step step, const char* verb, const std::string& birdFile,
                  unsigned serialNumber, unsigned build, bool download, BirdFile& out)
{
    std::unique_ptr<UpdaterStore> store = context.OpenStore("load_bird");
    if (!store) {
        out = BirdFile();
        // A store that cannot open gives an empty image and no failure, because OpenStore has
        // already reported its message.
        return {};
    }
    try {
        if (!birdFile.empty()) {
            context.events.Notef(kInfo, "%s from Birdfile: %s", verb, birdFile.c_str());
            out = BirdFile(birdFile.c_str());
            return {};
        }
        UpdaterStoreItem item = store->AddDevice(serialNumber);
        context.events.Notef(kInfo, "%s firmware with build: %u", verb, build);
        const std::string name = BuildFileName(build);
        try {
            out = item.ReadBirdFile(name.c_str());
            return {};
        } catch (const std::exception&) {
            if (!download) {
                throw;
            }
        }
        context.events.Notef(kInfo, "Downloading firmware build %u", build);
        // The download's result is not checked here; a build that is still absent makes the read
        // below throw, and that becomes the step's failure.
        DownloadFirmware(context, serialNumber, std::to_string(build), false, false);
        out = item.ReadBirdFile(name.c_str());
        return {};
    } catch (const std::exception& e) {
        return Fail(aErrNotFound, step).Because(e.what());
    }
}
