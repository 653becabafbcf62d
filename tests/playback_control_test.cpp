// Pause, resume, seek and the levels of a playback handle, on the scripted
// device whose buffers play only when the test says so: the position and
// what played are exact.
#include "support/playback_fixture.h"

#include "codec/pcm.h"
#include "morvante.h"

#include <cmath>

using fx::Bytes;

namespace {

class PlaybackControl : public PlaybackTest {
  protected:
    void SetUp() override {
        // The base is set up first, so the manual script is the last one in force when a test
        // opens its playback.
        PlaybackTest::SetUp();
        WaveOutScript script;
        script.fManual = true;
        waveOutTestReset(script);
    }
    void TearDown() override {
        // Closed while the base fixture is still set up, in the reverse of the order in which they
        // came up.
        MorvantePlaybackClose(hp);
        PlaybackTest::TearDown();
    }
    // Returns void because a failing ASSERT leaves the function without a value. After this the
    // first buffers are queued, but on the manual device nothing has played yet, so the position
    // is still 0.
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
        // An EXPECT, because this function returns a value and ASSERT could not be used in it.
        EXPECT_EQ(MorvantePlaybackGetPosition(hp, &p), MORVANTE_ERR_NONE);
        return p.dwFrames;
    }
    // Plays n more buffers and runs their notifications.
    void playBuffers(size_t n) {
        // The device says how many buffers it really completed, 0 when it is paused, so a
        // shortfall fails here and not later as a puzzling position. The pump then lets the
        // playback act on the notifications, which is what refills its queue.
        ASSERT_EQ(waveOutTestComplete(n), n);
        pump();
    }
    MorvantePlayback *hp = nullptr;
};

// 10 s of mono at 8000 Hz (a buffer holds 3200 frames): 8-bit, played as
// it is, and 24-bit, played reduced to 16 bits, whose offsets count the
// 16-bit frames the device is fed.
struct SeekCase {
    const char *name;
    uint16_t bits;
    // None when the device is fed the file's own samples; otherwise the kind of wide sample that
    // is reduced.
    PcmWide wide;
};
void PrintTo(const SeekCase &c, std::ostream *os) {
    *os << c.name;
}

class PlaybackSeek : public PlaybackControl, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(PlaybackSeek, GoesOnFromTheNewPlaceAndThePositionCountsFromTheStart) {
    const SeekCase &c = GetParam();
    const Bytes data = pattern(80000u * (c.bits / 8), 5);
    // What the device is to get: the samples, reduced as a conversion does.
    Bytes fed = data;
    // Reduced in place, and the result is the new length in bytes: 240000 bytes of 24-bit samples
    // become 160000, so a frame is 2 bytes below. For the 8-bit case it stays 1.
    if (c.wide != PcmWide::None)
        fed.resize(pcmReduceTo16(c.wide, fed.data(), uint32_t(fed.size())));
    const size_t cbFrame = fed.size() / 80000;
    auto sound = [&](size_t from, size_t to) {
        return Bytes(fed.begin() + ptrdiff_t(from * cbFrame),
                     fed.begin() + ptrdiff_t(to * cbFrame));
    };
    openPlay(fx::fmtPcm(1, 8000, c.bits), data);
    playBuffers(2);
    EXPECT_EQ(frames(), 6400u);

    // 1000 ms are 8000 frames, and 6400 + 8000 = 14400. The base is what has been heard, not the
    // end of the buffers queued ahead of it.
    ASSERT_EQ(MorvantePlaybackSeek(hp, 1000, MORVANTE_SEEK_CUR), MORVANTE_ERR_NONE);
    EXPECT_EQ(frames(), 14400u) << "one second on from where the sound was";
    // The capture keeps growing across seeks, so its size now marks where the sound after the seek
    // begins. Had a buffer queued before the seek still played, its bytes would stand here first.
    size_t before = cap().played.size();
    playBuffers(1);
    EXPECT_EQ(Bytes(cap().played.begin() + ptrdiff_t(before), cap().played.end()),
              sound(14400, 17600));
    EXPECT_EQ(frames(), 17600u);

    // 500 ms from the start are 4000 frames. Going back 60 s from there would lead far below zero,
    // and the position is held at 0.
    ASSERT_EQ(MorvantePlaybackSeek(hp, 500, MORVANTE_SEEK_SET), MORVANTE_ERR_NONE);
    EXPECT_EQ(frames(), 4000u);
    ASSERT_EQ(MorvantePlaybackSeek(hp, -60000, MORVANTE_SEEK_CUR), MORVANTE_ERR_NONE);
    EXPECT_EQ(frames(), 0u) << "not before the start";
    before = cap().played.size();
    playBuffers(1);
    EXPECT_EQ(Bytes(cap().played.begin() + ptrdiff_t(before), cap().played.end()), sound(0, 3200));

    // Past the end: nothing is left to play and the playback ends.
    ASSERT_EQ(MorvantePlaybackSeek(hp, 60000, MORVANTE_SEEK_SET), MORVANTE_ERR_NONE);
    // Ends when the playback is over or when the device has no buffer left to complete; without
    // the second condition a playback that never ended would hang the test.
    while (MorvantePlaybackIsPlaying(hp) && waveOutTestComplete(1))
        pump();
    // Runs what may still be waiting if the loop ended for want of a buffer.
    pump();
    EXPECT_EQ(MorvantePlaybackIsPlaying(hp), 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PlaybackSeek,
                         ::testing::Values(SeekCase{"Pcm8", 8, PcmWide::None},
                                           SeekCase{"Pcm24Reduced", 24, PcmWide::Int24}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(PlaybackControl, PauseHoldsTheSoundAndASeekWhilePausedStaysPaused) {
    const Bytes data = pattern(80000, 6);
    openPlay(fx::fmtPcm(1, 8000, 8), data);
    playBuffers(1);
    ASSERT_EQ(MorvantePlaybackPause(hp), MORVANTE_ERR_NONE);
    EXPECT_EQ(MorvantePlaybackIsPaused(hp), 1);
    EXPECT_EQ(waveOutTestComplete(1), 0u) << "a paused device plays nothing";
    EXPECT_EQ(frames(), 3200u);

    // 2000 ms are 16000 frames, so 3200 + 16000 = 19200. The position moves at once, although the
    // device is still held.
    ASSERT_EQ(MorvantePlaybackSeek(hp, 2000, MORVANTE_SEEK_CUR), MORVANTE_ERR_NONE);
    EXPECT_EQ(MorvantePlaybackIsPaused(hp), 1);
    EXPECT_EQ(waveOutTestComplete(1), 0u) << "still paused after the seek";
    EXPECT_EQ(frames(), 19200u);

    const size_t before = cap().played.size();
    ASSERT_EQ(MorvantePlaybackResume(hp), MORVANTE_ERR_NONE);
    EXPECT_EQ(MorvantePlaybackIsPaused(hp), 0);
    playBuffers(1);
    // With 8-bit mono a frame is a byte, so frame numbers index the data directly. The first
    // buffer after the resume starts at the new place; nothing queued before the pause is heard.
    EXPECT_EQ(Bytes(cap().played.begin() + ptrdiff_t(before), cap().played.end()),
              Bytes(data.begin() + 19200, data.begin() + 22400));
}

TEST_F(PlaybackControl, CallsWithoutAPlaybackOrWithBadArguments) {
    EXPECT_EQ(MorvantePlaybackPause(nullptr), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(MorvantePlaybackResume(nullptr), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(MorvantePlaybackSeek(nullptr, 0, MORVANTE_SEEK_SET), MORVANTE_ERR_BADPARAM);
    // The query has no error value to give: without a handle the answer is plainly not paused.
    EXPECT_EQ(MorvantePlaybackIsPaused(nullptr), 0);
    MorvantePlayLevels l{};
    l.cbStruct = sizeof l;
    EXPECT_EQ(MorvantePlaybackGetLevels(nullptr, &l), MORVANTE_ERR_BADPARAM);

    openPlay(fx::fmtPcm(1, 8000, 8), pattern(8000, 1));
    EXPECT_EQ(MorvantePlaybackSeek(hp, 0, 7), MORVANTE_ERR_BADPARAM) << "no such origin";
    // A structure one byte too small is refused. The full size is put back before the last call,
    // so that its error comes from the stop and not from the size.
    l.cbStruct = sizeof l - 1;
    EXPECT_EQ(MorvantePlaybackGetLevels(hp, &l), MORVANTE_ERR_BADPARAM);
    // A stopped handle still exists, so the calls answer with a different error than for a null
    // one.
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
    // Indexed by channel; a mono case uses the first value and leaves the second at 0.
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
        // A period is 20 samples, so a buffer holds 160 whole periods and the amplitude changes at
        // a zero crossing. Sample 5 of each period falls on the sine's top, which is why a 16-bit
        // peak can be expected exactly.
        const double s = std::sin(2 * M_PI * 400 * f / kRate);
        for (uint16_t ch = 0; ch < c.channels; ++ch) {
            const double a = (f < kBuffer ? c.first : c.then)[ch];
            const long v = std::lround(a * s);
            if (c.bits == 16) {
                data.push_back(uint8_t(v));
                // Low byte first. The cast to unsigned keeps the two's complement pattern of a
                // negative value: -2 gives FE FF.
                data.push_back(uint8_t(uint16_t(v) >> 8));
            } else {
                // 8-bit samples are unsigned around 128: 16384 becomes 128 + 64 = 192, and 32512
                // becomes 255, the highest value there is.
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
        // 8000 / 20 = 400 frames, the 50 ms window, which is 20 periods of the tone.
        EXPECT_EQ(l.nFrames, kRate / 20) << when;
        for (uint16_t ch = 0; ch < c.channels; ++ch) {
            // One 8-bit step is 256 on the 16-bit scale, so an 8-bit peak may be off by that much.
            EXPECT_NEAR(l.awPeak[ch], amp[ch], c.bits == 16 ? 0 : 256) << when << " " << ch;
            EXPECT_NEAR(l.awRms[ch], amp[ch] / std::sqrt(2.0), c.tolerance) << when << " " << ch;
        }
    };
    // Nothing has played yet, so the window must look forward from the play position. After one
    // buffer the position is 3200, where the second amplitude begins.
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
