// The tool's play command at a terminal: the keys, the status line and the
// terminal's modes, driven through a pseudo-terminal. The sound goes to a
// real-time ALSA PCM of the tests (support/alsa_paced_pcm.cpp) that writes
// each frame to a file as it plays, so what the keys did is read from the
// frames that played, not from the clock.
#include "support/fixture.h"
#include "support/pty_session.h"

#include "codec/adpcm.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <pty.h>
#include <regex>
#include <unistd.h>

using fx::Bytes;

namespace {

const std::string kCli = MORVANTE_CLI_PATH;

// The elapsed time of the last status line in `shown`, in tenths of a
// second; -1 when there is none.
int lastElapsed(const std::string &shown) {
    static const std::regex time(R"((\d+):(\d\d)\.(\d) / \d+:\d\d\.\d)");
    int tenths = -1;
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), time);
         it != std::sregex_iterator(); ++it)
        tenths = (std::stoi((*it)[1]) * 60 + std::stoi((*it)[2])) * 10 + std::stoi((*it)[3]);
    return tenths;
}

// The end of what was shown, for a failure's message.
std::string tail(const std::string &shown) {
    return shown.size() > 400 ? "..." + shown.substr(shown.size() - 400) : shown;
}

// The text after the last carriage return: the status line as it stands.
std::string lastLine(const std::string &shown) {
    const size_t cr = shown.rfind('\r');
    return cr == std::string::npos ? shown : shown.substr(cr + 1);
}

// 16-bit stereo frames that carry their own number: left the low half,
// right the high half.
Bytes numberedFrames(uint32_t frames) {
    Bytes b(size_t(frames) * 4);
    for (uint32_t i = 0; i < frames; ++i) {
        b[4 * i] = uint8_t(i);
        b[4 * i + 1] = uint8_t(i >> 8);
        b[4 * i + 2] = uint8_t(i >> 16);
        b[4 * i + 3] = uint8_t(i >> 24);
    }
    return b;
}

// The runs of consecutive frame numbers in what played: {first, count}.
std::vector<std::pair<uint32_t, uint32_t>> runs(const Bytes &played) {
    std::vector<std::pair<uint32_t, uint32_t>> r;
    for (size_t at = 0; at + 4 <= played.size(); at += 4) {
        uint32_t n;
        std::memcpy(&n, played.data() + at, 4);
        if (!r.empty() && r.back().first + r.back().second == n)
            ++r.back().second;
        else
            r.push_back({n, 1});
    }
    return r;
}

class PlayKeys : public ::testing::Test {
  protected:
    fx::TempDir tmp;
    std::string played = tmp.file("played.raw");

    // An ALSA configuration with two real-time PCMs, one that can pause and
    // one that cannot.
    std::string alsaConfig() {
        const std::string text = "pcm_type.paced { lib \"" MORVANTE_PACED_PCM_PATH "\" }\n"
                                 "pcm.pausing { type paced pause 1 file \"" +
                                 played +
                                 "\" }\n"
                                 "pcm.stopping { type paced pause 0 file \"" +
                                 played + "\" }\n";
        return tmp.write("asound.conf", Bytes(text.begin(), text.end()));
    }
    std::unique_ptr<fx::PtySession> play(const std::string &wav, const std::string &device) {
        return std::make_unique<fx::PtySession>(
            std::vector<std::string>{kCli, "play", "--device", device, wav},
            std::vector<std::string>{"ALSA_CONFIG_PATH=" + alsaConfig()});
    }
    // Waits until the status line shows at least `tenths` of a second.
    static bool reached(fx::PtySession &s, int tenths) {
        return s.waitFor([&](const std::string &t) { return lastElapsed(t) >= tenths; });
    }
};

struct DeviceCase {
    const char *name;
    // Frames a device without a pause may play twice: it is stopped a moment
    // after the frame it reached was read, and fed again from that frame.
    uint32_t slack;
};
void PrintTo(const DeviceCase &c, std::ostream *os) {
    *os << c.name;
}

class PlayKeysOnDevice : public PlayKeys, public ::testing::WithParamInterface<DeviceCase> {};

// Right, right, left, then a pause and a resume, then q: the frames that
// played are three jumps of five seconds (+, +, -) and nothing else, exactly
// on a device that pauses itself; one that is stopped and fed again instead
// may play a few frames twice, never fewer.
TEST_P(PlayKeysOnDevice, SeekPauseAndQuitPlayTheRightFrames) {
    constexpr uint32_t kRate = 48000, kFrames = kRate * 30;
    const uint32_t slack = GetParam().slack;
    const std::string wav =
        tmp.write("n.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, kRate, 16)),
                                     fx::chunk("data", numberedFrames(kFrames))}));
    auto s = play(wav, GetParam().name);
    ASSERT_TRUE(reached(*s, 3)) << tail(s->shown());
    s->type("\x1b[C");
    ASSERT_TRUE(reached(*s, 50)) << tail(s->shown());
    s->type("\x1b[C");
    ASSERT_TRUE(reached(*s, 100)) << tail(s->shown());
    s->mark();
    s->type("\x1b[D");
    // Back: the time shown goes down, which only the seek does.
    ASSERT_TRUE(s->waitFor([](const std::string &t) {
        const int e = lastElapsed(t);
        return e >= 0 && e < 100;
    })) << tail(s->shown());
    s->type(" ");
    ASSERT_TRUE(s->waitForText("paused")) << tail(s->shown());
    s->mark();
    s->type(" ");
    ASSERT_TRUE(s->waitFor([](const std::string &t) {
        return lastElapsed(t) >= 0 && lastLine(t).find("paused") == std::string::npos &&
               lastLine(t).find(" / ") != std::string::npos;
    })) << tail(s->shown());
    s->type("q");
    EXPECT_EQ(s->wait(), 0) << tail(s->shown());
    EXPECT_NE(s->shown().find("(stopped)"), std::string::npos) << tail(s->shown());

    const auto r = runs(fx::readFile(played));
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].first, 0u);
    std::vector<int64_t> seeks;
    for (size_t i = 0; i + 1 < r.size(); ++i) {
        const int64_t jump = int64_t(r[i + 1].first) - int64_t(r[i].first + r[i].second);
        if (jump < 0 && jump >= -int64_t(slack)) continue; // played twice
        seeks.push_back(jump);
    }
    const int64_t five = int64_t(kRate) * 5;
    ASSERT_EQ(seeks.size(), 3u) << "three seeks, and a pause that lost no frame";
    const int64_t expected[] = {five, five, -five};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_LE(seeks[i], expected[i]) << i;
        EXPECT_GE(seeks[i], expected[i] - int64_t(slack)) << i;
    }
    EXPECT_LT(r.back().first + r.back().second, kFrames) << "q stopped it before the end";
}

INSTANTIATE_TEST_SUITE_P(Devices, PlayKeysOnDevice,
                         ::testing::Values(DeviceCase{"pausing", 0},
                                           DeviceCase{"stopping", 48000 / 200}),
                         [](const auto &info) { return std::string(info.param.name); });

// ADPCM goes on at the start of the block that holds the frame five
// seconds on: the frames that played are the file's decode up to where the
// key was pressed, then its decode from that block.
TEST_F(PlayKeys, AdpcmSeeksToTheStartOfABlock) {
    constexpr uint32_t kRate = 22050, kSpb = 1012;
    const Bytes fmt = fx::fmtAdpcm(1, kRate, 512, kSpb);
    const auto *wfx = reinterpret_cast<const waveformat_extended_tag *>(fmt.data());
    const Bytes pcmFmt = fx::fmtPcm(1, kRate, 16);
    const auto *pcm = reinterpret_cast<const waveformat_extended_tag *>(pcmFmt.data());
    const Bytes signal = fx::signal(kRate * 20, 1, 16, 7);
    Bytes blocks(signal.size(), 0);
    blocks.resize(adpcmEncode4Bit(pcm, signal.data(), wfx, blocks.data(), uint32_t(signal.size())));
    Bytes decoded(blocks.size() / 512 * kSpb * 2 + kSpb * 2, 0);
    decoded.resize(
        adpcmDecode4Bit(wfx, blocks.data(), pcm, decoded.data(), uint32_t(blocks.size())));
    const std::string wav =
        tmp.write("a.wav", fx::wave({fx::chunk("fmt ", fmt),
                                     fx::chunk("fact", fx::le32(uint32_t(signal.size() / 2))),
                                     fx::chunk("data", blocks)}));
    auto s = play(wav, "pausing");
    ASSERT_TRUE(reached(*s, 3)) << tail(s->shown());
    s->type("\x1b[C");
    ASSERT_TRUE(reached(*s, 55)) << tail(s->shown());
    s->type("q");
    EXPECT_EQ(s->wait(), 0) << tail(s->shown());

    const Bytes got = fx::readFile(played);
    ASSERT_EQ(got.size() % 2, 0u);
    // Where the played frames leave the decode: the frame the key reached.
    size_t at = 0;
    while (at + 2 <= got.size() && at + 2 <= decoded.size() && got[at] == decoded[at] &&
           got[at + 1] == decoded[at + 1])
        at += 2;
    const uint32_t reachedFrame = uint32_t(at / 2);
    ASSERT_GT(reachedFrame, 0u);
    ASSERT_LT(at, got.size()) << "the seek played nothing";
    const uint32_t block = (reachedFrame + kRate * 5) / kSpb * kSpb;
    const size_t rest = got.size() - at;
    ASSERT_LE(size_t(block) * 2 + rest, decoded.size());
    EXPECT_TRUE(
        std::equal(got.begin() + ptrdiff_t(at), got.end(), decoded.begin() + ptrdiff_t(block) * 2))
        << "after the seek the sound goes on at frame " << block;
}

// The status line: the file named once, the format, elapsed and total
// time, time left, a meter per channel; "paused" while paused; never wider
// than the terminal.
TEST_F(PlayKeys, StatusLineShowsFormatTimesMetersAndPause) {
    const std::string wav =
        tmp.write("st.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 22050, 16)),
                                      fx::chunk("data", fx::signal(22050 * 20, 2, 16, 3))}));
    auto s = play(wav, "pausing");
    ASSERT_TRUE(reached(*s, 2)) << tail(s->shown());
    s->type(" ");
    ASSERT_TRUE(s->waitForText("paused")) << tail(s->shown());
    const std::string line = lastLine(s->shown());
    s->type("q");
    EXPECT_EQ(s->wait(), 0);
    EXPECT_NE(line.find("PCM 16-bit 22050 Hz stereo  0:0"), std::string::npos) << line;
    EXPECT_NE(line.find(" / 0:20.0  -0:1"), std::string::npos) << line;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(L\[#+-*\] R\[#+-*\])"))) << line;
    EXPECT_NE(line.find("paused"), std::string::npos) << line;
    // The terminal is 100 columns wide; the line ends in a clear-to-end.
    const std::string text = line.substr(0, line.find("\x1b[K"));
    EXPECT_LT(text.size(), 100u) << text;
    size_t named = 0;
    for (size_t at = s->shown().find(wav); at != std::string::npos;
         at = s->shown().find(wav, at + 1))
        ++named;
    EXPECT_EQ(named, 1u) << tail(s->shown());
}

// How the playback ends, and the terminal afterwards: while it plays, no
// echo and no line editing; after it, whatever the way out (the end, q,
// Esc, Ctrl-C, a signal, a crash), the modes it had.
struct EndCase {
    const char *name;
    const char *keys; // typed, or
    int signal;       // sent
    int status;
};
void PrintTo(const EndCase &c, std::ostream *os) {
    *os << c.name;
}

class PlayEnds : public ::testing::TestWithParam<EndCase> {
  protected:
    fx::TempDir tmp;
};

TEST_P(PlayEnds, TerminalModesComeBack) {
    const EndCase &c = GetParam();
    const bool toTheEnd = !c.keys && !c.signal;
    const std::string wav =
        tmp.write("e.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)),
                                     fx::chunk("data", Bytes(toTheEnd ? 8000 : 8000 * 60, 0x80))}));
    // The modes of a terminal nobody has changed.
    int m, sl;
    ASSERT_EQ(::openpty(&m, &sl, nullptr, nullptr, nullptr), 0);
    struct termios fresh {};
    ::tcgetattr(sl, &fresh);
    ::close(m);
    ::close(sl);

    fx::PtySession s({kCli, "play", "--device", "null", wav});
    ASSERT_TRUE(s.waitForText(" / ")) << tail(s.shown());
    if (!toTheEnd) {
        const struct termios during = s.modes();
        EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u) << "no echo, no line editing";
        EXPECT_NE(during.c_lflag & ISIG, 0u) << "Ctrl-C still interrupts";
    }
    if (c.keys) s.type(c.keys);
    if (c.signal) s.signal(c.signal);
    EXPECT_EQ(s.wait(), c.status) << tail(s.shown());
    const struct termios after = s.modes();
    EXPECT_EQ(after.c_lflag, fresh.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], fresh.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], fresh.c_cc[VTIME]);
}

INSTANTIATE_TEST_SUITE_P(Ways, PlayEnds,
                         ::testing::Values(EndCase{"End", nullptr, 0, 0}, EndCase{"Q", "q", 0, 0},
                                           EndCase{"Esc", "\x1b", 0, 0},
                                           EndCase{"CtrlC", "\x03", 0, 128 + SIGINT},
                                           EndCase{"Sigterm", nullptr, SIGTERM, 128 + SIGTERM},
                                           EndCase{"Sighup", nullptr, SIGHUP, 128 + SIGHUP},
                                           EndCase{"Segv", nullptr, SIGSEGV, 128 + SIGSEGV},
                                           EndCase{"Abort", nullptr, SIGABRT, 128 + SIGABRT}),
                         [](const auto &info) { return std::string(info.param.name); });

// Ctrl-Z gives the shell its terminal back as it was; when the job goes on,
// the keys work again without echo.
TEST(PlaySuspend, CtrlZRestoresTheTerminalAndTheJobGoesOn) {
    fx::TempDir tmp;
    const std::string wav =
        tmp.write("z.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)),
                                     fx::chunk("data", Bytes(8000 * 60, 0x80))}));
    fx::PtySession s({kCli, "play", "--device", "null", wav}, {}, true);
    ASSERT_TRUE(s.waitForText(" / ")) << tail(s.shown());
    s.type("\x1a");
    ASSERT_TRUE(s.waitForText("[stopped]")) << tail(s.shown());
    EXPECT_EQ(s.modes().c_lflag & (ECHO | ICANON), tcflag_t(ECHO | ICANON));
    s.mark();
    s.type("c\n"); // the leader reads a line, as the terminal is cooked again
    ASSERT_TRUE(s.waitForText(" / ")) << tail(s.shown());
    EXPECT_EQ(s.modes().c_lflag & (ECHO | ICANON), 0u);
    s.type("q");
    EXPECT_EQ(s.wait(), 0) << tail(s.shown());
    EXPECT_EQ(s.modes().c_lflag & (ECHO | ICANON), tcflag_t(ECHO | ICANON));
}

} // namespace
