/*
 * Exercises the aThread mutex, thread and time calls through gtest, each test pinning down return
 * codes rather than timing. The mutex tests cover the name length limit, ownership errors, and
 * handles that destroy sets to null. One test passes a Shared struct to a worker thread and reads
 * the worker's results only after aThread_Destroy has joined it. The last test checks that ticks
 * count milliseconds since the epoch and advance across a sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ferrovane/aThread.h"

namespace {

TEST(Mutex, NameLimitAndIdentifier)
{
    aMutexRef m = aMutex_Create(std::string(255, 'm').c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(aMutex_Identifier(m)), std::string(255, 'm'));
    EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(aMutex_Create(std::string(256, 'm').c_str()), nullptr);

    aMutexRef unnamed = aMutex_Create(nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(aMutex_Identifier(unnamed), "");
    aMutex_Destroy(&unnamed);
}

TEST(Mutex, RelockFromOwnerIsReportedNotDeadlocked)
{
    aMutexRef m = aMutex_Create("relock");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(aMutex_Lock(m), aErrNone);
    // A second lock from the owning thread returns aErrDuplicate instead of blocking forever.
    EXPECT_EQ(aMutex_Lock(m), aErrDuplicate);
    EXPECT_EQ(aMutex_Unlock(m), aErrNone);
    EXPECT_EQ(aMutex_Unlock(m), aErrPermission) << "not the owner any more";
    EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
    // The first destroy nulled m, so the second call sees a null handle and reports aErrParam.
    EXPECT_EQ(aMutex_Destroy(&m), aErrParam) << "a second destroy is harmless";
}

struct Shared {
    aMutexRef mutex;
    aErr tryResult = aErrNone;
    aErr unlockResult = aErrNone;
};

TEST(Mutex, TryLockAndUnlockFromAnotherThread)
{
    // Only mutex is set here; both results start as aErrNone, so a worker that never ran fails the
    // checks below.
    Shared s{aMutex_Create("shared")};
    ASSERT_NE(s.mutex, nullptr);
    ASSERT_EQ(aMutex_Lock(s.mutex), aErrNone);
    aThreadRef t = aThread_Create(
        [](void* arg) -> void* {
            auto* sh = static_cast<Shared*>(arg);
            sh->tryResult = aMutex_TryLock(sh->mutex);
            sh->unlockResult = aMutex_Unlock(sh->mutex);
            return nullptr;
        },
        &s);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(aThread_Destroy(&t), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(s.tryResult, aErrBusy);
    EXPECT_EQ(s.unlockResult, aErrPermission);
    // A mutex still locked by the caller gives aErrBusy, yet the handle is cleared all the same.
    EXPECT_EQ(aMutex_Destroy(&s.mutex), aErrBusy) << "locked by the caller";
    EXPECT_EQ(s.mutex, nullptr);
}

TEST(Thread, RunsAndJoinsOnce)
{
    std::atomic<int> ran{0};
    aThreadRef t = aThread_Create(
        [](void* arg) -> void* {
            static_cast<std::atomic<int>*>(arg)->fetch_add(1);
            return nullptr;
        },
        &ran);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(aThread_Destroy(&t), 0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_NE(aThread_Destroy(&t), 0) << "a null handle is refused";
    EXPECT_EQ(aThread_Create(nullptr, nullptr), nullptr);
}

TEST(Time, TicksAdvanceAcrossASleep)
{
    uint64_t before = aTime_GetMSTicks();
    EXPECT_GT(before, 1600000000000u) << "milliseconds since the epoch";
    EXPECT_EQ(aTime_MSSleep(20), aErrNone);
    EXPECT_EQ(osMSSleep(0), 0);
    uint64_t elapsed = aTime_GetMSTicks() - before;
    // 19 rather than 20 leaves one millisecond for rounding between the two tick reads.
    EXPECT_GE(elapsed, 19u);
}

} // namespace
