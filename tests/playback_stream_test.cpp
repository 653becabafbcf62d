#include "support/playback_fixture.h"

#include "codec/adpcm.h"
#include "codec/pcm.h"
#include "interface/state.h"
#include "waveio/wavesup.h"

#include <algorithm>
#include <cstring>

using fx::Bytes;

namespace {

const Bytes kPcm8 = fx::fmtPcm(1, 11025, 8); // 4,410-byte buffers

Bytes pcmFile(const Bytes &fmt, const Bytes &data) {
    return fx::wave({fx::chunk("fmt ", fmt), fx::chunk("data", data)});
}

// ---------------------------------------------------------------------------
// Buffer sizes

// The standard ADPCM record of 22050 Hz mono, 512-byte blocks, with the
// given byte rate in its header.
Bytes adpcmWithByteRate(uint32_t avg) {
    Bytes f = fx::fmtAdpcm(1, 22050, 512, 1012);
    const Bytes le = fx::le32(avg);
    std::copy(le.begin(), le.end(), f.begin() + 8);
    return f;
}

struct CapacityCase {
    const char *name;
    Bytes fmt;
    uint32_t capacity;
};
void PrintTo(const CapacityCase &c, std::ostream *os) {
    *os << c.name;
}

class Capacity : public PlaybackTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(Capacity, TenBuffersOf400ms) {
    const CapacityCase &c = GetParam();
    ASSERT_EQ(open(fx::wave({fx::chunk("fmt ", c.fmt), fx::chunk("fact", fx::le32(1000000)),
                             fx::chunk("data", fx::zeros(c.capacity * 12))})),
              WIOERR_NOERROR);
    allocs.clear();
    ASSERT_EQ(play(), WIOERR_NOERROR);
    EXPECT_EQ(pb->dwBytesPerBuffer, c.capacity);
    // The ten buffers are the last allocations (the file's reopening comes first).
    ASSERT_GE(allocs.size(), 10u);
    for (size_t i = allocs.size() - 10; i < allocs.size(); ++i) {
        EXPECT_EQ(allocs[i].cb, c.capacity + 36);
        EXPECT_FALSE(allocs[i].fZero);
    }
    for (int w = 0; w < WIO_BUFFERS; ++w) {
        auto *hdr = pb->apWaveHdr[w];
        EXPECT_EQ(hdr->lpData, reinterpret_cast<char *>(hdr) + 32) << "data follows the header";
        EXPECT_EQ(hdr->dwBufferLength, c.capacity);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Capacity,
    ::testing::Values(
        CapacityCase{"Pcm8Mono11025", fx::fmtPcm(1, 11025, 8), 4410},
        CapacityCase{"Pcm16Mono22050", fx::fmtPcm(1, 22050, 16), 17640},
        CapacityCase{"Adpcm4BitMono22050", fx::fmtAdpcm(1, 22050, 512, 1012), 4096},
        // Beyond 16 bits: the true 400 ms, not 70,560 wrapped to 5,024.
        CapacityCase{"Pcm16Stereo44100", fx::fmtPcm(2, 44100, 16), 70560},
        // The header's byte rate is not what the device is fed:
        // a lie in it changes nothing, 0 and 4 GB a second alike.
        CapacityCase{"PcmByteRateZero", fx::fmtRaw(1, 1, 11025, 0, 1, 8), 4410},
        CapacityCase{"PcmByteRateHuge", fx::fmtRaw(1, 2, 22050, 0xFFFFFFFF, 4, 16), 35280},
        CapacityCase{"AdpcmByteRateHuge", adpcmWithByteRate(0xFFFFFFFF), 4096},
        CapacityCase{"AdpcmByteRateZero", adpcmWithByteRate(0), 4096},
        // 400 ms that hold less than a unit: one unit a buffer.
        CapacityCase{"Pcm1Hz", fx::fmtPcm(1, 1, 16), 2},
        CapacityCase{"AdpcmBlockLongerThan400ms", fx::fmtAdpcm(1, 1000, 512, 1012), 512},
        // A rate no device plays: a buffer feeds 1 MiB at most.
        CapacityCase{"Pcm16StereoAt4GHz", fx::fmtPcm(2, 0xFFFFFFF0, 16), 1u << 20},
        CapacityCase{"AdpcmStereoAt4GHz", fx::fmtAdpcm(2, 0xFFFFFFF0, 2048, 2036),
                     2048 * (1048576 / (2036 * 4))}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Streaming

TEST_F(PlaybackTest, ShortFileQueuesThreeBuffersAndClosesAfterTheThird) {
    waveOutTestReset({.fManual = true});
    ASSERT_EQ(open(pcmFile(kPcm8, pattern(10000))), WIOERR_NOERROR);
    ASSERT_EQ(play(), WIOERR_NOERROR);
    EXPECT_EQ(writes(), (std::vector<uint32_t>{4410, 4410, 1180}));
    // The device starts once it holds the first buffer; the others follow
    // while it plays.
    EXPECT_EQ(cap().log, (std::vector<std::string>{"open 0x10000", "pause", "write 4410", "restart",
                                                   "write 4410", "write 1180"}));
    EXPECT_EQ(pb->dwBytesLeft, 0u);
    EXPECT_EQ(pb->afQueued[2], true);
    EXPECT_EQ(pb->afQueued[3], false);

    waveOutTestComplete(2);
    pump();
    EXPECT_EQ(wioIsPlaying(pb), 1);
    waveOutTestComplete(1);
    pump();
    EXPECT_EQ(wioIsPlaying(pb), 0);
    EXPECT_EQ(cap().closes, 1);
    EXPECT_EQ(writes().size(), 3u) << "nothing is refilled once the data is used up";
}

TEST_F(PlaybackTest, DataOfExactlyTenBuffers) {
    waveOutTestReset({.fManual = true});
    ASSERT_EQ(open(pcmFile(kPcm8, pattern(44100))), WIOERR_NOERROR);
    ASSERT_EQ(play(), WIOERR_NOERROR);
    EXPECT_EQ(writes(), std::vector<uint32_t>(10, 4410));
    waveOutTestComplete(9);
    pump();
    EXPECT_EQ(wioIsPlaying(pb), 1);
    EXPECT_EQ(writes().size(), 10u);
    waveOutTestComplete(1);
    pump();
    EXPECT_EQ(wioIsPlaying(pb), 0);
}

TEST_F(PlaybackTest, EmptyDataChunkQueuesOneEmptyBuffer) {
    ASSERT_EQ(open(pcmFile(kPcm8, {})), WIOERR_NOERROR);
    ASSERT_EQ(play(), WIOERR_NOERROR);
    EXPECT_EQ(writes(), std::vector<uint32_t>{0});
    EXPECT_EQ(pb->afQueued[0], true);
    EXPECT_EQ(pb->afQueued[1], false);
    pump();
    EXPECT_EQ(wioIsPlaying(pb), 0);
}

TEST_F(PlaybackTest, TraceLines) {
    ASSERT_EQ(open(pcmFile(kPcm8, pattern(100))), WIOERR_NOERROR);
    trace.clear();
    ASSERT_EQ(play(), WIOERR_NOERROR);
    pump();
    closePlayback();
    EXPECT_EQ(trace,
              (std::vector<std::string>{"MORVANTE: ", "wioPlayWave called\r\n\r\n", "MORVANTE: ",
                                        "AllocWaveHeaders: allocating 10 buffers\r\n\r\n",
                                        "MORVANTE: ", "FreeWaveHeaders!\r\n\r\n"}));
}

// What reaches the device is the file's data, or its exact decode, over many
// refills.
struct ContentCase {
    const char *name;
    Bytes fmt;        // the file's format
    size_t dataBytes; // of the file's data chunk
    // Played as a handle plays it: formats the device does not take are
    // reduced to 16 bits (wide: how a conversion reduces the samples).
    bool fReduce = false;
    PcmWide wide = PcmWide::None;
};
void PrintTo(const ContentCase &c, std::ostream *os) {
    *os << c.name;
}

class Content : public PlaybackTest, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(Content, DeviceGetsTheDataInOrder) {
    const ContentCase &c = GetParam();
    waveOutSelectTestDevice(TestDevice::Capture);
    Bytes data = pattern(c.dataBytes);
    Bytes expected = data;
    uint32_t factFrames = 1; // PCM plays its data whatever the count says
    const auto *wfx = reinterpret_cast<const waveformat_extended_tag *>(c.fmt.data());
    if (wfx->wFormatTag == WAVE_FORMAT_ADPCM) {
        // Real blocks: the encoder's output for a PCM signal.
        const auto *a = reinterpret_cast<const adpcmwaveformat_tag *>(c.fmt.data());
        const uint32_t frames = uint32_t(c.dataBytes / wfx->nBlockAlign) * a->wSamplesPerBlock;
        factFrames = frames;
        Bytes pcmFmt = fx::fmtPcm(wfx->nChannels, wfx->nSamplesPerSec, 16);
        Bytes pcm = pattern(size_t(frames) * 2 * wfx->nChannels, 7);
        data.assign(c.dataBytes + wfx->nBlockAlign, 0);
        const uint32_t n =
            adpcmEncode4Bit(reinterpret_cast<const waveformat_extended_tag *>(pcmFmt.data()),
                            pcm.data(), wfx, data.data(), uint32_t(pcm.size()));
        ASSERT_EQ(n, c.dataBytes);
        data.resize(n);
        expected.assign(size_t(frames) * 2 * wfx->nChannels + 64, 0);
        const uint32_t m = adpcmDecode4Bit(
            wfx, data.data(), reinterpret_cast<const waveformat_extended_tag *>(pcmFmt.data()),
            expected.data(), uint32_t(data.size()));
        ASSERT_GT(m, 0u);
        expected.resize(m);
    }
    if (c.wide != PcmWide::None)
        expected.resize(pcmReduceTo16(c.wide, expected.data(), uint32_t(expected.size())));
    ASSERT_EQ(open(fx::wave({fx::chunk("fmt ", c.fmt), fx::chunk("fact", fx::le32(factFrames)),
                             fx::chunk("data", data)})),
              WIOERR_NOERROR);
    pb->fReduce = c.fReduce;
    ASSERT_EQ(play(), WIOERR_NOERROR);
    while (wioIsPlaying(pb) && pump() > 0) {
    }
    EXPECT_EQ(wioIsPlaying(pb), 0);
    EXPECT_GT(writes().size(), 20u) << "long enough for many refills";
    EXPECT_EQ(cap().played.size(), expected.size());
    EXPECT_TRUE(cap().played == expected) << "the device got other bytes than the file's";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Content,
    ::testing::Values(
        ContentCase{"Pcm8Mono", fx::fmtPcm(1, 11025, 8), 4410 * 25 + 7},
        ContentCase{"Pcm16Stereo", fx::fmtPcm(2, 22050, 16), 35280 * 21 + 12},
        ContentCase{"AdpcmMono", fx::fmtAdpcm(1, 22050, 512, 1012), 512 * 200},
        ContentCase{"AdpcmStereo", fx::fmtAdpcm(2, 22050, 1024, 1012), 1024 * 230},
        // Reduced: 400 ms buffers of the 16-bit sound fed.
        ContentCase{"Pcm24StereoReduced", fx::fmtPcm(2, 22050, 24), 6 * 190001, true,
                    PcmWide::Int24},
        ContentCase{"Pcm32MonoReduced", fx::fmtPcm(1, 11025, 32), 4 * 100003, true, PcmWide::Int32},
        ContentCase{"Float32StereoReduced", fx::fmtRaw(3, 2, 8000, 64000, 8, 32), 8 * 70001, true,
                    PcmWide::Float32},
        ContentCase{"Float64MonoReduced", fx::fmtRaw(3, 1, 8000, 64000, 8, 64), 8 * 70001, true,
                    PcmWide::Float64},
        ContentCase{"ExtensiblePcm16Reduced",
                    fx::fmtRaw(0xFFFE, 1, 11025, 22050, 2, 16, 22,
                               fx::cat({fx::le16(16), fx::le32(4), fx::le16(1),
                                        Bytes(std::begin(kWaveSubFormatBase),
                                              std::end(kWaveSubFormatBase))})),
                    2 * 100003, true},
        // Taken as it is even when a reduction is allowed.
        ContentCase{"Pcm16StereoNotReduced", fx::fmtPcm(2, 22050, 16), 35280 * 21 + 12, true}),
    [](const auto &info) { return std::string(info.param.name); });

// An ADPCM encoder fills the last block up to its size; the "fact" count
// says where the sound ends, and the padding is not played, from the start
// or from any block a seek starts at.
TEST_F(PlaybackTest, AdpcmStopsAtItsFactCount) {
    waveOutSelectTestDevice(TestDevice::Capture);
    const Bytes fmt = fx::fmtAdpcm(2, 22050, 1024, 1012);
    const auto *wfx = reinterpret_cast<const waveformat_extended_tag *>(fmt.data());
    const Bytes pcmFmt = fx::fmtPcm(2, 22050, 16);
    const auto *pcm = reinterpret_cast<const waveformat_extended_tag *>(pcmFmt.data());
    constexpr uint32_t kBlocks = 30, kSpb = 1012, kFrame = 4;
    // Loud noise to the end of the last block, so that its padding decodes
    // to sound that would be heard.
    const Bytes signal = pattern(size_t(kBlocks) * kSpb * kFrame, 5);
    Bytes blocks(size_t(kBlocks) * 1024, 0);
    ASSERT_EQ(adpcmEncode4Bit(pcm, signal.data(), wfx, blocks.data(), uint32_t(signal.size())),
              blocks.size());
    Bytes decoded(signal.size(), 0);
    ASSERT_EQ(adpcmDecode4Bit(wfx, blocks.data(), pcm, decoded.data(), uint32_t(blocks.size())),
              decoded.size());
    struct Case {
        const char *name;
        uint32_t fact;       // 0: no count
        uint32_t startBlock; // where the playback starts
        uint32_t played;     // frames that reach the device
    };
    const uint32_t held = kBlocks * kSpb;
    for (const Case c :
         {Case{"ends in the last block", held - 428, 0, held - 428},
          Case{"from a later block", held - 428, 12, held - 428 - 12 * kSpb},
          Case{"ends in an earlier block", 5 * kSpb + 3, 0, 5 * kSpb + 3},
          Case{"starts past the end", 5 * kSpb + 3, 6, 0},
          Case{"count of every frame", held, 0, held},
          Case{"count beyond the data", held + 5000, 0, held}, Case{"count of 0", 0, 0, held}}) {
        SCOPED_TRACE(c.name);
        waveOutTestReset();
        ASSERT_EQ(open(fx::wave({fx::chunk("fmt ", fmt), fx::chunk("fact", fx::le32(c.fact)),
                                 fx::chunk("data", blocks)})),
                  WIOERR_NOERROR);
        ASSERT_EQ(wioPlayWaveFrom(0x1234, pb, c.startBlock * 1024, false), WIOERR_NOERROR);
        while (wioIsPlaying(pb) && pump() > 0) {
        }
        EXPECT_EQ(wioIsPlaying(pb), 0);
        const auto from = decoded.begin() + ptrdiff_t(c.startBlock) * kSpb * kFrame;
        EXPECT_EQ(cap().played.size(), size_t(c.played) * kFrame);
        EXPECT_TRUE(cap().played == Bytes(from, from + ptrdiff_t(c.played) * kFrame));
    }
}

TEST_F(PlaybackTest, SecondPlayOfTheSameBlockStartsOverWithTheSameBuffers) {
    waveOutSelectTestDevice(TestDevice::Capture);
    const Bytes data = pattern(30000);
    ASSERT_EQ(open(pcmFile(kPcm8, data)), WIOERR_NOERROR);
    ASSERT_EQ(play(), WIOERR_NOERROR);
    pump();
    ASSERT_EQ(wioIsPlaying(pb), 0);
    wavehdr_tag *first = pb->apWaveHdr[0];
    const HMMIO file = pb->hmmio;
    allocs.clear();
    ASSERT_EQ(play(), WIOERR_NOERROR);
    pump();
    EXPECT_TRUE(allocs.empty()) << "buffers are kept between playbacks";
    EXPECT_EQ(pb->apWaveHdr[0], first);
    EXPECT_EQ(pb->hmmio, file) << "the reopened file is kept too";
    Bytes twice = data;
    twice.insert(twice.end(), data.begin(), data.end());
    EXPECT_TRUE(cap().played == twice);
}

TEST_F(PlaybackTest, PlayWhilePlayingReturns1AndChangesNothing) {
    waveOutTestReset({.fManual = true});
    ASSERT_EQ(open(pcmFile(kPcm8, pattern(30000))), WIOERR_NOERROR);
    ASSERT_EQ(play(), WIOERR_NOERROR);
    const auto log = cap().log;
    const HWAVEOUT hwo = pb->hwo;
    EXPECT_EQ(play(), WIOERR_ALREADYPLAYING);
    EXPECT_EQ(cap().log, log);
    EXPECT_EQ(pb->hwo, hwo);
    EXPECT_EQ(waveOutTestQueued(), 7u);
}

TEST_F(PlaybackTest, StopDuringStreaming) {
    waveOutTestReset({.fManual = true});
    const Bytes data = pattern(4410 * 30);
    ASSERT_EQ(open(pcmFile(kPcm8, data)), WIOERR_NOERROR);
    ASSERT_EQ(play(), WIOERR_NOERROR);
    waveOutTestComplete(3);
    pump();
    ASSERT_EQ(writes().size(), 13u) << "three buffers came back and were refilled";
    wioStopWave(pb);
    EXPECT_EQ(pb->hwo, 0) << "the stop returns once the device is closed";
    EXPECT_EQ(count("returned 4410"), 10u) << "every queued buffer comes back";
    EXPECT_EQ(writes().size(), 13u) << "none of them is refilled";
    EXPECT_TRUE(cap().played == Bytes(data.begin(), data.begin() + 3 * 4410))
        << "output stops at once";
    for (int w = 0; w < WIO_BUFFERS; ++w)
        EXPECT_EQ(pb->afQueued[w], false);

    // Stopping again, or an idle playback, or none, returns at once.
    wioStopWave(pb);
    wioStopWave(nullptr);
    EXPECT_EQ(waveOutOpenDevices(), 0);
    // A new start refills what comes back again, to the end of the data.
    waveOutTestReset();
    ASSERT_EQ(play(), WIOERR_NOERROR);
    while (wioIsPlaying(pb) && pump() > 0) {
    }
    EXPECT_EQ(wioIsPlaying(pb), 0);
    EXPECT_TRUE(cap().played == data);
}

TEST_F(PlaybackTest, NotificationForAForeignHeaderIsIgnored) {
    waveOutTestReset({.fManual = true});
    ASSERT_EQ(open(pcmFile(kPcm8, pattern(30000))), WIOERR_NOERROR);
    ASSERT_EQ(play(), WIOERR_NOERROR);
    wavehdr_tag foreign{};
    msgPost(msgThreadQueue(), MSG{0x1234, MM_WOM_DONE, pb->hwo, LPARAM(&foreign)});
    EXPECT_EQ(pump(), 1);
    EXPECT_EQ(wioIsPlaying(pb), 1);
    EXPECT_EQ(writes().size(), 7u);
    EXPECT_EQ(std::count(std::begin(pb->afQueued), std::end(pb->afQueued), true), 7);
}

TEST_F(PlaybackTest, QuitMessageEndsTheStopsWaitAndIsPostedAgain) {
    waveOutTestReset({.fManual = true, .fHoldNotifications = true});
    ASSERT_EQ(open(pcmFile(kPcm8, pattern(30000))), WIOERR_NOERROR);
    ASSERT_EQ(play(), WIOERR_NOERROR);
    PostQuitMessage(7);
    wioStopWave(pb);
    EXPECT_EQ(wioIsPlaying(pb), 1) << "the wait gave up with the device still open";
    MSG msg{};
    const bool pending = PeekMessage(&msg, PM_NOREMOVE);
    EXPECT_TRUE(pending && msg.message == WM_QUIT && msg.wParam == 7u)
        << "the quit message is there again for the caller";
    if (!pending) waveOutTestRelease(); // so that the close below cannot wait for ever

    // The close lets the device go before the buffers are released.
    closePlayback();
    EXPECT_EQ(waveOutOpenDevices(), 0);
    EXPECT_EQ(waveOutTestRelease(), 0u) << "a closed device's notifications are gone";
    pump();
    EXPECT_EQ(quits, std::vector<int32_t>{7});
}

TEST_F(PlaybackTest, QuitMessageWaitsBehindTheNotifications) {
    waveOutTestReset({.fManual = true});
    ASSERT_EQ(open(pcmFile(kPcm8, pattern(30000))), WIOERR_NOERROR);
    ASSERT_EQ(play(), WIOERR_NOERROR);
    PostQuitMessage(3);
    wioStopWave(pb);
    EXPECT_EQ(wioIsPlaying(pb), 0) << "buffers handed back before the quit end the wait";
    pump();
    EXPECT_EQ(quits, std::vector<int32_t>{3});
}

// ---------------------------------------------------------------------------
// The device refuses, or fails

struct DeviceCase {
    const char *name;
    WaveOutScript script;
    int32_t result;
    bool fStarted = false; // the failure came after the first buffer started the device
};
void PrintTo(const DeviceCase &c, std::ostream *os) {
    *os << c.name;
}

class DeviceFailure : public PlaybackTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceFailure, ResultAndTheBlockIsLeftIdle) {
    const DeviceCase &c = GetParam();
    waveOutTestReset(c.script);
    const Bytes data = pattern(30000);
    ASSERT_EQ(open(pcmFile(kPcm8, data)), WIOERR_NOERROR);
    EXPECT_EQ(play(), c.result);
    EXPECT_EQ(pb->hwo, 0);
    EXPECT_EQ(waveOutOpenDevices(), 0);
    if (c.fStarted) {
        // It stops at once: nothing beyond the two buffers queued before the
        // failure has played (this device plays them the moment they come).
        EXPECT_EQ(count("restart"), 1u);
        EXPECT_EQ(count("reset"), 1u);
        EXPECT_LE(cap().played.size(), 2u * 4410);
        EXPECT_TRUE(std::equal(cap().played.begin(), cap().played.end(), data.begin()));
    } else {
        EXPECT_TRUE(cap().played.empty());
        EXPECT_EQ(count("restart"), 0u);
    }
    for (int w = 0; w < WIO_BUFFERS; ++w)
        EXPECT_EQ(pb->afQueued[w], false);
    pump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceFailure,
    ::testing::Values(
        DeviceCase{"InUse", {.wOpenResult = MMSYSERR_ALLOCATED}, WIOERR_ALLOCATED},
        DeviceCase{"RefusesFormat", {.wOpenResult = WAVERR_BADFORMAT}, WIOERR_BADFORMAT},
        DeviceCase{"NotSupported", {.wOpenResult = MMSYSERR_NOTSUPPORTED}, WIOERR_BADFORMAT},
        DeviceCase{"NoDevice", {.wOpenResult = MMSYSERR_NODRIVER}, WIOERR_ERROR},
        DeviceCase{"ThirdPrepareFails", {.dwFailPrepare = 3}, WIOERR_ERROR, true},
        DeviceCase{"ThirdWriteFails", {.dwFailWrite = 3}, WIOERR_ERROR, true},
        DeviceCase{"FirstWriteFails", {.dwFailWrite = 1}, WIOERR_ERROR}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PlaybackTest, FailedStartHandsBackWhatWasQueued) {
    waveOutTestReset({.dwFailWrite = 4, .fManual = true});
    ASSERT_EQ(open(pcmFile(kPcm8, pattern(30000))), WIOERR_NOERROR);
    EXPECT_EQ(play(), WIOERR_ERROR);
    EXPECT_EQ(count("returned 4410"), 3u);
    EXPECT_EQ(cap().closes, 1);
}

TEST_F(PlaybackTest, FormatTheMapperCannotPlay) {
    waveOutSelectTestDevice(TestDevice::Capture);
    // A-law: not mapped.
    ASSERT_EQ(open(fx::wave({fx::chunk("fmt ", fx::fmtRaw(6, 1, 8000, 8000, 1, 8, 0)),
                             fx::chunk("fact", fx::le32(100)), fx::chunk("data", pattern(100))})),
              WIOERR_NOERROR);
    EXPECT_EQ(play(), WIOERR_BADFORMAT);
    EXPECT_EQ(cap().opens, 0);
}

TEST_F(PlaybackTest, FormatRecordShorterThanItSaysIsNotReadPast) {
    // An ADPCM header of 18 bytes whose cbSize claims the 32 bytes of block
    // layout and coefficients that the file does not hold.
    ASSERT_EQ(open(fx::wave({fx::chunk("fmt ", fx::fmtRaw(2, 1, 22050, 11155, 512, 4, 32)),
                             fx::chunk("fact", fx::le32(1012)), fx::chunk("data", pattern(512))})),
              WIOERR_NOERROR);
    EXPECT_EQ(play(), WIOERR_BADFORMAT);
    EXPECT_EQ(cap().opens, 0);
}

TEST_F(PlaybackTest, BlocksClaimingMoreFramesThanTheyHoldAreNotPlayable) {
    // 14-byte stereo blocks hold 2 frames, but the header says 65535: each
    // buffer would be decoded into room for 4681 x 65535 frames.
    struct Case {
        uint16_t channels, align, spb;
        int32_t result;
    };
    const Case cases[] = {{2, 14, 65535, WIOERR_BADFORMAT},
                          {1, 256, 501, WIOERR_BADFORMAT},
                          {2, 13, 2, WIOERR_BADFORMAT},
                          {1, 256, 500, WIOERR_NOERROR},
                          {2, 14, 2, WIOERR_NOERROR}};
    for (const Case &c : cases) {
        ASSERT_EQ(open(fx::wave({fx::chunk("fmt ", fx::fmtAdpcm(c.channels, 22050, c.align, c.spb)),
                                 fx::chunk("fact", fx::le32(100)),
                                 fx::chunk("data", pattern(c.align * 4u))})),
                  WIOERR_NOERROR);
        waveOutTestReset();
        EXPECT_EQ(play(), c.result)
            << c.channels << " channels, " << c.align << " bytes, " << c.spb << " frames";
        if (c.result != WIOERR_NOERROR) {
            EXPECT_EQ(cap().opens, 0);
        }
        wioStopWave(pb);
        pump();
    }
}

TEST_F(PlaybackTest, NoMemoryForTheBuffers) {
    ASSERT_EQ(open(pcmFile(kPcm8, pattern(30000))), WIOERR_NOERROR);
    memFailNth(4);
    EXPECT_EQ(play(), WIOERR_ERROR);
    memFailNth(0);
    EXPECT_EQ(pb->hwo, 0);
    EXPECT_EQ(waveOutOpenDevices(), 0) << "the device is released";
    for (int w = 0; w < WIO_BUFFERS; ++w)
        EXPECT_EQ(pb->apWaveHdr[w], nullptr) << "the buffers obtained are released";
    // And a later start allocates them again.
    waveOutSelectTestDevice(TestDevice::Capture);
    ASSERT_EQ(play(), WIOERR_NOERROR);
    pump();
}

// ---------------------------------------------------------------------------
// Data chunks that run past the end of the file

Bytes truncatedFile(uint32_t claimed, size_t present) {
    const Bytes body =
        fx::cat({fx::chunk("fmt ", kPcm8),
                 fx::chunk("data", pattern(present), {.size = claimed, .pad = false})});
    return fx::riff("WAVE", body, uint32_t(4 + 24 + 8 + claimed));
}

// A cut-off recording plays what it holds, to its last byte, whether it ends
// within the first ten buffers or later, on either kind of device.
TEST_F(PlaybackTest, CutOffFilePlaysWhatItHolds) {
    struct Case {
        uint32_t claimed;
        size_t present;
        bool sync;
    };
    for (const Case c :
         {Case{100000, 10000, false}, Case{200000, 60000, false}, Case{50000, 1000, true}}) {
        SCOPED_TRACE(c.present);
        waveOutTestReset({.fSyncOnly = c.sync});
        waveOutSelectTestDevice(TestDevice::Capture);
        ASSERT_EQ(open(truncatedFile(c.claimed, c.present)), WIOERR_NOERROR);
        ASSERT_EQ(play(), WIOERR_NOERROR);
        while (wioIsPlaying(pb) && pump() > 0) {
        }
        EXPECT_EQ(wioIsPlaying(pb), 0) << "the device closes once nothing is queued";
        EXPECT_TRUE(cap().played == pattern(c.present));
        EXPECT_EQ(waveOutOpenDevices(), 0);
    }
}

// A read that fails (not the end of the file) within the first ten buffers
// ends the start: the device, started by the first buffer, stops at once.
TEST_F(PlaybackTest, ReadErrorWithinTheFirstTenBuffers) {
    struct Restore {
        ~Restore() { mmioFailReadsAfter(-1); }
    } restore;
    ASSERT_EQ(open(pcmFile(kPcm8, pattern(4410 * 12))), WIOERR_NOERROR);
    // The data chunk's header, two buffers, then the third read fails.
    mmioFailReadsAfter(8 + 2 * 4410 + 100);
    EXPECT_EQ(play(), WIOERR_FILEERROR);
    EXPECT_EQ(pb->hwo, 0);
    EXPECT_EQ(waveOutOpenDevices(), 0);
    EXPECT_EQ(count("reset"), 1u);
    EXPECT_LE(cap().played.size(), 2u * 4410) << "what had been queued, and no more";
}

TEST_F(PlaybackTest, FailedRefillEndsThePlaybackWithoutAGap) {
    // The 11th prepare is the first refill.
    waveOutTestReset({.dwFailPrepare = 11});
    const Bytes data = pattern(4410 * 30);
    ASSERT_EQ(open(pcmFile(kPcm8, data)), WIOERR_NOERROR);
    ASSERT_EQ(play(), WIOERR_NOERROR);
    while (wioIsPlaying(pb) && pump() > 0) {
    }
    EXPECT_EQ(wioIsPlaying(pb), 0);
    EXPECT_TRUE(cap().played == Bytes(data.begin(), data.begin() + 10 * 4410))
        << "what plays is the start of the data, with nothing left out";
}

// ---------------------------------------------------------------------------
// A device that only plays synchronously

TEST_F(PlaybackTest, SynchronousDevicePlaysOne4000msBuffer) {
    waveOutTestReset({.fSyncOnly = true});
    const Bytes data = pattern(50000);
    ASSERT_EQ(open(pcmFile(kPcm8, data)), WIOERR_NOERROR);
    trace.clear();
    allocs.clear();
    ASSERT_EQ(play(), WIOERR_NOERROR);
    EXPECT_EQ(fSyncDriver, 1);
    EXPECT_EQ(pb->hwo, 0) << "closed before the call returns";
    EXPECT_EQ(waveOutOpenDevices(), 0);
    EXPECT_EQ(cap().log, (std::vector<std::string>{"open 0x10000", "open 0x10002", "write 44100",
                                                   "done 44100", "close"}));
    EXPECT_TRUE(cap().played == Bytes(data.begin(), data.begin() + 44100));
    ASSERT_FALSE(allocs.empty());
    EXPECT_EQ(allocs.back().cb, 44100u + 36);
    EXPECT_NE(pb->hmmio, 0) << "the file stays open";
    EXPECT_EQ(trace.size(), 2u) << "no streaming buffers are allocated";
    pump();
}

TEST_F(PlaybackTest, SynchronousDeviceFailures) {
    for (const auto &[script, result] :
         {std::pair{WaveOutScript{.fSyncOnly = true, .dwFailPrepare = 1}, WIOERR_ERROR},
          std::pair{WaveOutScript{.fSyncOnly = true, .dwFailWrite = 1}, WIOERR_ERROR}}) {
        waveOutTestReset(script);
        ASSERT_EQ(open(pcmFile(kPcm8, pattern(5000))), WIOERR_NOERROR);
        EXPECT_EQ(play(), result);
        EXPECT_EQ(pb->hwo, 0);
        EXPECT_EQ(waveOutOpenDevices(), 0);
    }
    waveOutTestReset({.fSyncOnly = true});
    ASSERT_EQ(open(pcmFile(kPcm8, pattern(5000))), WIOERR_NOERROR);
    mmioFailReadsAfter(8 + 100);
    EXPECT_EQ(play(), WIOERR_FILEERROR) << "a read error is not the end of the data";
    mmioFailReadsAfter(-1);
    EXPECT_EQ(waveOutOpenDevices(), 0);
    pump();
}

// ---------------------------------------------------------------------------
// Files the playback opens itself

// The sound data comes through the parsed file's own source, never by its
// path again: a file renamed or removed after the open plays all the same.
TEST_F(PlaybackTest, PlaysFromTheParsedSourceNotThePath) {
    waveOutSelectTestDevice(TestDevice::Capture);
    const Bytes data = pattern(30000);
    ASSERT_EQ(open(pcmFile(kPcm8, data)), WIOERR_NOERROR);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_EQ(wioPlayWave(0, pb, tmp.file("gone.wav").c_str(), 0), WIOERR_NOERROR);
    while (wioIsPlaying(pb) && pump() > 0) {
    }
    EXPECT_TRUE(cap().played == data);
    EXPECT_EQ(waveOutOpenDevices(), 0);
}

TEST_F(PlaybackTest, BlockOpenedByThePlaybackIsReleasedWhenItEnds) {
    waveOutSelectTestDevice(TestDevice::Capture);
    const Bytes data = pattern(20000);
    const std::string p = tmp.write("own.wav", pcmFile(kPcm8, data));
    const int64_t held = memOutstanding();
    ASSERT_EQ(wioPlayWave(0, nullptr, p.c_str(), 0), WIOERR_NOERROR);
    EXPECT_GT(memOutstanding(), held);
    while (waveOutOpenDevices() && pump() > 0) {
    }
    EXPECT_EQ(waveOutOpenDevices(), 0);
    EXPECT_EQ(memOutstanding(), held) << "the block and its buffers are gone";
    EXPECT_TRUE(cap().played == data);
}

TEST_F(PlaybackTest, BlockOpenedByThePlaybackGoesWithTheNextClose) {
    waveOutTestReset({.fManual = true});
    const std::string p = tmp.write("own.wav", pcmFile(kPcm8, pattern(20000)));
    const int64_t held = memOutstanding();
    ASSERT_EQ(wioPlayWave(0, nullptr, p.c_str(), 0), WIOERR_NOERROR);
    EXPECT_EQ(waveOutOpenDevices(), 1);
    WaveConvFileClose();
    EXPECT_EQ(waveOutOpenDevices(), 0);
    EXPECT_EQ(memOutstanding(), held);
    EXPECT_EQ(wioPlayWave(0, nullptr, tmp.file("missing.wav").c_str(), 0), WIOERR_FILEERROR);
}

} // namespace
