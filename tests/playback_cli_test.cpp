/*
 * Runs the command-line tool through a shell and judges its play command by the exit status and by
 * what it writes to standard error. Each test writes its WAV file into the fixture's temporary
 * directory, builds a command with every path quoted, and plays on the null device wherever sound
 * would come out, so no hardware is needed. Status 0 stands for a playback that reached its end, 1
 * for a refusal or failure, and 130 for an interrupt. Playback runs in real time, so the sounds
 * are kept to fractions of a second except where the tool is to be interrupted.
 */
#include "morvante.h"
#include "platform/waveformat.h"
#include "support/fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>

using fx::Bytes;

namespace {

const std::string kCli = MORVANTE_CLI_PATH;

class PlayCommand : public ::testing::Test {
  protected:
    fx::TempDir tmp;
    // 8-bit mono has one byte per frame, so the length is bytes / rate: 2400 bytes at 8000 Hz are
    // 300 ms. 0x80 is the middle of the unsigned range, which is silence. The file name is fixed,
    // so a test can hold one such file at a time.
    std::string wav(uint32_t rate, size_t bytes) {
        return tmp.write("p.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, rate, 8)),
                                            fx::chunk("data", Bytes(bytes, 0x80))}));
    }
};

TEST_F(PlayCommand, PlaysToTheEndAndShowsTheTime) {
    // 300 ms on the silent real-time device.
    const auto r = fx::run(fx::shq(kCli) + " play --device null " + fx::shq(wav(8000, 2400)));
    EXPECT_EQ(r.status, 0) << r.err;
    // All of standard error is compared, so an extra message would fail this as well as a wrong
    // time.
    EXPECT_EQ(r.err, "0:00.3 / 0:00.3\n");
}

// timeout sends the SIGINT, and --preserve-status makes it return the tool's own status in place
// of 124. 130 is the shell's form for ending by a signal: 128 + 2.
TEST_F(PlayCommand, InterruptStopsAtOnce) {
    // 60 s of sound; SIGINT after one second.
    const auto r =
        fx::run(std::string(fx::kNoExitLeakCheck) + "timeout --preserve-status -s INT 1 " +
                fx::shq(kCli) + " play --device null " + fx::shq(wav(8000, 8000 * 60)));
    EXPECT_EQ(r.status, 130) << r.err;
    // Only the length is fixed, 480000 / 8000 = 60 s; the position before it depends on when the
    // signal arrives.
    EXPECT_NE(r.err.find(" / 1:00.0 (stopped)"), std::string::npos) << r.err;
}

// Every format encode takes plays (reduced to 16 bits where the device does
// not take it as it is), 100 ms of it; a format or a channel count that
// cannot play is named. An INFO item the table lacks is kept without a
// question, as info keeps it.
struct FormatRow {
    const char *name;
    Bytes fmt;
    // Only sizes the data chunk: 800 frames of this many bytes, 100 ms at 8000 Hz.
    uint32_t frameBytes;
    const char *says; // on standard error: the time shown, or the refusal
    int status;
};
// GoogleTest finds this by argument-dependent lookup and prints a row by its name instead of
// dumping its bytes.
void PrintTo(const FormatRow &r, std::ostream *os) {
    *os << r.name;
}

// The 22 extra bytes are the valid bits (2), the channel mask (4) and a 16-byte GUID, whose first
// two bytes are the format tag. Mask 4 is the front centre speaker, 3 is front left and right. Two
// channels of 24 bits give a frame of 6 bytes and 48000 bytes a second.
Bytes extensible(uint16_t channels, uint16_t bits, uint16_t sub) {
    const uint16_t align = uint16_t(channels * bits / 8);
    return fx::fmtRaw(
        0xFFFE, channels, 8000, 8000u * align, align, bits, 22,
        fx::cat({fx::le16(bits), fx::le32(channels == 1 ? 4 : 3), fx::le16(sub),
                 Bytes(std::begin(kWaveSubFormatBase), std::end(kWaveSubFormatBase))}));
}

const FormatRow kFormats[] = {
    {"Pcm8Mono", fx::fmtPcm(1, 8000, 8), 1, "0:00.1 / 0:00.1", 0},
    {"Pcm16Stereo", fx::fmtPcm(2, 8000, 16), 4, "0:00.1 / 0:00.1", 0},
    {"Pcm24Mono", fx::fmtPcm(1, 8000, 24), 3, "0:00.1 / 0:00.1", 0},
    {"Pcm32Stereo", fx::fmtPcm(2, 8000, 32), 8, "0:00.1 / 0:00.1", 0},
    {"Float32Mono", fx::fmtRaw(3, 1, 8000, 32000, 4, 32), 4, "0:00.1 / 0:00.1", 0},
    {"Float64Stereo", fx::fmtRaw(3, 2, 8000, 128000, 16, 64), 16, "0:00.1 / 0:00.1", 0},
    {"ExtensiblePcm24", extensible(2, 24, 1), 6, "0:00.1 / 0:00.1", 0},
    {"ExtensibleFloat32", extensible(1, 32, 3), 4, "0:00.1 / 0:00.1", 0},
    {"YamahaAdpcm", fx::fmtRaw(0x20, 1, 8000, 4000, 1, 4, 0), 1,
     "cannot play '%s': Yamaha ADPCM (format tag 0x0020)", 1},
    {"SixChannels", fx::fmtPcm(6, 8000, 16), 12,
     "cannot play '%s': 6 channels; the sound output plays 1 or 2", 1},
};

// Deterministic bytes: as samples of any kind, some sound.
Bytes bytes(size_t n) {
    Bytes b(n);
    uint32_t x = 12345;
    for (auto &v : b) {
        // The multiplication wraps at 32 bits, which is defined for unsigned values. The byte is
        // taken from bits 16 to 23 because the lowest bits of such a generator repeat after a few
        // steps.
        x = x * 1103515245u + 12345;
        v = uint8_t(x >> 16);
    }
    return b;
}

class PlayFormats : public PlayCommand, public ::testing::WithParamInterface<FormatRow> {};

TEST_P(PlayFormats, PlaysOrNamesWhatItCannot) {
    const FormatRow &c = GetParam();
    const std::string in = tmp.write(
        "f.wav", fx::wave({fx::chunk("fmt ", c.fmt),
                           fx::infoList({{"INAM", "Title"}, {"IZZZ", "not in the table"}}),
                           fx::chunk("data", bytes(800 * c.frameBytes))}));
    const auto r = fx::run(fx::shq(kCli) + " play --device null " + fx::shq(in));
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string says = c.says;
    // The path exists only at run time, so a refusal row marks its place with %s; the rows that
    // play have no mark and are searched for as they stand.
    if (const size_t at = says.find("%s"); at != std::string::npos) says.replace(at, 2, in);
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("IZZZ"), std::string::npos) << "asked about the INFO item: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, PlayFormats, ::testing::ValuesIn(kFormats),
                         [](const auto &i) { return std::string(i.param.name); });

// ADPCM, made by the tool from a 16-bit file.
TEST_F(PlayCommand, AdpcmPlays) {
    const std::string pcm =
        tmp.write("p16.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 16)),
                                       fx::chunk("data", fx::signal(800, 1, 16))}));
    const std::string adpcm = tmp.file("a.wav");
    // An ASSERT, since without the encoded file there is nothing to play.
    ASSERT_EQ(MorvanteEncodeFile(pcm.c_str(), adpcm.c_str(), nullptr), 0);
    const auto r = fx::run(fx::shq(kCli) + " play --device null " + fx::shq(adpcm));
    EXPECT_EQ(r.status, 0) << r.err;
    // Pins the length to less than one second and leaves the tenths open.
    EXPECT_NE(r.err.find(" / 0:00."), std::string::npos) << r.err;
}

TEST_F(PlayCommand, Failures) {
    const auto missing = fx::run(fx::shq(kCli) + " play " + fx::shq(tmp.file("none.wav")));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;

    // A format no reader of ours reads (G.711 is being taught to the reader).
    const std::string sonarc = tmp.write(
        "a.wav", fx::wave({fx::chunk("fmt ", fx::fmtRaw(0x21, 1, 8000, 8000, 1, 8, 0)),
                           fx::chunk("fact", fx::le32(10)), fx::chunk("data", Bytes(10, 0))}));
    const auto refused = fx::run(fx::shq(kCli) + " play --device null " + fx::shq(sonarc));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("cannot play"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("Sonarc"), std::string::npos) << refused.err;
}

TEST_F(PlayCommand, StepsGoThroughTheExport) {
    const auto r =
        fx::run(fx::shq(kCli) + " play --steps --device null " + fx::shq(wav(8000, 800)));
    EXPECT_EQ(r.status, 0) << r.err;
    // Each step is searched for from the start of the text, so this proves that all six are shown
    // but not their order.
    for (const char *step : {"Before wave open", "after wave open", "Before play", "after play",
                             "before close", "after close"})
        EXPECT_NE(r.err.find(step), std::string::npos) << step;
    const auto missing =
        fx::run(fx::shq(kCli) + " play --steps --device null " + fx::shq(tmp.file("none.wav")));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("error 22"), std::string::npos) << missing.err;
}

} // namespace
