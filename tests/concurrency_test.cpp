// Several host threads calling the exports at once: conversions of different
// files in both directions, INFO lookups and a playback, each thread seeing
// its own last error, and every result the same as the call made alone.
#include "morvante.h"
#include "platform/mmio.h"
#include "platform/waveout.h"
#include "support/fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using fx::Bytes;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 3;

struct Source {
    std::string pcm, adpcm; // the same sound in both forms
    std::string name, comment;
    int16_t bits;         // what CONVERT2PCM is asked for
    Bytes toAdpcm, toPcm; // each conversion done alone
};

// Each thread's view of the library after a step: the error it sees must be
// its own, whatever the other threads just did.
struct Outcome {
    std::string what;
    int32_t result;
    int32_t lastError;
    std::string errorText;
    Bytes written;
    std::string text;
};

// The trace as the sink received it: every prefix must be followed by its
// own line, whichever threads trace at once.
std::mutex gTraceMutex;
std::vector<std::string> gTrace;

void recordTrace(void *, const char *text) {
    std::lock_guard lock(gTraceMutex);
    gTrace.push_back(text);
}

std::atomic<uint64_t> gProgressCalls{0};
std::atomic<bool> gProgressWrong{false};

void countProgress(void *user, uint32_t done, uint32_t total) {
    if (user != &gProgressCalls || done > total) gProgressWrong = true;
    ++gProgressCalls;
}

class SeveralThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        previousDevice_ = waveOutSelectedDevice();
        MorvanteSetProgressHook(countProgress, &gProgressCalls);
        MorvanteSetDebugSink(recordTrace, nullptr);
        // Different shapes, so that a thread that read another's state would
        // write a different file: mono and stereo, 8 and 16 bits, short jobs
        // done in the caller's thread and long ones spread over the workers.
        const struct {
            uint16_t channels, bits;
            uint32_t rate;
            size_t frames;
        } shapes[kThreads] = {
            {1, 16, 22050, 3001}, {2, 16, 44100, 140000}, {1, 8, 11025, 70001},
            {2, 8, 22050, 5000},  {1, 16, 44100, 120000}, {2, 16, 11025, 777},
            {1, 8, 44100, 64000}, {2, 8, 11025, 40000},
        };
        for (int i = 0; i < kThreads; ++i) {
            const auto &s = shapes[i];
            Source src;
            src.name = "Name " + std::to_string(i);
            src.comment =
                "Comment of file " + std::to_string(i) + std::string(size_t(40 + i * 13), 'c');
            src.bits = i % 2 ? 8 : 16;
            src.pcm = tmp.write(
                "in" + std::to_string(i) + ".wav",
                fx::wave(
                    {fx::chunk("fmt ", fx::fmtPcm(s.channels, s.rate, s.bits)),
                     // An item of no known name: every open asks
                     // about it, and the answer is Yes.
                     fx::infoList({{"INAM", src.name}, {"IXYZ", "unknown"}, {"ICMT", src.comment}}),
                     fx::chunk("data",
                               fx::signal(s.frames, s.channels, s.bits, uint32_t(i + 1)))}));
            src.adpcm = tmp.file("in" + std::to_string(i) + ".adpcm.wav");
            ASSERT_EQ(CONVERT2ADPCM(0, src.pcm.c_str(), src.adpcm.c_str()), MORVANTE_ERR_NONE);
            src.toAdpcm = fx::readFile(src.adpcm);
            const std::string back = tmp.file("alone" + std::to_string(i) + ".wav");
            ASSERT_EQ(CONVERT2PCM(0, src.adpcm.c_str(), back.c_str(), src.bits), MORVANTE_ERR_NONE);
            src.toPcm = fx::readFile(back);
            sources.push_back(std::move(src));
        }
    }
    void TearDown() override {
        MorvanteSetProgressHook(nullptr, nullptr);
        MorvanteSetDebugSink(nullptr, nullptr);
        waveOutSelectDevice(previousDevice_);
    }

    // One round of one thread: both conversions of one file, its INFO fields
    // by both lookups, and a call that fails, each followed by what this
    // thread then sees as the last error.
    std::vector<Outcome> work(int thread, int round) {
        std::vector<Outcome> out;
        const Source &s = sources[size_t((thread + round) % kThreads)];
        const std::string tag = std::to_string(thread) + "-" + std::to_string(round);
        auto seen = [&](std::string what, int32_t result, Bytes written = {},
                        std::string text = {}) {
            out.push_back({std::move(what), result, MorvanteGetLastError(), MorvanteGetErrorText(),
                           std::move(written), std::move(text)});
        };

        const std::string a = tmp.file("a" + tag + ".wav");
        const int32_t ra = CONVERT2ADPCM(MORVANTE_HWND(thread), s.pcm.c_str(), a.c_str());
        seen("to ADPCM", ra, fx::readFile(a));

        char text[512];
        std::memset(text, '#', sizeof text);
        const int32_t rn = GETINFOTEXT(s.adpcm.c_str(), text, MORVANTE_INFO_INAM);
        seen("INAM", rn, {}, text);

        const std::string p = tmp.file("p" + tag + ".wav");
        const int32_t rp = CONVERT2PCM(MORVANTE_HWND(thread), s.adpcm.c_str(), p.c_str(), s.bits);
        seen("to PCM", rp, fx::readFile(p));

        std::memset(text, '#', sizeof text);
        const int32_t rc = GETINFOTEXTN(s.pcm.c_str(), text, sizeof text, MORVANTE_INFO_ICMT);
        seen("ICMT", rc, {}, text);

        // A source that is not there: this thread, and only this one, now
        // has error 1, until its next conversion sets another.
        const int32_t rm = CONVERT2PCM(0, tmp.file("missing" + tag).c_str(), p.c_str(), 16);
        seen("missing", rm);
        return out;
    }

    void check(const std::vector<Outcome> &got, int thread, int round) {
        const Source &s = sources[size_t((thread + round) % kThreads)];
        const std::string where =
            "thread " + std::to_string(thread) + " round " + std::to_string(round);
        ASSERT_EQ(got.size(), 5u) << where;
        const char *done = "Conversion completed successfully!";
        EXPECT_EQ(got[0].result, 0) << where;
        EXPECT_EQ(got[0].lastError, 0) << where;
        EXPECT_EQ(got[0].errorText, done) << where;
        EXPECT_TRUE(got[0].written == s.toAdpcm)
            << where << ": ADPCM differs from the job done alone";
        EXPECT_EQ(got[1].result, 0) << where;
        EXPECT_EQ(got[1].text, s.name) << where;
        EXPECT_EQ(got[1].lastError, 0) << where;
        EXPECT_EQ(got[2].result, 0) << where;
        EXPECT_EQ(got[2].lastError, 0) << where;
        EXPECT_EQ(got[2].errorText, done) << where;
        EXPECT_TRUE(got[2].written == s.toPcm) << where << ": PCM differs from the job done alone";
        EXPECT_EQ(got[3].result, int32_t(s.comment.size())) << where;
        EXPECT_EQ(got[3].text, s.comment) << where;
        EXPECT_EQ(got[4].result, 1) << where;
        EXPECT_EQ(got[4].lastError, 1) << where;
        EXPECT_EQ(got[4].errorText, "wioFileOpen failed") << where;
    }

    fx::TempDir tmp;
    std::vector<Source> sources;

  private:
    WaveOutDevice previousDevice_ = WaveOutDevice::Sound;
};

TEST_F(SeveralThreads, ConversionsAndLookupsOfDifferentFilesGiveWhatEachGivesAlone) {
    gProgressCalls = 0;
    gProgressWrong = false;
    gTrace.clear();
    std::vector<std::vector<Outcome>> results(size_t(kThreads * kRounds));
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r)
                results[size_t(t * kRounds + r)] = work(t, r);
        });
    }
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        for (int r = 0; r < kRounds; ++r)
            check(results[size_t(t * kRounds + r)], t, r);
    EXPECT_GT(gProgressCalls.load(), 0u);
    EXPECT_FALSE(gProgressWrong.load());
    // Each thread's questions about the unknown item, among the other
    // trace lines, each whole behind its own prefix.
    ASSERT_EQ(gTrace.size() % 2, 0u);
    size_t questions = 0;
    for (size_t i = 0; i < gTrace.size(); i += 2) {
        EXPECT_EQ(gTrace[i], "MORVANTE: ");
        const std::string &line = gTrace[i + 1];
        EXPECT_TRUE(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) << line;
        if (line.rfind("[riffParseINFO]", 0) == 0) {
            EXPECT_EQ(line, "[riffParseINFO] This wave file contains an unknown item in the INFO "
                            "chunk: 'IXYZ'.  Open anyway? -> Yes\r\n\r\n");
            ++questions;
        }
    }
    // Every open of a PCM source asks once (the converted files carry only
    // the items known by name): two per round of a thread.
    EXPECT_EQ(questions, size_t(kThreads * kRounds * 2));
    // The host's own thread kept its state through all of it.
    EXPECT_EQ(MorvanteGetLastError(), MORVANTE_ERR_NONE);
    EXPECT_STREQ(MorvanteGetErrorText(), "Conversion completed successfully!");
}

TEST_F(SeveralThreads, PlaybackOnItsThreadWhileOthersConvert) {
    ASSERT_EQ(MorvanteSetOutputDevice(MORVANTE_DEVICE_NULL), 0);
    std::vector<std::vector<Outcome>> results(size_t(kThreads - 1));
    std::vector<int32_t> played;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        start.arrive_and_wait();
        // Without a message box hook nobody pumps the messages under the
        // boxes, so each playback starts, queues its buffers and is stopped
        // again by the close: short, but through every part of playback.
        for (int r = 0; r < 4; ++r) {
            played.push_back(PLAYFROMDISK(1, sources[size_t(r)].pcm.c_str(), 0));
            played.push_back(PLAYFROMDISK(1, sources[size_t(r)].adpcm.c_str(), 0));
        }
    });
    for (int t = 1; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            results[size_t(t - 1)] = work(t, 0);
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(played, std::vector<int32_t>(8, 0));
    for (int t = 1; t < kThreads; ++t)
        check(results[size_t(t - 1)], t, 0);
    EXPECT_EQ(waveOutOpenDevices(), 0);
}

TEST_F(SeveralThreads, TwoPlaybacksAtOnceNeitherCrashesNorRaces) {
    // One playback at a time per device is the device's rule: a second one
    // that finds it in use is told so (20); both must end cleanly.
    ASSERT_EQ(MorvanteSetOutputDevice(MORVANTE_DEVICE_NULL), 0);
    std::vector<int32_t> played[2];
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int r = 0; r < 4; ++r)
                played[t].push_back(
                    PLAYFROMDISK(MORVANTE_HWND(t), sources[size_t(t + 2 * r)].pcm.c_str(), 0));
        });
    }
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < 2; ++t)
        for (int32_t r : played[t])
            EXPECT_TRUE(r == 0 || r == MORVANTE_ERR_DEVICEINUSE) << r;
    EXPECT_EQ(waveOutOpenDevices(), 0);
}

// A conversion holds two handles at once (its source and its destination):
// a host with dozens of threads converting needs far more than 64.
TEST(HandleTable, HoldsTheHandlesOfManyJobsAtOnce) {
    constexpr int kJobs = 48;
    fx::TempDir tmp;
    const std::string src = tmp.write("src.wav", fx::zeros(64));
    std::vector<HMMIO> held(2 * kJobs, 0);
    std::latch opened(kJobs), closing(kJobs + 1);
    std::vector<std::thread> threads;
    for (int j = 0; j < kJobs; ++j) {
        threads.emplace_back([&, j] {
            held[size_t(2 * j)] = mmioOpen(src.c_str(), nullptr, MMIO_READ | MMIO_ALLOCBUF);
            const std::string dst = tmp.file("dst" + std::to_string(j));
            held[size_t(2 * j + 1)] =
                mmioOpen(dst.c_str(), nullptr, MMIO_CREATE | MMIO_WRITE | MMIO_ALLOCBUF);
            opened.count_down();
            closing.arrive_and_wait(); // all are open at the same time
            for (int k = 0; k < 2; ++k)
                if (held[size_t(2 * j + k)]) mmioClose(held[size_t(2 * j + k)], 0);
        });
    }
    opened.wait();
    const std::set<HMMIO> distinct(held.begin(), held.end());
    closing.arrive_and_wait();
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(distinct.count(0), 0u) << "an open found no free handle";
    EXPECT_EQ(distinct.size(), held.size());
}

TEST(HandleTable, OfTwoClosesOfOneHandleOneWins) {
    fx::TempDir tmp;
    const std::string src = tmp.write("src.wav", fx::zeros(64));
    for (int round = 0; round < 20; ++round) {
        const HMMIO h = mmioOpen(src.c_str(), nullptr, MMIO_READ | MMIO_ALLOCBUF);
        ASSERT_NE(h, 0);
        uint16_t results[2] = {1, 1};
        std::latch start(2);
        std::thread a([&] {
            start.arrive_and_wait();
            results[0] = mmioClose(h, 0);
        });
        std::thread b([&] {
            start.arrive_and_wait();
            results[1] = mmioClose(h, 0);
        });
        a.join();
        b.join();
        const std::multiset<uint16_t> got(results, results + 2);
        EXPECT_EQ(got, (std::multiset<uint16_t>{0, MMIOERR_INVALIDHANDLE}));
    }
}

} // namespace
