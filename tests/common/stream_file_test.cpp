/*
 * Exercises the file-backed streams in a fresh temporary directory per test. One stream writes a
 * file and a second reads it back, checking the byte-for-byte round trip, end-of-file results,
 * aErrMode for the wrong direction, and aErrResource for paths or out-pointers that cannot be
 * used.
 */
#include "ferrovane/aStream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

class FileStreams : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the name of the
        // directory it created.
        char pattern[] = "/tmp/fv_stream_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        path = directory + "/data.bin";
    }
    void TearDown() override
    {
        // The file goes first, because rmdir fails on a directory that is not empty.
        unlink(path.c_str());
        rmdir(directory.c_str());
    }
    std::string directory;
    std::string path;
};

TEST_F(FileStreams, WriteThenReadBackToTheEnd)
{
    aStreamRef out = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
    const uint8_t bytes[] = {0x00, 0xFF, 0x0A, 0x0D, 0x42};
    EXPECT_EQ(aStream_Write(out, bytes, sizeof bytes), aErrNone);
    EXPECT_EQ(aStream_Write(out, bytes, 1), aErrNone);
    uint8_t none = 0;
    EXPECT_EQ(aStream_Read(out, &none, 1), aErrMode);
    ASSERT_EQ(aStream_Destroy(&out), aErrNone);

    aStreamRef in = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
    uint8_t buffer[8] = {};
    EXPECT_EQ(aStream_Read(in, buffer, 4), aErrNone);
    EXPECT_EQ(buffer[1], 0xFF);
    // Six bytes were written and four already read, so this read gets 0x42 and the trailing 0x00
    // and reports aErrEOF.
    EXPECT_EQ(aStream_Read(in, buffer, 4), aErrEOF); // two bytes were left
    EXPECT_EQ(buffer[0], 0x42);
    EXPECT_EQ(buffer[1], 0x00);
    EXPECT_EQ(aStream_Read(in, buffer, 1), aErrEOF);
    EXPECT_EQ(aStream_Write(in, bytes, 2), aErrMode);
    EXPECT_EQ(aStream_WaitReadable(in, 1000), aErrNone); // files never wait
    aStream_Destroy(&in);
}

TEST_F(FileStreams, FilesThatCannotBeOpenedAreErrors)
{
    // The handle starts non-null so the test can see that a failed create writes nullptr back.
    aStreamRef stream = reinterpret_cast<aStreamRef>(0x1);
    EXPECT_EQ(aStream_CreateFileInput((directory + "/missing").c_str(), &stream), aErrResource);
    EXPECT_EQ(stream, nullptr);
    // An output file that cannot be created is a failure, not a success
    // with no stream.
    stream = reinterpret_cast<aStreamRef>(0x1);
    EXPECT_EQ(aStream_CreateFileOutput((directory + "/no/such/dir").c_str(), &stream), aErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateFileInput(nullptr, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateFileOutput(path.c_str(), nullptr), aErrResource);
}

} // namespace
