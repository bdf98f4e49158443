// The console display on a real pseudo-terminal and with redirected output,
// and the listings main prints through a display.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "CLI_Display.h"
#include "Commands.h"
#include "PtyCapture.h"
#include "RecordingDisplay.h"

using fvtest::ChildOutput;
using fvtest::RunOnPty;
using fvtest::RunRedirected;
using fvtest::Stderr;

namespace {

std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

std::string clearLine()
{
    // The line-clearing sequence: a carriage return, 88 blanks and another carriage return, which
    // leaves the cursor at the start of a blank line.
    return "\r" + repeat(' ', 88) + "\r";
}

// Bar of `filled` "=", ">", `blanks` blanks, then the percentage.
std::string bar(const std::string& prefix, size_t filled, size_t blanks, const std::string& percent)
{
    // For example, bar("", 34, 34, " 50") gives a carriage return, "[", 34 "=", ">", 34 blanks and
    // "] ( 50% ) ".
    return "\r" + prefix + "[" + repeat('=', filled) + ">" + repeat(' ', blanks) + "] (" + percent + "% ) ";
}

void expectClean(const ChildOutput& output)
{
    // Uses EXPECT rather than ASSERT, so the output comparisons still run and show what the child
    // printed.
    EXPECT_FALSE(output.timedOut);
    EXPECT_EQ(output.exitCode, 0);
}

} // namespace

TEST(CliDisplayTerminal, ProgressBarLayout)
{
    struct BarCase {
        double fraction;
        const char* label;
        std::string expected;
    };
    const std::string loader = " (Loader) "; // bar width 69 - 4 - 6 = 59
    // The filled count is truncated, not rounded. For example, 0.5 × 69 = 34.5 gives 34, and 0.999
    // gives 68 with "99". With a label, 0.25 × 59 = 14.75 gives 14, and 14 + 1 + 44 fills the 59
    // columns.
    const BarCase cases[] = {
        {0.0, nullptr, bar("", 0, 68, "  0")},
        {0.5, nullptr, bar("", 34, 34, " 50")},
        {0.999, nullptr, bar("", 68, 0, " 99")},
        {1.0, nullptr, bar("", 69, 1, "100")}, // field width -1: one blank
        {0.25, "Loader", bar(loader, 14, 44, " 25")},
        {1.0, "Loader", bar(loader, 59, 1, "100")},
        // Out-of-range fractions are held to the bar.
        {-0.5, nullptr, bar("", 0, 68, "  0")},
        {7.0, nullptr, bar("", 69, 1, "100")},
    };
    for (const BarCase& c : cases) {
        SCOPED_TRACE(c.fraction);
        // Each case runs in its own child on a pseudo-terminal, so the display sees a terminal and
        // draws the bar.
        ChildOutput output = RunOnPty([&] {
            CLI_Display display;
            display.update_progress(c.fraction, c.label);
        });
        expectClean(output);
        EXPECT_EQ(output.out, c.expected);
        EXPECT_EQ(output.err, "");
    }
}

TEST(CliDisplayTerminal, ProgressBarWithOverlongLabelStaysBounded)
{
    const std::string label(70, 'L');
    ChildOutput output = RunOnPty([&] {
        CLI_Display display;
        display.update_progress(0.0, label.c_str());
        display.update_progress(1.0, label.c_str());
    });
    expectClean(output);
    // The 70-character label leaves no room for a bar. At 0% there are no "=" and no blanks after
    // the ">", and at 100% there is one "=" and one blank, so the line stays bounded.
    EXPECT_EQ(output.out, bar(" (" + label + ") ", 0, 0, "  0") + bar(" (" + label + ") ", 1, 1, "100"));
}

TEST(CliDisplayTerminal, ClearingTheLine)
{
    ChildOutput output = RunOnPty([] {
        CLI_Display display;
        display.display_progress(true);
        display.update_progress(0.5, nullptr);
        display.display_progress(false);
    });
    expectClean(output);
    // display_progress(true) prints nothing by itself. Only the clearing sequence follows the bar.
    EXPECT_EQ(output.out, bar("", 34, 34, " 50") + clearLine());
}

TEST(CliDisplayTerminal, SpinnerCyclesThroughEightFramesSharedByAllDisplays)
{
    // Five frames growing by one dot, then three shrinking, for eight in all.
    const char* frames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
    ChildOutput output = RunOnPty([] {
        CLI_Display first;
        CLI_Display second;
        // The first display shows frames 0 to 4. Stopping it clears the line but keeps the frame
        // position, so the second display goes on with frames 5, 6 and 7 and then wraps to 0. That
        // shows the position is shared between displays.
        for (int i = 0; i < 5; ++i) {
            first.update_spinner(true, nullptr);
        }
        first.update_spinner(false, nullptr); // clears; the frame stays
        for (int i = 0; i < 4; ++i) {
            second.update_spinner(true, i % 2 == 0 ? "Download" : nullptr);
        }
    });
    expectClean(output);
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        // Each frame is a carriage return, a space, the dots, six blanks and another carriage
        // return, so the next frame overwrites it.
        expected += std::string("\r ") + frames[i] + "      \r";
    }
    expected += clearLine();
    for (int i = 5; i < 9; ++i) {
        const char* frame = frames[i % 8];
        // In the second display's loop, the label is passed when i is even, on calls 0 and 2.
        // Those are frames 5 and 7 here, where i is odd.
        expected += i % 2 == 1 ? std::string("\r (Download) ") + frame + "      \r"
                               : std::string("\r ") + frame + "      \r";
    }
    EXPECT_EQ(output.out, expected);
}

TEST(CliDisplayTerminal, MessagesGoToTheirStreams)
{
    ChildOutput output = RunOnPty([] {
        CLI_Display display;
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "info %d", 1);
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "error %s", "two");
        // A level that is neither info nor error is printed on stdout, like info.
        display.message(static_cast<UpdaterDisplayInterface::Level>(7), "other levels are info");
    });
    expectClean(output);
    EXPECT_EQ(output.out, "info 1\nother levels are info\n");
    EXPECT_EQ(output.err, "error two\n");
}

// Drawing calls interleaved with messages, as a download or update makes them.
void drawEverything()
{
    CLI_Display display;
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "before");
    display.update_spinner(true, "Waiting");
    display.update_spinner(false, nullptr);
    display.display_progress(true);
    display.update_progress(0.5, nullptr);
    display.update_progress(1.0, "Firmware");
    display.display_progress(false);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "problem");
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "after");
}

TEST(CliDisplayRedirected, DrawsNothingButMessages)
{
    ChildOutput separate = RunRedirected(drawEverything);
    expectClean(separate);
    // When output is redirected, the spinner, the bar and their clearing write nothing, and only
    // the three messages come through.
    EXPECT_EQ(separate.out, "before\nafter\n");
    EXPECT_EQ(separate.err, "problem\n");

    // Both streams are unbuffered: on one pipe the lines keep their order.
    ChildOutput merged = RunRedirected(drawEverything, Stderr::Merged);
    expectClean(merged);
    EXPECT_EQ(merged.out, "before\nproblem\nafter\n");
}

TEST(CliDisplayRedirected, MessagesAreCutAt2047Characters)
{
    // A message of exactly 2047 characters passes whole. Longer ones are cut to 2047 on both
    // streams and lose their 953 "c".
    const std::string exact(2047, 'a');
    const std::string longer = std::string(2047, 'b') + std::string(953, 'c');
    ChildOutput output = RunRedirected([&] {
        CLI_Display display;
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", exact.c_str());
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", longer.c_str());
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", longer.c_str());
    });
    expectClean(output);
    EXPECT_EQ(output.out, exact + "\n" + std::string(2047, 'b') + "\n");
    EXPECT_EQ(output.err, std::string(2047, 'b') + "\n");
}

TEST(CliDisplayRedirected, MutedDisplayDropsEveryMessage)
{
    ChildOutput output = RunRedirected([] {
        CLI_Display display;
        // Muting drops error messages as well as info, and unmuting restores both.
        display.mute_messages(true);
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "hidden");
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "hidden error");
        display.mute_messages(false);
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "shown");
    });
    expectClean(output);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "shown\n");
}

TEST(CliDisplayTerminal, MutingLeavesDrawingAlone)
{
    ChildOutput output = RunOnPty([] {
        CLI_Display display;
        display.mute_messages(true);
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "hidden");
        display.update_spinner(true, nullptr);
    });
    expectClean(output);
    EXPECT_EQ(output.out, "\r .      \r");
}

// ---- Listings ------------------------------------------------------------------

namespace {

using Line = RecordingDisplay::Line;
constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;

// Module, router and version are fixed, so the rows differ only in link type, serial, model, build
// and name.
DeviceInfo device(linkType type, uint32_t serial, uint32_t model, uint32_t build, const char* name)
{
    DeviceInfo info;
    info.spec.type = type;
    info.spec.serialNumber = serial;
    info.spec.module = 2;
    info.spec.router = 0x0A;
    info.spec.model = model;
    info.major = 2;
    info.minor = 12;
    info.patch = 3;
    info.buildNumber = build;
    info.name = name;
    return info;
}

std::vector<Line> infoLines(std::initializer_list<const char*> texts)
{
    std::vector<Line> lines;
    for (const char* text : texts) {
        lines.push_back({INFO, text});
    }
    return lines;
}

} // namespace

TEST(DeviceList, EmptyListsNameTheirType)
{
    // Type 1 is USB and 2 is TCPIP. Any other value, 0 and 255 included, is shown as "Unknown".
    const std::pair<unsigned, const char*> cases[] = {{1, "USB"}, {2, "TCPIP"}, {0, "Unknown"}, {255, "Unknown"}};
    for (const auto& [type, name] : cases) {
        RecordingDisplay display;
        _display_device_list(display, {}, type);
        EXPECT_EQ(display.lines,
                  infoLines({(std::string("Discovered Devices: (") + name + ")").c_str(), "    No devices found."}));
    }
}

TEST(DeviceList, RowsFollowEachEntrysLinkType)
{
    DeviceInfo usbDevice = device(USB, 0x40F5849A, 4, 1300, "Bench hub");
    DeviceInfo busy = device(USB, 0x1234, 4, 0, "");
    busy.error = aErrBusy;
    DeviceInfo ethernet = device(TCPIP, 0xD272031D, 14, 987654, "Rack router");
    ethernet.spec.t.ip.ipAddress = inet_addr("192.168.1.20");
    ethernet.error = aErrConnection; // not looked at for network entries
    DeviceInfo unknownModel = device(USB, 0xABCDEF01, 99, 7, "odd");

    RecordingDisplay usbList;
    _display_device_list(usbList, {usbDevice, busy, ethernet, unknownModel}, USB);
    // The rows follow each entry's own link type, not the list's. The network entry carries its IP
    // address column even in the USB list, the busy entry shows only its error, an unknown model
    // shows as "Unknown", and builds are right-aligned in ten columns.
    EXPECT_EQ(usbList.lines,
              infoLines({
                  "Discovered Devices: (USB)",
                  "    Device    Module   Router  Model          Firmware Version (Build)    Device Name",
                  "    40F5849A  02       0A      FV-USBHub2     2.12.3 (      1300)         Bench hub",
                  "    00001234  [Error (5): Is someone else connected to this device?]",
                  "    D272031D  02       0A      FV-Router      2.12.3 (    987654)        [192.168.1.20]     Rack router",
                  "    ABCDEF01  02       0A      Unknown        2.12.3 (         7)         odd",
              }));

    RecordingDisplay networkList;
    _display_device_list(networkList, {ethernet}, TCPIP);
    // The header of a network list adds the IP address column.
    EXPECT_EQ(networkList.lines[1].text, "    Device    Module   Router  Model          Firmware Version (Build)   "
                                         "[IP address]       Device Name");
}

TEST(DeviceList, DeviceNamesAreNeverFormats)
{
    RecordingDisplay display;
    // The name is printed as plain text, so format sequences appear unchanged at the end of the
    // row.
    _display_device_list(display, {device(USB, 1, 4, 1, "%s%n%x")}, USB);
    EXPECT_EQ(display.lines.back().text.substr(display.lines.back().text.size() - 6), "%s%n%x");
}

TEST(BuildListing, OrderedNewestFirstInFixedColumns)
{
    RecordingDisplay display;
    // Rows come out newest version first. Build and version are padded or cut to 15 characters,
    // which is why the long build number and version are truncated.
    _display_builds(display, {{"1200", "2.10.0"}, {"1300", "2.12.0"}, {"1250", "2.11.5"}, {"12345678901234567", "1.0.0.0.0.0.0.0.0"}},
                    0x1234);
    EXPECT_EQ(display.lines, infoLines({
                                 "Build List for device [00001234]:\n",
                                 "Build          \tVersion        ",
                                 "1300           \t2.12.0         ",
                                 "1250           \t2.11.5         ",
                                 "1200           \t2.10.0         ",
                                 "123456789012345\t1.0.0.0.0.0.0.0",
                             }));
}

TEST(BuildListing, EmptyListSaysSo)
{
    RecordingDisplay display;
    _display_builds(display, {}, 0x40F5849A);
    EXPECT_EQ(display.lines, infoLines({"No builds found for device [40F5849A]"}));
}

TEST(OtherListings, FingerprintAndToken)
{
    RecordingDisplay display;
    Fingerprint fingerprint;
    fingerprint.words[0] = 1;
    fingerprint.words[1] = 0x2B;
    fingerprint.words[2] = 0xDEADBEEF;
    fingerprint.words[3] = 0;
    // Each word is printed as eight uppercase hex digits, and the four are joined by spaces inside
    // brackets.
    _display_fingerprint(display, fingerprint);
    _display_jwt(display, "aa.bb.cc");
    _display_jwt(display, "");
    // Tokens are cut at 2047 characters, like messages, and an empty token still gives an empty
    // line.
    _display_jwt(display, std::string(3000, 't'));
    EXPECT_EQ(display.lines, (std::vector<Line>{{INFO, "[ 00000001 0000002B DEADBEEF 00000000 ]"},
                                                {INFO, "aa.bb.cc"},
                                                {INFO, ""},
                                                {INFO, std::string(2047, 't')}}));
}

TEST(Banner, VersionAndNotice)
{
    RecordingDisplay display;
    _display_app_version(display);
    _display_copyright(display);
    ASSERT_EQ(display.lines.size(), 2u);
    EXPECT_EQ(display.lines[0].text, std::string("Updater (Version: 2.12.0 ") + __DATE__ + ")");
    // __DATE__ has the form "Mmm dd yyyy", so the text from index 7 is the year.
    const std::string year = std::string(__DATE__).substr(7);
    const std::string& notice = display.lines[1].text;
    ASSERT_GE(notice.size(), 4u);
    EXPECT_EQ(notice.substr(notice.size() - 4), year);
}

TEST(MessageBuffer, MutedAndCut)
{
    RecordingDisplay display;
    display.mute_messages(true);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "dropped");
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "dropped");
    EXPECT_TRUE(display.lines.empty());
    display.mute_messages(false);
    // 2000 "x" followed by 100 "y" is cut to 2047 characters, keeping 47 "y", and the error level
    // is kept.
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s%s", std::string(2000, 'x').c_str(),
                    std::string(100, 'y').c_str());
    ASSERT_EQ(display.lines.size(), 1u);
    EXPECT_EQ(display.lines[0].level, UpdaterDisplayInterface::LEVEL_ERROR);
    EXPECT_EQ(display.lines[0].text, std::string(2000, 'x') + std::string(47, 'y'));
}
