// Error codes shared by the device-link library, the application and the
// modules themselves (a module's error reply carries one of these values).
#pragma once

#include <cstdint>

// 0 is success, every other value a failure. The numbering is part of the
// module protocol: never renumber.
enum aErr : uint32_t {
    aErrNone = 0,
    aErrMemory = 1,
    aErrParam = 2,
    aErrNotFound = 3,
    aErrFileNameLength = 4,
    aErrBusy = 5,
    aErrIO = 6,
    aErrMode = 7,
    aErrWrite = 8,
    aErrRead = 9,
    aErrEOF = 10,
    aErrNotReady = 11,
    aErrPermission = 12,
    aErrRange = 13,
    aErrSize = 14,
    aErrOverrun = 15,
    aErrParse = 16,
    aErrConfiguration = 17,
    aErrTimeout = 18,
    aErrInitialization = 19,
    aErrVersion = 20,
    aErrUnimplemented = 21,
    aErrDuplicate = 22,
    aErrCancel = 23,
    aErrPacket = 24,
    aErrConnection = 25,
    aErrIndexRange = 26,
    aErrShortCommand = 27,
    aErrInvalidEntity = 28,
    aErrInvalidOption = 29,
    aErrResource = 30,
    aErrMedia = 31,
    aErrAsyncReturn = 32,
    aErrStreamStale = 33,
    aErrUnknown = 34,
};

// Identifier text of a code ("aErrTimeout"). Never null; static storage.
// Codes above aErrUnknown give "aErrUnknown".
const char* aError_GetErrorText(aErr code);

// Human description of a code ("Timeout occurred"). Never null; static
// storage. Codes above aErrUnknown give "Unknown error".
const char* aError_GetErrorDescription(aErr code);
