// Pause, resume, seek and the levels of a playback handle, on the scripted
// device whose buffers play only when the test says so: the position and
// what played are exact.
#include "support/playback_fixture.h"

#include "morvante.h"

#include <cmath>

using fx::Bytes;

namespace {

class PlaybackControl : public PlaybackTest {
  protected:
    void SetUp() override {
        PlaybackTest::SetUp();
        WaveOutScript script;
        script.fManual = true;
        waveOutTestReset(script);
    }
    void TearDown() override {
        MorvantePlaybackClose(hp);
        PlaybackTest::TearDown();
    }
    void openPlay(const Bytes &fmt, const Bytes &data) {
        ASSERT_EQ(MorvantePlaybackOpen(tmp.write("c.wav", fx::wave({fx::chunk("fmt ", fmt),
                                                                    fx::chunk("data", data)}))
                                           .c_str(),
                                       &hp),
                  MORVANTE_ERR_NONE);
        ASSERT_EQ(MorvantePlaybackStart(hp), MORVANTE_ERR_NONE);
    }
    uint32_t frames() {
        MorvantePlayPosition p{};
        p.cbStruct = sizeof p;
        EXPECT_EQ(MorvantePlaybackGetPosition(hp, &p), MORVANTE_ERR_NONE);
        return p.dwFrames;
    }
    // Plays n more buffers and runs their notifications.
    void playBuffers(size_t n) {
        ASSERT_EQ(waveOutTestComplete(n), n);
        pump();
    }
    MorvantePlayback *hp = nullptr;
};

TEST_F(PlaybackControl, SeekGoesOnFromTheNewPlaceAndThePositionCountsFromTheStart) {
    // 10 s of 8-bit mono at 8000 Hz: a buffer holds 3200 frames.
    const Bytes data = pattern(80000, 5);
    openPlay(fx::fmtPcm(1, 8000, 8), data);
    playBuffers(2);
    EXPECT_EQ(frames(), 6400u);

    ASSERT_EQ(MorvantePlaybackSeek(hp, 1000, MORVANTE_SEEK_CUR), MORVANTE_ERR_NONE);
    EXPECT_EQ(frames(), 14400u) << "one second on from where the sound was";
    size_t before = cap().played.size();
    playBuffers(1);
    EXPECT_EQ(Bytes(cap().played.begin() + ptrdiff_t(before), cap().played.end()),
              Bytes(data.begin() + 14400, data.begin() + 17600));
    EXPECT_EQ(frames(), 17600u);

    ASSERT_EQ(MorvantePlaybackSeek(hp, 500, MORVANTE_SEEK_SET), MORVANTE_ERR_NONE);
    EXPECT_EQ(frames(), 4000u);
    ASSERT_EQ(MorvantePlaybackSeek(hp, -60000, MORVANTE_SEEK_CUR), MORVANTE_ERR_NONE);
    EXPECT_EQ(frames(), 0u) << "not before the start";
    before = cap().played.size();
    playBuffers(1);
    EXPECT_EQ(Bytes(cap().played.begin() + ptrdiff_t(before), cap().played.end()),
              Bytes(data.begin(), data.begin() + 3200));

    // Past the end: nothing is left to play and the playback ends.
    ASSERT_EQ(MorvantePlaybackSeek(hp, 60000, MORVANTE_SEEK_SET), MORVANTE_ERR_NONE);
    while (MorvantePlaybackIsPlaying(hp) && waveOutTestComplete(1))
        pump();
    pump();
    EXPECT_EQ(MorvantePlaybackIsPlaying(hp), 0);
}

TEST_F(PlaybackControl, PauseHoldsTheSoundAndASeekWhilePausedStaysPaused) {
    const Bytes data = pattern(80000, 6);
    openPlay(fx::fmtPcm(1, 8000, 8), data);
    playBuffers(1);
    ASSERT_EQ(MorvantePlaybackPause(hp), MORVANTE_ERR_NONE);
    EXPECT_EQ(MorvantePlaybackIsPaused(hp), 1);
    EXPECT_EQ(waveOutTestComplete(1), 0u) << "a paused device plays nothing";
    EXPECT_EQ(frames(), 3200u);

    ASSERT_EQ(MorvantePlaybackSeek(hp, 2000, MORVANTE_SEEK_CUR), MORVANTE_ERR_NONE);
    EXPECT_EQ(MorvantePlaybackIsPaused(hp), 1);
    EXPECT_EQ(waveOutTestComplete(1), 0u) << "still paused after the seek";
    EXPECT_EQ(frames(), 19200u);

    const size_t before = cap().played.size();
    ASSERT_EQ(MorvantePlaybackResume(hp), MORVANTE_ERR_NONE);
    EXPECT_EQ(MorvantePlaybackIsPaused(hp), 0);
    playBuffers(1);
    EXPECT_EQ(Bytes(cap().played.begin() + ptrdiff_t(before), cap().played.end()),
              Bytes(data.begin() + 19200, data.begin() + 22400));
}

TEST_F(PlaybackControl, CallsWithoutAPlaybackOrWithBadArguments) {
    EXPECT_EQ(MorvantePlaybackPause(nullptr), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(MorvantePlaybackResume(nullptr), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(MorvantePlaybackSeek(nullptr, 0, MORVANTE_SEEK_SET), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(MorvantePlaybackIsPaused(nullptr), 0);
    MorvantePlayLevels l{};
    l.cbStruct = sizeof l;
    EXPECT_EQ(MorvantePlaybackGetLevels(nullptr, &l), MORVANTE_ERR_BADPARAM);

    openPlay(fx::fmtPcm(1, 8000, 8), pattern(8000, 1));
    EXPECT_EQ(MorvantePlaybackSeek(hp, 0, 7), MORVANTE_ERR_BADPARAM) << "no such origin";
    l.cbStruct = sizeof l - 1;
    EXPECT_EQ(MorvantePlaybackGetLevels(hp, &l), MORVANTE_ERR_BADPARAM);
    ASSERT_EQ(MorvantePlaybackStop(hp), MORVANTE_ERR_NONE);
    EXPECT_EQ(MorvantePlaybackPause(hp), MORVANTE_ERR_NOTPLAYING);
    EXPECT_EQ(MorvantePlaybackResume(hp), MORVANTE_ERR_NOTPLAYING);
    EXPECT_EQ(MorvantePlaybackSeek(hp, 0, MORVANTE_SEEK_SET), MORVANTE_ERR_NOTPLAYING);
    l.cbStruct = sizeof l;
    EXPECT_EQ(MorvantePlaybackGetLevels(hp, &l), MORVANTE_ERR_NOTPLAYING);
}

// The meter's values for known sines: a 400 Hz tone of one amplitude for
// the first buffer, another after it. The window of 50 ms holds whole
// periods, so the RMS is the amplitude over the square root of two.
struct LevelCase {
    const char *name;
    uint16_t channels, bits;
    double first[2], then[2]; // amplitudes, full scale 32767
    int tolerance;            // of the RMS, for the samples' rounding
};
void PrintTo(const LevelCase &c, std::ostream *os) {
    *os << c.name;
}

class PlaybackLevels : public PlaybackControl, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(PlaybackLevels, FollowThePlayingSamples) {
    const LevelCase &c = GetParam();
    constexpr uint32_t kRate = 8000, kBuffer = 3200; // frames of 400 ms
    Bytes data;
    for (uint32_t f = 0; f < kBuffer * 3; ++f) {
        const double s = std::sin(2 * M_PI * 400 * f / kRate);
        for (uint16_t ch = 0; ch < c.channels; ++ch) {
            const double a = (f < kBuffer ? c.first : c.then)[ch];
            const long v = std::lround(a * s);
            if (c.bits == 16) {
                data.push_back(uint8_t(v));
                data.push_back(uint8_t(uint16_t(v) >> 8));
            } else {
                data.push_back(uint8_t(128 + v / 256));
            }
        }
    }
    openPlay(fx::fmtPcm(c.channels, kRate, c.bits), data);
    auto check = [&](const double *amp, const char *when) {
        MorvantePlayLevels l{};
        l.cbStruct = sizeof l;
        ASSERT_EQ(MorvantePlaybackGetLevels(hp, &l), MORVANTE_ERR_NONE) << when;
        EXPECT_EQ(l.nChannels, c.channels) << when;
        EXPECT_EQ(l.nFrames, kRate / 20) << when;
        for (uint16_t ch = 0; ch < c.channels; ++ch) {
            EXPECT_NEAR(l.awPeak[ch], amp[ch], c.bits == 16 ? 0 : 256) << when << " " << ch;
            EXPECT_NEAR(l.awRms[ch], amp[ch] / std::sqrt(2.0), c.tolerance) << when << " " << ch;
        }
    };
    check(c.first, "at the start");
    playBuffers(1);
    check(c.then, "after the first buffer");
}

INSTANTIATE_TEST_SUITE_P(
    Sines, PlaybackLevels,
    ::testing::Values(LevelCase{"Stereo16", 2, 16, {16384, 8192}, {4096, 0}, 1},
                      LevelCase{"Mono8", 1, 8, {16384, 0}, {32512, 0}, 200}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
