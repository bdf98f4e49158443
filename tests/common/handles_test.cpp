// Handles the library opens: every descriptor is close-on-exec (a child
// program started by the application must not inherit a serial port or a
// socket), and aFileDescriptor owns exactly one descriptor.
#include "ferrovane/aFile.h"
#include "ferrovane/aStream.h"
#include "pty_pair.h"
#include "tcp_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

namespace {

// Lists /proc/self/fd, skipping the dot entries and the descriptor the listing itself holds open.
// Without /proc the set is empty, and expectCloseOnExec then reports that nothing was opened.
std::set<int> openDescriptors()
{
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && atoi(entry->d_name) != own) {
            fds.insert(atoi(entry->d_name));
        }
    }
    closedir(dir);
    return fds;
}

// Descriptors opened since before that a child program would inherit.
std::set<int> inheritedSince(const std::set<int>& before)
{
    std::set<int> inherited;
    for (int fd : openDescriptors()) {
        // A descriptor is inherited by a child when its FD_CLOEXEC flag is clear.
        if (before.count(fd) == 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            inherited.insert(fd);
        }
    }
    return inherited;
}

// SetUp makes a fresh temporary directory, and path names the file in it that the file streams
// use. TearDown removes the file before the directory, because rmdir only removes an empty
// directory.
class CloseOnExec : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/fv_handles_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        path = directory + "/file";
    }
    void TearDown() override
    {
        unlink(path.c_str());
        rmdir(directory.c_str());
    }

    // Runs open (which returns what closes it again) and checks every
    // descriptor it left open.
    void expectCloseOnExec(const char* what, const std::function<std::function<void()>()>& open)
    {
        // The count must grow, so an open that fails is reported instead of passing with nothing
        // to check.
        const std::set<int> before = openDescriptors();
        const std::function<void()> close = open();
        EXPECT_GT(openDescriptors().size(), before.size()) << what << " opened nothing";
        EXPECT_TRUE(inheritedSince(before).empty()) << what << " opened a descriptor without close-on-exec";
        // The returned closer may be empty, in which case nothing is closed.
        if (close) {
            close();
        }
    }

    // The reference is copied into a mutable lambda because aStream_Destroy takes its address.
    static std::function<void()> destroyer(aStreamRef stream)
    {
        return [stream]() mutable { aStream_Destroy(&stream); };
    }

    std::string directory;
    std::string path;
};

TEST_F(CloseOnExec, StreamsAndFilesTheLibraryOpens)
{
    // The pty slave serves as the serial device, and the peer gives a listening loopback port for
    // the socket stream.
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TcpPeer peer;
    ASSERT_NE(peer.port(), 0);

    expectCloseOnExec("serial stream", [&] {
        aStreamRef s = nullptr;
        EXPECT_EQ(aStream_CreateSerial(pty.slave(), aSTREAM_BAUD_115200, false, aSTREAM_DATABITS_8,
                                       aSTREAM_STOPBITS_1, &s),
                  aErrNone);
        return destroyer(s);
    });
    expectCloseOnExec("socket stream", [&] {
        aStreamRef s = nullptr;
        EXPECT_EQ(aStream_CreateSocket(TcpPeer::loopback(), peer.port(), &s), aErrNone);
        return destroyer(s);
    });
    // The output stream runs before the input stream and the aFile_Open calls, which all open the
    // same path.
    expectCloseOnExec("file output stream", [&] {
        aStreamRef s = nullptr;
        EXPECT_EQ(aStream_CreateFileOutput(path.c_str(), &s), aErrNone);
        return destroyer(s);
    });
    expectCloseOnExec("file input stream", [&] {
        aStreamRef s = nullptr;
        EXPECT_EQ(aStream_CreateFileInput(path.c_str(), &s), aErrNone);
        return destroyer(s);
    });
    for (aFileMode mode : {aFileModeRead, aFileModeWrite, aFileModeAppend}) {
        expectCloseOnExec("aFile_Open", [&] {
            aFileRef file = aFile_Open(path.c_str(), mode);
            EXPECT_NE(file, nullptr) << "mode " << mode;
            return [file]() mutable { aFile_Close(&file); };
        });
    }
}

bool isOpen(int fd)
{
    // F_GETFD returns -1 for a descriptor that is not open.
    return fcntl(fd, F_GETFD) != -1;
}

// A moved-from owner tests false, and only the owner holding the descriptor at scope end closes
// it. release hands the descriptor back without closing it.
TEST(FileDescriptorOwner, ClosesWhenItGoesAndHandsOverOnMove)
{
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        aFileDescriptor first(fd);
        aFileDescriptor second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), fd);
        aFileDescriptor third;
        third = std::move(second);
        EXPECT_EQ(third.get(), fd);
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd)) << "the last owner closes";

    const int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    {
        aFileDescriptor owner(kept);
        EXPECT_EQ(owner.release(), kept);
        EXPECT_FALSE(owner);
    }
    EXPECT_TRUE(isOpen(kept)) << "a released descriptor stays open";
    close(kept);
}

// reset returns what close returned: -1 with errno EBADF here, because the descriptor was already
// closed. The owner is empty afterwards, so a second reset returns 0.
TEST(FileDescriptorOwner, ResetReportsWhatCloseSaid)
{
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    aFileDescriptor owner(fd);
    close(fd); // behind the owner's back
    errno = 0;
    EXPECT_EQ(owner.reset(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(owner);
    EXPECT_EQ(owner.reset(), 0) << "nothing held, nothing to close";
}

} // namespace
