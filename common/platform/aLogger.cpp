// aLogger: a thread that calls a function with an open file while enabled.
#include "ferrovane/aLogger.h"

#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "ferrovane/aFile.h"

namespace {
constexpr uint16_t kLoggerCheck = 0xDEED;
}

struct aLogger {
    uint16_t check = kLoggerCheck;
    int id = 0;
    aLoggerProc callback = nullptr;
    FILE* file = nullptr;
    std::thread thread;
    std::atomic<bool> enabled{false};
};

namespace {
bool valid(const aLogger* logger)
{
    return logger != nullptr && logger->check == kLoggerCheck;
}
} // namespace

aLogger* aLogger_Create(int id, aLoggerProc callback, const char* path)
{
    if (callback == nullptr || path == nullptr) {
        return nullptr;
    }
    // "a" keeps existing contents and writes at the end; "e" sets close-on-exec so that no child
    // program inherits the stream.
    FILE* file = fopen(path, "ae");
    if (file == nullptr) {
        return nullptr;
    }
    // Unbuffered, so each write made by the callback reaches the file at once instead of waiting
    // in a stdio buffer.
    setvbuf(file, nullptr, _IONBF, 0);
    auto* logger = new (std::nothrow) aLogger;
    if (logger == nullptr) {
        fclose(file);
        return nullptr;
    }
    logger->id = id;
    logger->callback = callback;
    logger->file = file;
    return logger;
}

aErr aLogger_Enable(aLogger* logger)
{
    if (!valid(logger)) {
        return aErrParam;
    }
    // A joinable thread means an earlier Enable started it and no Disable has joined it since, so
    // a repeated Enable succeeds without starting a second thread.
    if (logger->thread.joinable()) {
        return aErrNone;
    }
    // Set before the thread starts; otherwise the loop could read false on its first check and end
    // at once.
    logger->enabled.store(true);
    try {
        logger->thread = std::thread([logger] {
            while (logger->enabled.load()) {
                // The flag is checked only between calls, so the callback in progress always
                // finishes before the loop ends.
                logger->callback(logger->file, logger->id);
            }
        });
    } catch (const std::system_error&) {
        // std::thread throws system_error when no thread can be started; the flag is cleared so a
        // later Enable starts from the disabled state.
        logger->enabled.store(false);
        return aErrResource;
    }
    return aErrNone;
}

aErr aLogger_Disable(aLogger* logger)
{
    if (!valid(logger)) {
        return aErrParam;
    }
    logger->enabled.store(false);
    // Joining the calling thread would throw, so when the callback itself calls Disable the
    // cleared flag alone ends the loop after it returns.
    if (logger->thread.joinable() && logger->thread.get_id() != std::this_thread::get_id()) {
        logger->thread.join();
    }
    return aErrNone;
}

aErr aLogger_Destroy(aLogger** logger)
{
    // A null pointer or an invalid handle is a no-op returning aErrNone, unlike Enable and
    // Disable, which return aErrParam.
    if (logger == nullptr || !valid(*logger)) {
        return aErrNone;
    }
    aLogger* l = *logger;
    *logger = nullptr;
    aLogger_Disable(l);
    if (l->thread.joinable()) {
        l->thread.detach(); // destroyed from its own thread: it ends on the flag
    }
    fclose(l->file);
    l->check = 0;
    delete l;
    return aErrNone;
}
