// File stream kinds: a file read byte by byte, a file written.
#include "ferrovane/aFile.h"
#include "ferrovane/aStream.h"

namespace {

aErr fileGet(uint8_t* byte, void* state)
{
    // A null state or buffer gives aErrIO here, not aErrParam.
    if (state == nullptr || byte == nullptr) {
        return aErrIO;
    }
    return aFile_Read(static_cast<aFileRef>(state), byte, 1, nullptr);
}

aErr fileWrite(const uint8_t* bytes, size_t length, void* state)
{
    if (state == nullptr || bytes == nullptr) {
        return aErrIO;
    }
    size_t written = 0;
    const aErr err = aFile_Write(static_cast<aFileRef>(state), bytes, length, &written);
    if (err != aErrNone) {
        return err;
    }
    // A short write counts as a failure.
    return written == length ? aErrNone : aErrIO;
}

aErr filePut(uint8_t byte, void* state)
{
    return fileWrite(&byte, 1, state);
}

aErr fileDelete(void* state)
{
    if (state == nullptr) {
        return aErrIO;
    }
    // aFile_Close gets a local copy of the handle, so the stream's state pointer itself is not
    // changed.
    auto file = static_cast<aFileRef>(state);
    return aFile_Close(&file);
}

// Input streams only read and output streams only write. Neither kind has a readiness wait.
const aStreamOps kInputOps = {fileGet, nullptr, nullptr, fileDelete, nullptr};
const aStreamOps kOutputOps = {nullptr, filePut, fileWrite, fileDelete, nullptr};

// The stream takes the file only on success; on any failure aFile_ptr closes it. Every failure
// except stream allocation gives aErrResource.
aErr createFileStream(const char* path, aFileMode mode, const aStreamOps* ops, aStreamRef* stream)
{
    if (stream == nullptr) {
        return aErrResource;
    }
    *stream = nullptr;
    if (path == nullptr) {
        return aErrResource;
    }
    aFile_ptr file(aFile_Open(path, mode));
    if (!file) {
        return aErrResource;
    }
    *stream = aStream_CreateWithOps(ops, file.get());
    if (*stream == nullptr) {
        return aErrMemory;
    }
    file.release(); // the stream owns it now
    return aErrNone;
}

} // namespace

aErr aStream_CreateFileInput(const char* path, aStreamRef* stream)
{
    return createFileStream(path, aFileModeRead, &kInputOps, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStreamRef* stream)
{
    return createFileStream(path, aFileModeWrite, &kOutputOps, stream);
}
