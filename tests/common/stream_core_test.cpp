// The generic stream operations over a scripted in-memory kind.
#include "ferrovane/aStream.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A kind whose get replays a script; when the script is empty it answers
// idleAnswer. Writes and puts are recorded.
struct Script {
    // Each step answers one get call: an error code, and the byte to hand out when that code is
    // aErrNone. scriptGet takes them from the front, so bytes come out in the order they were fed.
    std::deque<std::pair<aErr, uint8_t>> steps;
    // Returned by get once steps runs dry. The default aErrNotReady stands for input that has not
    // come yet, not for the end of input.
    aErr idleAnswer = aErrNotReady;
    // Bytes accepted by put and by write land in the same buffer, in call order, so a test
    // compares one sequence whichever operation the stream chose.
    Bytes written;
    int writeCalls = 0;
    int putCalls = 0;
    int deletes = 0;
    // Once written holds putLimit bytes, put refuses with this code and records nothing. The
    // default SIZE_MAX keeps put accepting every byte.
    aErr putFailsAfter = aErrNone;
    size_t putLimit = SIZE_MAX;
    aErr deleteResult = aErrNone;
    aErr waitResult = aErrNone;
    int waits = 0;

    // Appends rather than replaces, so a test can extend the script after the stream has already
    // consumed or pushed back earlier bytes.
    void feed(const Bytes& bytes)
    {
        for (uint8_t byte : bytes) {
            steps.emplace_back(aErrNone, byte);
        }
    }
    void feed(const std::string& text) { feed(Bytes(text.begin(), text.end())); }
    // The zero byte queued here is never handed out, because scriptGet copies a byte only when the
    // step's code is aErrNone.
    void fail(aErr err) { steps.emplace_back(err, 0); }
};

// state is the Script pointer given to aStream_Create. On an error step *byte is left untouched,
// so the 0xEE prefill in read() shows whether the library copied anything.
aErr scriptGet(uint8_t* byte, void* state)
{
    auto* script = static_cast<Script*>(state);
    if (script->steps.empty()) {
        return script->idleAnswer;
    }
    const auto [err, value] = script->steps.front();
    script->steps.pop_front();
    if (err == aErrNone) {
        *byte = value;
    }
    return err;
}

// The limit is checked before counting, so a refused put neither bumps putCalls nor records its
// byte.
aErr scriptPut(uint8_t byte, void* state)
{
    auto* script = static_cast<Script*>(state);
    if (script->written.size() >= script->putLimit) {
        return script->putFailsAfter;
    }
    script->putCalls++;
    script->written.push_back(byte);
    return aErrNone;
}

// Records the whole run in one call and never fails, so writeCalls counts how many runs the stream
// passed through at once.
aErr scriptWrite(const uint8_t* bytes, size_t length, void* state)
{
    auto* script = static_cast<Script*>(state);
    script->writeCalls++;
    script->written.insert(script->written.end(), bytes, bytes + length);
    return aErrNone;
}

aErr scriptDelete(void* state)
{
    auto* script = static_cast<Script*>(state);
    script->deletes++;
    return script->deleteResult;
}

// The timeout is ignored: this answers waitResult at once and counts the call, so a test can see
// whether the stream consulted the wait operation at all.
aErr scriptWait(void* state, uint32_t)
{
    auto* script = static_cast<Script*>(state);
    script->waits++;
    return script->waitResult;
}

// Every test gets a fresh Script and a stream with get, put, write and delete, but no wait
// operation.
class StreamCore : public testing::Test {
protected:
    void SetUp() override
    {
        stream = aStream_Create(scriptGet, scriptPut, scriptWrite, scriptDelete, &script);
        ASSERT_NE(stream, nullptr);
    }
    void TearDown() override { aStream_Destroy(&stream); }

    // The buffer is prefilled with 0xEE so untouched bytes stay visible. For example, a four-byte
    // read that gets only two scripted bytes and answers aErrNotReady returns four 0xEE.
    Bytes read(size_t n, aErr expected)
    {
        Bytes buffer(n, 0xEE);
        EXPECT_EQ(aStream_Read(stream, buffer.data(), n), expected);
        return buffer;
    }

    // count starts at 99, so a call that never sets it yields the whole buffer with its NULs
    // instead of a plausible record. substr clamps the length to maxLength + 1.
    std::string record(size_t maxLength, const std::string& terminator, aErr expected)
    {
        std::string buffer(maxLength + 1, '\0');
        size_t count = 99;
        EXPECT_EQ(aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer.data()), &count, maxLength,
                                     reinterpret_cast<const uint8_t*>(terminator.data()), terminator.size()),
                  expected);
        return buffer.substr(0, count);
    }

    Script script;
    aStreamRef stream = nullptr;
};

// The two bytes of the failed read are held back, not lost: once two more arrive, the four-byte
// read gets 1, 2, 3, 4 in order.
TEST_F(StreamCore, ReadIsAllOrNothing)
{
    script.feed(Bytes{1, 2});
    EXPECT_EQ(read(4, aErrNotReady), Bytes(4, 0xEE));
    script.feed(Bytes{3, 4});
    EXPECT_EQ(read(4, aErrNone), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(read(1, aErrNotReady), Bytes{0xEE});
}

TEST_F(StreamCore, ReadAtEndOfInputHandsOutWhatCame)
{
    script.feed(Bytes{7, 8});
    script.fail(aErrEOF);
    // At end of input, the bytes that did come are copied and the rest of the buffer stays
    // untouched.
    EXPECT_EQ(read(4, aErrEOF), (Bytes{7, 8, 0xEE, 0xEE}));
}

TEST_F(StreamCore, ReadFailureCopiesNothing)
{
    script.feed(Bytes{7});
    script.fail(aErrIO);
    EXPECT_EQ(read(3, aErrIO), Bytes(3, 0xEE));
}

TEST_F(StreamCore, PushBackRingGrowsAndKeepsOrderAcrossWrapAround)
{
    Bytes all(2600);
    for (size_t i = 0; i < all.size(); i++) {
        // Adding i / 256 makes each 256-byte block differ from the last. Byte 0 is 0, but byte 256
        // is 256 * 7 + 1 = 1793, which is 1 modulo 256.
        all[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    // 600 bytes pushed back grow the ring past its first 512 bytes.
    script.feed(Bytes(all.begin(), all.begin() + 600));
    // With only 600 bytes available, the 601-byte read fails, and the next read shows that all 600
    // were pushed back.
    read(601, aErrNotReady);
    EXPECT_EQ(read(100, aErrNone), Bytes(all.begin(), all.begin() + 100));
    // 500 left in the ring, 50 more from get, then idle: the 550 go back in
    // front, wrapping around the ring's start.
    script.feed(Bytes(all.begin() + 600, all.begin() + 650));
    // The 500 bytes still in the ring plus 50 from get make 550. That is short of 600, so all 550
    // go back in front.
    read(600, aErrNotReady);
    script.feed(Bytes(all.begin() + 650, all.end()));
    // The 550 pushed-back bytes and 1950 new ones make exactly 2500, which are all[100] through
    // the last byte.
    EXPECT_EQ(read(2500, aErrNone), Bytes(all.begin() + 100, all.end()));
    EXPECT_EQ(read(1, aErrNotReady), Bytes{0xEE});
}

TEST_F(StreamCore, WriteUsesOneWriteForRunsAndPutForSingleBytes)
{
    const Bytes run{1, 2, 3};
    // A run of three bytes goes out in one write call; the single byte that follows goes through
    // put.
    EXPECT_EQ(aStream_Write(stream, run.data(), run.size()), aErrNone);
    EXPECT_EQ(script.writeCalls, 1);
    EXPECT_EQ(aStream_Write(stream, run.data(), 1), aErrNone);
    EXPECT_EQ(script.putCalls, 1);
    EXPECT_EQ(aStream_Write(stream, run.data(), 0), aErrNone);
    EXPECT_EQ(script.written, (Bytes{1, 2, 3, 1}));
    // A null buffer with a nonzero length is refused with aErrParam.
    EXPECT_EQ(aStream_Write(stream, nullptr, 1), aErrParam);
}

TEST(StreamWrite, PutsStopAtTheFirstFailureAndKindsNeedAnOutput)
{
    Script script;
    script.putLimit = 2;
    script.putFailsAfter = aErrIO;
    // This stream has no write operation, so writing falls back to one put per byte. The third put
    // fails with aErrIO, and the write stops there with only 1 and 2 recorded.
    aStreamRef putOnly = aStream_Create(nullptr, scriptPut, nullptr, nullptr, &script);
    const Bytes run{1, 2, 3, 4};
    EXPECT_EQ(aStream_Write(putOnly, run.data(), run.size()), aErrIO);
    EXPECT_EQ(script.written, (Bytes{1, 2}));
    uint8_t byte = 0;
    // A stream without get answers reads with aErrMode; likewise, one without put or write answers
    // writes with aErrMode.
    EXPECT_EQ(aStream_Read(putOnly, &byte, 1), aErrMode);
    aStream_Destroy(&putOnly);

    aStreamRef readOnly = aStream_Create(scriptGet, nullptr, nullptr, nullptr, &script);
    EXPECT_EQ(aStream_Write(readOnly, run.data(), 2), aErrMode);
    aStream_Destroy(&readOnly);
}

TEST_F(StreamCore, RecordsWithTerminators)
{
    struct Case {
        std::string input;
        std::string terminator;
        size_t maxLength;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"ab\r\ncd\r\n", "\r\n", 16, {"ab", "cd"}},
        {"a\r\rb\r\n", "\r\n", 16, {"a\r\rb"}},          // a broken terminator is data
        {"xaaab", "aab", 16, {"xa"}},                     // overlapping prefix
        {"abcdef\n", "\n", 3, {"abc", "def", ""}},        // full records; the rest stays
        {"ab\r\n", "\r\n", 2, {"ab", ""}},
        {"a\r\r\n", "\r\n", 2, {"a\r", ""}},              // the pending '\r' is given back
        {std::string("hi\0yo\0", 6), std::string("\0", 1), 8, {"hi", "yo"}},
    };
    for (const Case& c : cases) {
        script.feed(c.input);
        for (const std::string& expected : c.records) {
            EXPECT_EQ(record(c.maxLength, c.terminator, aErrNone), expected) << testing::PrintToString(c.input);
        }
        // Every input byte was consumed, and the following read shows that nothing was left pushed
        // back.
        EXPECT_TRUE(script.steps.empty()) << testing::PrintToString(c.input);
        EXPECT_EQ(read(1, aErrNotReady), Bytes{0xEE});
    }
}

TEST_F(StreamCore, RecordEndsAtEndOfInputAndGivesBackOnIdle)
{
    script.feed("ab\r");
    script.fail(aErrEOF);
    // At end of input, the partial terminator counts as data, so the record keeps "ab\r". A
    // further end with nothing read gives aErrEOF and an empty record.
    EXPECT_EQ(record(8, "\r\n", aErrNone), "ab\r");
    script.fail(aErrEOF);
    EXPECT_EQ(record(8, "\r\n", aErrEOF), "");

    script.feed("ab\r");
    // When input goes idle mid-record, the partial record is given back whole, so after "\n"
    // arrives the next call returns "ab".
    EXPECT_EQ(record(8, "\r\n", aErrNotReady), "");
    script.feed("\n");
    EXPECT_EQ(record(8, "\r\n", aErrNone), "ab");
}

TEST_F(StreamCore, CStrings)
{
    EXPECT_EQ(aStream_WriteCString(stream, "hi"), aErrNone);
    EXPECT_EQ(aStream_WriteCStringRecord(stream, "OK", "\r\n"), aErrNone);
    EXPECT_EQ(script.written, (Bytes{'h', 'i', 0, 'O', 'K', '\r', '\n', 0}));
    // Both strings went out with their terminating NUL, and each string took a single write call.
    EXPECT_EQ(script.writeCalls, 2);

    script.feed(std::string("hello\0", 6));
    char small[4];
    // A four-byte buffer holds three characters plus the NUL. The rest of "hello" stays for the
    // next call, which also consumes the scripted NUL.
    EXPECT_EQ(aStream_ReadCString(stream, small, sizeof small), aErrNone);
    EXPECT_STREQ(small, "hel");
    char rest[8];
    EXPECT_EQ(aStream_ReadCString(stream, rest, sizeof rest), aErrNone);
    EXPECT_STREQ(rest, "lo");

    script.feed("RESEND\r\n");
    char line[16];
    EXPECT_EQ(aStream_ReadCStringRecord(stream, line, sizeof line, "\r\n"), aErrNone);
    EXPECT_STREQ(line, "RESEND");
    // A zero-size buffer is refused with aErrParam.
    EXPECT_EQ(aStream_ReadCString(stream, line, 0), aErrParam);
}

TEST(StreamFlush, CopiesUntilEndOfInput)
{
    Script from;
    Script to;
    from.feed("abc");
    from.fail(aErrEOF);
    aStreamRef source = aStream_Create(scriptGet, nullptr, nullptr, nullptr, &from);
    aStreamRef sink = aStream_Create(nullptr, scriptPut, nullptr, nullptr, &to);
    // Reaching end of input on the source counts as success for the flush.
    EXPECT_EQ(aStream_Flush(source, sink), aErrNone);
    EXPECT_EQ(to.written, (Bytes{'a', 'b', 'c'}));
    from.feed("d"); // then idle: flushing never waits
    // get goes idle after "d", and the flush reports aErrNotReady rather than blocking. Reversing
    // the pair fails with aErrMode, because the sink has no get.
    EXPECT_EQ(aStream_Flush(source, sink), aErrNotReady);
    EXPECT_EQ(aStream_Flush(sink, source), aErrMode);
    EXPECT_EQ(aStream_Flush(source, nullptr), aErrParam);
    aStream_Destroy(&source);
    aStream_Destroy(&sink);
}

TEST(StreamDestroy, ReleasesOnceAndNullsThePointer)
{
    Script script;
    script.deleteResult = aErrIO;
    aStreamRef stream = aStream_Create(scriptGet, nullptr, nullptr, scriptDelete, &script);
    aStreamRef alias = stream;
    // The delete operation's result is passed back, yet the pointer is nulled and delete runs
    // exactly once. A second destroy through the nulled pointer is refused with aErrParam.
    EXPECT_EQ(aStream_Destroy(&stream), aErrIO);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(script.deletes, 1);
    EXPECT_EQ(aStream_Destroy(&stream), aErrParam);
    EXPECT_EQ(aStream_Destroy(nullptr), aErrParam);
    (void)alias; // dangling now: never used again
}

TEST_F(StreamCore, WaitReadableConsultsTheKindOnlyWhenNothingIsPushedBack)
{
    EXPECT_EQ(aStream_WaitReadable(stream, 10), aErrNone); // no wait operation: answers at once

    aStreamOps ops{scriptGet, scriptPut, scriptWrite, nullptr, scriptWait};
    aStreamRef waiting = aStream_CreateWithOps(&ops, &script);
    script.waitResult = aErrNotReady;
    // With a wait operation, its answer passes straight through, and exactly one call is counted.
    EXPECT_EQ(aStream_WaitReadable(waiting, 10), aErrNotReady);
    EXPECT_EQ(script.waits, 1);
    script.feed(Bytes{1});
    uint8_t two[2];
    // The two-byte read gets only one byte and pushes it back. The following wait answers aErrNone
    // without calling the wait operation, which is why waits stays at 1.
    EXPECT_EQ(aStream_Read(waiting, two, 2), aErrNotReady); // one byte pushed back
    EXPECT_EQ(aStream_WaitReadable(waiting, 10), aErrNone);
    EXPECT_EQ(script.waits, 1);
    aStream_Destroy(&waiting);
    EXPECT_EQ(aStream_WaitReadable(nullptr, 10), aErrParam);
}

} // namespace
