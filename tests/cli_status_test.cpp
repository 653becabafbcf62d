// The status line of encode and decode on a terminal: it fits the
// terminal's width at any width (a line longer than the terminal wraps, and
// every redraw then leaves a line behind), follows a resize, and for a batch
// shows how many files are done of how many.
#include "support/pty_session.h"
#include "support/run.h"
#include "support/tool_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The status lines the terminal was shown: each text drawn after a
// carriage return, up to the next one, without the erase to the end of the
// line. Only those with a percentage: the messages are not status lines.
std::vector<std::string> statusLines(const std::string &shown) {
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = shown.find('\r', at)) != std::string::npos) {
        ++at;
        size_t end = shown.find_first_of("\r\n", at);
        if (end == std::string::npos) end = shown.size();
        std::string line = shown.substr(at, end - at);
        for (size_t k; (k = line.find("\033[K")) != std::string::npos;)
            line.erase(k, 3);
        if (line.find('%') != std::string::npos) lines.push_back(line);
    }
    return lines;
}

bool anyStatus(const std::string &shown) {
    return !statusLines(shown).empty();
}

class CliStatus : public ToolTest {
  protected:
    // A source that takes a few seconds to encode on one core with the
    // slowest choice of codes: the status line is due on any machine.
    std::string longSource(const std::string &name, int seconds = 300) {
        const std::string path = tmp.file(name);
        const auto r = morvante("tone " + fx::shq(path) + " --seconds " + std::to_string(seconds) +
                                " --rate 44100 --channels 2");
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }
    std::string encodeLine(const std::string &files, const std::string &outDir) {
        return "exec taskset -c 0 " + cli() + " -y encode --quality best " + files + " -o " +
               fx::shq(tmp.file(outDir));
    }
};

TEST_F(CliStatus, TheLineFitsTheTerminalAtAnyWidth) {
    const std::string name = "a-take-of-the-morning-session-07.wav"; // 36 characters
    const std::string src = longSource(name);
    struct Case {
        int columns;
        std::vector<std::string> shows; // parts the line holds at this width
    };
    const Case cases[] = {
        {200, {name + "  [", "%  ", "x real time", " left"}},
        {80, {"a-take-of", "...", "-07.wav  [", "x real time", " left"}},
        {50, {"%", " left"}},
        {20, {"%"}},
    };
    for (const Case &c : cases) {
        auto t = fx::PtySession::shell(encodeLine(fx::shq(src), "o"), c.columns);
        ASSERT_TRUE(t.ok());
        // The name shortened in the middle keeps its start and its end;
        // the time left comes once some of the file is done.
        ASSERT_TRUE(t.waitFor([&](const std::string &s) {
            for (const std::string &l : statusLines(s))
                if (l.find(c.shows.back()) != std::string::npos) return true;
            return false;
        })) << c.columns
            << ": " << t.shown();
        t.signal(SIGINT);
        t.wait();
        const auto lines = statusLines(t.shown());
        for (const std::string &l : lines)
            EXPECT_LE(int(l.size()), c.columns - 1) << c.columns << ": '" << l << "'";
        const std::string &last = lines.back();
        for (const std::string &part : c.shows)
            EXPECT_NE(last.find(part), std::string::npos)
                << c.columns << ": '" << part << "' in '" << last << "'";
        // A status line never gives way to a new line of its own.
        const std::string before = t.shown().substr(0, t.shown().rfind('%'));
        EXPECT_EQ(before.find('\n'), std::string::npos) << c.columns << ": " << t.shown();
    }
}

// Whether text is well-formed UTF-8 (lead bytes and their continuations).
bool wellFormed(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = uint8_t(text[i]);
        const size_t n = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((uint8_t(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

TEST_F(CliStatus, ANameIsShortenedBetweenItsCharacters) {
    // Two-byte letters throughout: a cut by bytes would split one.
    const std::string name =
        "\u00e4\u00f6\u00fc\u00df\u00e4\u00f6\u00fc\u00df\u00e4\u00f6\u00fc\u00df"
        "\u00e4\u00f6\u00fc\u00df\u00e4\u00f6\u00fc\u00df\u00e4\u00f6\u00fc.wav";
    const std::string src = longSource(name);
    for (const int columns : {50, 51, 52, 53}) {
        auto t = fx::PtySession::shell(encodeLine(fx::shq(src), "o"), columns);
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(t.waitFor([](const std::string &s) {
            for (const std::string &l : statusLines(s))
                if (l.find("...") != std::string::npos) return true;
            return false;
        })) << t.shown();
        t.signal(SIGINT);
        t.wait();
        for (const std::string &l : statusLines(t.shown()))
            EXPECT_TRUE(wellFormed(l)) << columns << ": '" << l << "'";
    }
}

TEST_F(CliStatus, AResizedTerminalGetsALineOfItsNewWidth) {
    const std::string src = longSource("a-take-of-the-morning-session-07.wav");
    auto t = fx::PtySession::shell(encodeLine(fx::shq(src), "o"), 120);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.waitFor(anyStatus)) << t.shown();
    EXPECT_NE(statusLines(t.shown()).back().find("x real time"), std::string::npos) << t.shown();
    for (const int columns : {30, 90}) {
        t.mark();
        t.resize(columns);
        // A line drawn before the resize may still be on its way; from the
        // first that fits on, every one does.
        ASSERT_TRUE(t.waitFor([&](const std::string &s) {
            const auto lines = statusLines(s);
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string &l) { return int(l.size()) < columns; });
        })) << columns
            << ": " << t.shown();
        // A few more redraws at the new width.
        const size_t from = t.shown().size();
        t.mark();
        ASSERT_TRUE(t.waitFor([](const std::string &s) { return statusLines(s).size() >= 3; }))
            << t.shown();
        for (const std::string &l : statusLines(t.shown().substr(from)))
            EXPECT_LT(int(l.size()), columns) << columns << ": '" << l << "'";
    }
    t.signal(SIGINT);
    EXPECT_EQ(t.wait(), 130);
}

TEST_F(CliStatus, ABatchShowsFilesDoneOfAllAndTheRunningNamesWhenTheyFit) {
    const std::string one = longSource("first.wav", 30);
    fs::copy_file(one, tmp.file("second.wav"));
    fs::copy_file(one, tmp.file("third.wav"));
    const std::string files = fx::shq(one) + " " + q("second.wav") + " " + q("third.wav");
    for (const int columns : {200, 40}) {
        fs::remove_all(tmp.file("o"));
        auto t = fx::PtySession::shell(encodeLine(files, "o"), columns);
        ASSERT_TRUE(t.ok());
        // One core: one file at a time, so the count moves from 0 to 2.
        EXPECT_TRUE(t.waitForText("\r1/3 done")) << t.shown();
        EXPECT_EQ(t.wait(), 0) << t.shown();
        const auto lines = statusLines(t.shown());
        bool named = false;
        for (const std::string &l : lines) {
            EXPECT_LE(int(l.size()), columns - 1) << columns << ": '" << l << "'";
            EXPECT_EQ(l.find("3/3"), std::string::npos) << "the last file is not done yet";
            EXPECT_TRUE(l.rfind("0/3 done", 0) == 0 || l.rfind("1/3 done", 0) == 0 ||
                        l.rfind("2/3 done", 0) == 0)
                << l;
            named = named || l.find("first.wav") != std::string::npos ||
                    l.find("second.wav") != std::string::npos ||
                    l.find("third.wav") != std::string::npos;
        }
        // Wide enough, the running file is named; at 40 columns the count,
        // the percentage and the time left take the room.
        EXPECT_EQ(named, columns == 200) << t.shown();
        EXPECT_NE(t.shown().find("3 converted, 0 failed, 0 skipped"), std::string::npos)
            << t.shown();
    }
}

} // namespace
