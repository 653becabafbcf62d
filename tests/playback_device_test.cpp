/*
 * Tests the wave output layer beneath the playback: which formats it opens, how a buffer travels
 * through it, and what it answers to wrong calls. A buffer's path is open, prepare, write, wait
 * for its done message, unprepare, close, and the tests check what happens when a step is missing
 * or comes too early. Messages arrive in the queue of the thread that opened the device, where a
 * test takes them out itself or lets them be dispatched. The device and the mapper are selected by
 * global calls, so a test that depends on a particular one sets it first. The last two tests run
 * whole files through the playback on top.
 */
#include "support/playback_fixture.h"

#include "mapper/adpcmmap.h"
#include "morvante.h"

#include <cstring>

using fx::Bytes;

namespace {

waveformat_extended_tag format(const Bytes &fmt) {
    waveformat_extended_tag f{};
    // Copies no more than either side holds: a shorter format leaves the remaining fields zero, a
    // longer one is cut.
    std::memcpy(&f, fmt.data(), std::min(fmt.size(), sizeof f));
    return f;
}

struct MapCase {
    const char *name;
    Bytes fmt;
    // Expected from the query and from the real open alike; 0 means that the format plays.
    uint16_t result;
};
void PrintTo(const MapCase &c, std::ostream *os) {
    *os << c.name;
}

class Mapper : public PlaybackTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(Mapper, WhichFormatsPlay) {
    const Bytes &fmt = GetParam().fmt;
    Bytes record = fmt;
    // The structure's basic part is 18 bytes with its extra-size field, which a 16-byte PCM format
    // lacks. Padding with zeros keeps a read of that field inside the buffer and makes it 0.
    record.resize(std::max<size_t>(record.size(), 18));
    const auto *wfx = reinterpret_cast<const waveformat_extended_tag *>(record.data());
    // A query opens nothing, so it needs no place for a handle. The real open below must agree
    // with it.
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, wfx, 0, 0, WAVE_FORMAT_QUERY), GetParam().result);
    HWAVEOUT hwo = 0;
    EXPECT_EQ(waveOutOpen(&hwo, WAVE_MAPPER, wfx, 0, 0, CALLBACK_WINDOW), GetParam().result);
    // The handle stays 0 when the format was refused, and then there is nothing to close.
    if (hwo) {
        EXPECT_EQ(waveOutClose(hwo), 0);
    }
}

Bytes adpcmWithCoef(int16_t first) {
    Bytes f = fx::fmtAdpcm(1, 22050, 512, 1012);
    // The first coefficient follows 18 bytes of basic format, the frames per block (2) and the
    // number of pairs (2). The standard value is 256, so 255 makes a table that differs by the
    // least possible.
    std::memcpy(f.data() + 22, &first, 2);
    return f;
}

// PcmWrongBlockAlign claims 2 bytes for a frame that takes 2 channels x 2 bytes = 4.
// Pcm16MonoOddRate shows that a rate need not be one of the usual ones; only zero is refused.
INSTANTIATE_TEST_SUITE_P(
    Formats, Mapper,
    ::testing::Values(MapCase{"Pcm8Mono", fx::fmtPcm(1, 11025, 8), 0},
                      MapCase{"Pcm16Stereo", fx::fmtPcm(2, 44100, 16), 0},
                      MapCase{"Pcm16MonoOddRate", fx::fmtPcm(1, 12345, 16), 0},
                      MapCase{"Pcm24", fx::fmtPcm(1, 44100, 24), WAVERR_BADFORMAT},
                      MapCase{"PcmThreeChannels", fx::fmtPcm(3, 44100, 16), WAVERR_BADFORMAT},
                      MapCase{"PcmWrongBlockAlign", fx::fmtRaw(1, 2, 22050, 88200, 2, 16),
                              WAVERR_BADFORMAT},
                      MapCase{"PcmRateZero", fx::fmtPcm(1, 0, 16), WAVERR_BADFORMAT},
                      MapCase{"AdpcmStandard", fx::fmtAdpcm(2, 44100, 2048, 2036), 0},
                      MapCase{"AdpcmOtherCoefficients", adpcmWithCoef(255), WAVERR_BADFORMAT},
                      MapCase{"ALaw", fx::fmtRaw(6, 1, 8000, 8000, 1, 8, 0), WAVERR_BADFORMAT}),
    [](const auto &info) { return std::string(info.param.name); });

// The output device knows no codec: ADPCM plays only through the mapper the
// library installs, and with none installed it is refused like any format
// that does not play.
TEST_F(PlaybackTest, AdpcmPlaysThroughTheInstalledMapperOnly) {
    const Bytes fmt = fx::fmtAdpcm(1, 22050, 512, 1012);
    const auto *wfx = reinterpret_cast<const waveformat_extended_tag *>(fmt.data());
    // The same query is made with and without the mapper, so nothing else can account for the
    // different answers.
    waveOutSetMapper(nullptr);
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, wfx, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
    waveOutSetMapper(&gAdpcmMapper);
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, wfx, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    // A device opened by its id takes PCM only, mapper or not.
    EXPECT_EQ(waveOutOpen(nullptr, 0, wfx, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
}

// The header points into this object's own data, and its address is what a done message carries.
// So a Buffer must stay where it is, uncopied, until it has come back.
struct Buffer {
    wavehdr_tag hdr{};
    Bytes data;
    // Seeded with the length, so buffers of different lengths hold different patterns and can be
    // told apart in what played.
    explicit Buffer(size_t n) : data(pattern(n, uint32_t(n))) {
        hdr.lpData = reinterpret_cast<char *>(data.data());
        hdr.dwBufferLength = uint32_t(n);
    }
};

class Device : public PlaybackTest {
  protected:
    HWAVEOUT hwo = 0;
    std::vector<MSG> done;
    void openPcm8() {
        const auto f = format(fx::fmtPcm(1, 11025, 8));
        // 99 is the window that the notifications are addressed to; it comes back as each
        // message's hwnd.
        ASSERT_EQ(waveOutOpen(&hwo, WAVE_MAPPER, &f, 99, 0, CALLBACK_WINDOW), 0);
    }
    void collect() {
        MSG msg;
        while (PeekMessage(&msg, PM_REMOVE))
            done.push_back(msg);
    }
};

TEST_F(Device, EveryWrittenBufferComesBackOnceAlsoAfterAReset) {
    // In manual mode written buffers stay queued, which the two refusals below depend on.
    waveOutTestReset({.fManual = true});
    openPcm8();
    Buffer a(100), b(200), c(300);
    for (Buffer *x : {&a, &b, &c}) {
        ASSERT_EQ(waveOutPrepareHeader(hwo, &x->hdr, sizeof x->hdr), 0);
        ASSERT_EQ(waveOutWrite(hwo, &x->hdr, sizeof x->hdr), 0);
        EXPECT_EQ(x->hdr.dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
    }
    // While buffers are queued neither the header nor the device can be let go, and the refused
    // calls change nothing: the reset still finds all of it in place.
    EXPECT_EQ(waveOutUnprepareHeader(hwo, &a.hdr, sizeof a.hdr), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutClose(hwo), WAVERR_STILLPLAYING);
    waveOutTestComplete(1);
    // The first buffer was completed above; the reset hands back the other two, in the order they
    // were written.
    ASSERT_EQ(waveOutReset(hwo), 0);
    collect();
    ASSERT_EQ(done.size(), 3u);
    Buffer *order[] = {&a, &b, &c};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(done[i].message, MM_WOM_DONE);
        EXPECT_EQ(done[i].hwnd, 99);
        EXPECT_EQ(done[i].wParam, hwo);
        EXPECT_EQ(done[i].lParam, LPARAM(&order[i]->hdr));
        // The queue flag has given way to the done flag, while the prepared flag remains until the
        // header is unprepared.
        EXPECT_EQ(order[i]->hdr.dwFlags, WHDR_PREPARED | WHDR_DONE);
    }
    // Only the first 100 of the 600 bytes were heard: a buffer can be done without having been
    // played.
    EXPECT_TRUE(cap().played == a.data) << "the reset stopped the rest";
    for (Buffer *x : {&a, &b, &c})
        EXPECT_EQ(waveOutUnprepareHeader(hwo, &x->hdr, sizeof x->hdr), 0);
    EXPECT_EQ(waveOutClose(hwo), 0);
}

TEST_F(Device, ContractErrors) {
    openPcm8();
    Buffer a(10);
    EXPECT_EQ(waveOutWrite(hwo, &a.hdr, sizeof a.hdr), WAVERR_UNPREPARED);
    EXPECT_EQ(waveOutPrepareHeader(hwo, &a.hdr, 16), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveOutPrepareHeader(0, &a.hdr, sizeof a.hdr), MMSYSERR_INVALHANDLE);
    const auto f = format(fx::fmtPcm(1, 11025, 8));
    HWAVEOUT other = 0;
    EXPECT_EQ(waveOutOpen(&other, 3, &f, 0, 0, CALLBACK_WINDOW), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveOutOpen(&other, WAVE_MAPPER, &f, 0, 0, 0x00030000), MMSYSERR_INVALFLAG);
    EXPECT_EQ(waveInOpen(&other, WAVE_MAPPER, &f, 0, 0, CALLBACK_WINDOW), MMSYSERR_NODRIVER);
    // Starts at 1 so that the 0 found afterwards proves that the failed open cleared it.
    HWAVEOUT in = 1;
    EXPECT_EQ(wioWaveOpen(0, &in, &f, 1), MMSYSERR_NODRIVER) << "there is no recording device";
    EXPECT_EQ(in, 0);
    EXPECT_EQ(wioWaveOpen(0, nullptr, &f, 0), MMSYSERR_ERROR);
    EXPECT_EQ(waveOutClose(hwo), 0);
    // The handle stopped being valid with the first close.
    EXPECT_EQ(waveOutClose(hwo), MMSYSERR_INVALHANDLE);
}

TEST_F(Device, NotificationsOfAClosedDeviceAreWithdrawnAndItsHandleIsNotReused) {
    openPcm8();
    Buffer a(10);
    ASSERT_EQ(waveOutPrepareHeader(hwo, &a.hdr, sizeof a.hdr), 0);
    ASSERT_EQ(waveOutWrite(hwo, &a.hdr, sizeof a.hdr), 0);
    // Without manual mode the buffer completes as soon as it is written, so its message is already
    // waiting. It is deliberately not read.
    EXPECT_EQ(msgPending(), 1u);
    ASSERT_EQ(waveOutUnprepareHeader(hwo, &a.hdr, sizeof a.hdr), 0);
    const HWAVEOUT first = hwo;
    ASSERT_EQ(waveOutClose(hwo), 0);
    // A message left behind would carry the address of a header whose owner may have freed it by
    // then.
    EXPECT_EQ(msgPending(), 0u);
    openPcm8();
    // With a fresh number for each open, a late use of the old handle cannot hit the new device.
    EXPECT_NE(hwo, first);
    EXPECT_EQ(waveOutClose(hwo), 0);
}

TEST_F(Device, NullDeviceHandsBackFromItsOwnThreadToTheOpenersQueue) {
    waveOutSelectDevice(WaveOutDevice::Null);
    openPcm8();
    Buffer shortOne(110), longOne(11025 * 30); // 10 ms, then 30 s
    for (Buffer *x : {&shortOne, &longOne}) {
        ASSERT_EQ(waveOutPrepareHeader(hwo, &x->hdr, sizeof x->hdr), 0);
        ASSERT_EQ(waveOutWrite(hwo, &x->hdr, sizeof x->hdr), 0);
    }
    MSG msg;
    // The wait has a limit, so a lost notification fails the test instead of hanging it.
    ASSERT_EQ(MsgWaitMessage(&msg, 20000), 1);
    EXPECT_EQ(msg.lParam, LPARAM(&shortOne.hdr));
    uint32_t pos = 0;
    ASSERT_EQ(waveOutGetPosition(hwo, &pos), 0);
    EXPECT_GE(pos, 110u) << "the first buffer has been played in full";
    // The position is below the total of both buffers, so the long one was still playing when it
    // was read.
    EXPECT_LT(pos, 110u + 11025 * 30);
    // The 30 s buffer comes back at once on a reset.
    ASSERT_EQ(waveOutReset(hwo), 0);
    ASSERT_EQ(MsgWaitMessage(&msg, 20000), 1);
    EXPECT_EQ(msg.lParam, LPARAM(&longOne.hdr));
    for (Buffer *x : {&shortOne, &longOne})
        EXPECT_EQ(waveOutUnprepareHeader(hwo, &x->hdr, sizeof x->hdr), 0);
    EXPECT_EQ(waveOutClose(hwo), 0);
}

TEST_F(Device, NullDevicePlaysAWholeFileThroughThePlayback) {
    waveOutSelectDevice(WaveOutDevice::Null);
    // 100 ms of sound, played in real time.
    ASSERT_EQ(open(fx::wave(
                  {fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)), fx::chunk("data", pattern(800))})),
              0);
    ASSERT_EQ(play(), 0);
    MSG msg;
    // Dispatching is what lets the playback refill and finish; the loop also ends if no message
    // comes in time.
    while (wioIsPlaying(pb) && MsgWaitMessage(&msg, 20000) == 1)
        DispatchMessage(&msg);
    EXPECT_EQ(wioIsPlaying(pb), 0);
}

TEST_F(Device, HostDispatchCall) {
    waveOutSelectTestDevice(TestDevice::Capture);
    // 4410 bytes are 400 ms at 11025 Hz, one buffer, so the file makes exactly 12. The capture
    // device needs no waiting, so a single dispatch call carries the playback to its end.
    ASSERT_EQ(open(fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 8)),
                             fx::chunk("data", pattern(4410 * 12))})),
              0);
    ASSERT_EQ(play(), 0);
    int32_t code = 0;
    EXPECT_EQ(MorvanteDispatchMessages(&code), 12) << "ten, then the two refills";
    EXPECT_EQ(wioIsPlaying(pb), 0);
    EXPECT_EQ(MorvanteDispatchMessages(&code), 0);
    MorvantePostQuitMessage(42);
    // A quit message is told apart from a count of messages by its own return value, and its code
    // comes out through the pointer. The pointer may be null, as the next dispatch shows.
    EXPECT_EQ(MorvanteDispatchMessages(&code), MORVANTE_QUIT);
    EXPECT_EQ(code, 42);
    EXPECT_EQ(MorvanteDispatchMessages(nullptr), 0) << "the quit message was taken";
    EXPECT_EQ(MorvanteSetOutputDevice(MORVANTE_DEVICE_NULL), 0);
    EXPECT_EQ(waveOutSelectedDevice(), WaveOutDevice::Null);
    // An unknown device number is refused and the earlier selection stays.
    EXPECT_EQ(MorvanteSetOutputDevice(9), -1);
    EXPECT_EQ(waveOutSelectedDevice(), WaveOutDevice::Null);
    EXPECT_EQ(MorvanteSetOutputDevice(MORVANTE_DEVICE_SOUND), 0);
}

} // namespace
