/*
 * Translates flow events into display calls. Emit switches on the event kind: it prints block and
 * transfer messages, drives the progress bar and spinner, and routes notes, warnings and failures
 * to the info or error stream. A step start prints a line only for three protocol and step pairs,
 * and a step finish prints nothing. MutedEvents drops notes and failures and passes every other
 * event to its inner sink.
 */
#include "ConsoleEvents.h"

#include <string>

namespace {

constexpr auto kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;
constexpr const char* kDownloadLabel = "Downloading";
constexpr const char* kRebootLabel = "Verifying Update";
constexpr unsigned long long kBytesPerKiB = 1024;

// The download spinner's label: how much has arrived once anything has.
std::string downloadLabel(unsigned long long received)
{
    // Below 1 KiB the label stays plain. 2560 bytes gives "Downloading 2 KiB", since the division
    // truncates.
    if (received < kBytesPerKiB) {
        return kDownloadLabel;
    }
    return std::string(kDownloadLabel) + " " + std::to_string(received / kBytesPerKiB) + " KiB";
}

} // namespace

void ConsoleEvents::Emit(const Event& event)
{
    switch (event.kind) {
    case Event::Kind::StepStarted: stepStarted(event); break;
    case Event::Kind::StepFinished: break;
    case Event::Kind::BlockStarted:
        if (event.unit == Unit::Loader) {
            display_.message(kInfo, "Transferring loader block %d of %d, %d bytes", int(event.number),
                             int(event.total), int(event.size));
        } else {
            display_.message(kInfo, "Transferring firmware block %u of %u, %d bytes", event.number, event.total,
                             int(event.size));
        }
        if (event.attempt > 0) {
            display_.message(kInfo, "  Retry %d", int(event.attempt));
        }
        break;
    case Event::Kind::Progress:
        if (event.phase == Event::Phase::Update) {
            // A zero size draws an empty bar instead of dividing by zero.
            display_.update_progress(event.size != 0 ? double(event.done) / double(event.size) : 0.0, nullptr);
        } else {
            // The Begin phase calls display_progress(true), which draws nothing. Any other phase
            // clears the line.
            display_.display_progress(event.phase == Event::Phase::Begin);
        }
        break;
    case Event::Kind::Transferred:
        display_.message(kInfo, "Transferred %d blocks, %d total bytes", int(event.number), int(event.done));
        break;
    case Event::Kind::Waiting: waiting(event); break;
    case Event::Kind::Warning: display_.message(kError, "%s", event.text.c_str()); break;
    case Event::Kind::Note:
        display_.message(event.level == Event::Level::Error ? kError : kInfo, "%s", event.text.c_str());
        break;
    case Event::Kind::Failed:
        if (event.failure != nullptr) {
            failed(*event.failure);
        }
        break;
    }
}

void ConsoleEvents::stepStarted(const Event& event)
{
    if (event.protocol == Protocol::Upgrade && event.step == Step::WriteLoader) {
        display_.message(kInfo, "Transferring loader to device");
    } else if (event.protocol == Protocol::Upgrade && event.step == Step::Detach) {
        display_.message(kInfo, "Starting Load on Device");
    } else if (event.protocol == Protocol::LpcIsp && event.step == Step::Start) {
        display_.message(kInfo, "Rebooting Device");
    }
}

void ConsoleEvents::waiting(const Event& event)
{
    const bool active = event.phase != Event::Phase::End;
    if (event.step == Step::Download) {
        // The temporary label string lives until the end of this full expression, so its c_str
        // stays valid during the call. The end phase only clears the line, so the plain label is
        // enough there.
        display_.update_spinner(active, active ? downloadLabel(event.done).c_str() : kDownloadLabel);
    } else {
        // Any waiting step other than a download shows the fixed reboot label, with no byte count.
        display_.update_spinner(active, kRebootLabel);
    }
}

void ConsoleEvents::failed(const Failure& failure)
{
    for (const std::string& text : failure.messages) {
        display_.message(kError, "%s", text.c_str());
    }
    // A download's messages name the server and the build: they say it all.
    const std::string where = failure.step == Step::Download ? std::string() : failure.Where();
    // When Where() returns an empty string, no context line follows the messages.
    if (!where.empty()) {
        display_.message(kError, "%s%s", CONTEXT_PREFIX, where.c_str());
    }
}

void MutedEvents::Emit(const Event& event)
{
    if (event.kind != Event::Kind::Note && event.kind != Event::Kind::Failed) {
        inner_.Emit(event);
    }
}
