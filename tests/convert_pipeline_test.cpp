// The conversion in runs: it writes what one unit per step writes, at the
// edges of its runs and of its batches too, and it runs on as many threads as
// the CPUs it may use or the user's MORVANTE_THREADS say.
#include "codec/adpcm.h"
#include "convert/waveconv.h"
#include "morvante.h"
#include "platform/mmio.h"
#include "support/libtest.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

using fx::Bytes;

namespace {

// Sets an environment variable for a scope; null unsets it.
class EnvVar {
  public:
    EnvVar(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        set(value);
    }
    ~EnvVar() { set(had_ ? old_.c_str() : nullptr); }
    void set(const char *value) {
        if (value)
            setenv(name_, value, 1);
        else
            unsetenv(name_);
    }

  private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

class ConversionRuns : public LibraryTest {
  protected:
    void TearDown() override {
        WaveConvSetWorkers(-1);
        LibraryTest::TearDown();
    }
};

// ADPCM blocks of a test signal, each unit encoded on its own.
Bytes encodeBlocks(uint16_t channels, uint32_t rate, uint16_t align, uint16_t spb, size_t frames) {
    const Bytes pcm = fx::fmtPcm(channels, rate, 16),
                adpcm = fx::fmtAdpcm(channels, rate, align, spb);
    const Bytes data = fx::signal(frames, channels, 16, 7);
    const size_t unit = size_t(spb) * channels * 2;
    Bytes out, dst(align);
    for (size_t at = 0; at < data.size(); at += unit) {
        const uint32_t m = adpcmEncode4Bit(
            reinterpret_cast<const waveformat_extended_tag *>(pcm.data()), data.data() + at,
            reinterpret_cast<const waveformat_extended_tag *>(adpcm.data()), dst.data(),
            uint32_t(std::min(unit, data.size() - at)));
        out.insert(out.end(), dst.begin(), dst.begin() + m);
    }
    return out;
}

Bytes adpcmFile(uint16_t channels, uint32_t rate, uint16_t align, uint16_t spb, uint32_t fact,
                const Bytes &blocks) {
    return fx::wave({fx::chunk("fmt ", fx::fmtAdpcm(channels, rate, align, spb)),
                     fx::chunk("fact", fx::le32(fact)), fx::chunk("data", blocks)});
}

// 16-bit samples as 24-bit ones, their low byte varied.
Bytes widen24(const Bytes &pcm16) {
    Bytes out;
    for (size_t i = 0; i + 1 < pcm16.size(); i += 2)
        out.insert(out.end(), {uint8_t(i * 37), pcm16[i], pcm16[i + 1]});
    return out;
}

struct RunCase {
    std::string name;
    Bytes file;
    bool toPcm;
    int32_t option; // encoding: full last block; decoding: 8-bit output, or 2: cut at fact
    int32_t quality = MORVANTE_QUALITY_COMPAT;
};

// Units per run for a source of cbUnit and an output of cbOut bytes a unit,
// on several threads or (alone) on one.
uint32_t perRun(uint32_t cbUnit, uint32_t cbOut, bool alone = false) {
    return waveConvUnitsPerRun(cbUnit, cbOut, alone ? 1 : 6);
}

std::vector<RunCase> runCases() {
    std::vector<RunCase> v;
    // On the edges of the runs of several threads and of a thread alone.
    for (bool alone : {false, true}) {
        auto name = [&](const char *s) {
            return alone ? s + std::string("Alone") : std::string(s);
        };
        // 16-bit stereo 44100 Hz: 2036-frame units of 8144 bytes, 2048-byte blocks.
        const uint32_t encRun = perRun(8144, 2048, alone);
        v.push_back({name("EncodeTwoWholeRuns"),
                     fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 44100, 16)),
                               fx::chunk("data", fx::signal(size_t(2036) * encRun * 2, 2, 16))}),
                     false, 0});
        // Alone, two runs, so that six threads take runs too.
        const size_t encRuns = alone ? 2 : 1;
        v.push_back({name("EncodeARunAndAPartialUnit"),
                     fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 44100, 16)),
                               fx::chunk("data", fx::signal(2036 * encRun * encRuns + 3, 2, 16))}),
                     false, 0});
        // 8-bit mono 22050 Hz, 1012-byte units, the last padded to a whole block.
        const uint32_t encRun8 = perRun(1012, 512, alone);
        v.push_back({name("EncodeFullLastBlockOnARunEdge"),
                     fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 22050, 8)),
                               fx::chunk("data", fx::signal(size_t(1012) * encRun8 - 5, 1, 8))}),
                     false, 1});
    }

    // Tasks of several whole units, each encoded in one call, for both
    // encoders: the last run holds 67 units, the last of them short, so its
    // last task (one thread: four units a task) is short too and ends on a
    // short unit. Mono blocks go two at a time, stereo ones one by one.
    const uint32_t monoEncRun = perRun(2024, 512);
    const size_t monoEncFrames = size_t(1012) * (monoEncRun + 66) + 500;
    const uint32_t stereoEncRun = perRun(8144, 2048);
    const size_t stereoEncFrames = size_t(2036) * (stereoEncRun + 66) + 900;
    for (int32_t quality : {MORVANTE_QUALITY_COMPAT, MORVANTE_QUALITY_GOOD}) {
        const bool good = quality == MORVANTE_QUALITY_GOOD;
        v.push_back({good ? "EncodeGoodMonoInTasks" : "EncodeMonoInTasks",
                     fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 22050, 16)),
                               fx::chunk("data", fx::signal(monoEncFrames, 1, 16, 3))}),
                     false, 0, quality});
        v.push_back({good ? "EncodeGoodStereoInTasks" : "EncodeStereoInTasks",
                     fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 44100, 16)),
                               fx::chunk("data", fx::signal(stereoEncFrames, 2, 16, 4))}),
                     false, 0, quality});
    }
    // 24-bit samples reduced a task at a time, the last block padded.
    v.push_back({"EncodeReducedInTasksFullLastBlock",
                 fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 22050, 24)),
                           fx::chunk("data", widen24(fx::signal(monoEncFrames, 1, 16, 5)))}),
                 false, 1, MORVANTE_QUALITY_GOOD});

    const uint32_t decRun = perRun(2048, 2036 * 4);
    const size_t decFrames = size_t(2036) * (decRun * 2 + 1) - 700; // a short last block
    const Bytes stereo = encodeBlocks(2, 44100, 2048, 2036, decFrames);
    v.push_back({"DecodeShortLastBlock",
                 adpcmFile(2, 44100, 2048, 2036, uint32_t(decFrames), stereo), true, 0});
    v.push_back(
        {"DecodeTo8Bits", adpcmFile(2, 44100, 2048, 2036, uint32_t(decFrames), stereo), true, 8});
    // Padded blocks whose frame count cuts the output inside the last run.
    v.push_back({"DecodeCutAtFact",
                 adpcmFile(2, 44100, 2048, 2036, uint32_t(decFrames - 3000), stereo), true, 2});
    // A block with no valid pair becomes silence and the job goes on: one as
    // the first of a run, one in the middle of a batch.
    const uint32_t monoRun = perRun(512, 1012 * 2);
    const size_t monoFrames = size_t(1012) * (monoRun + 20);
    Bytes mono = encodeBlocks(1, 22050, 512, 1012, monoFrames);
    mono[size_t(512) * monoRun] = 7;
    mono[size_t(512) * (monoRun + 12)] = 200;
    mono[size_t(512) * 5] = 9;
    v.push_back({"DecodeBadPairsInsideRuns",
                 adpcmFile(1, 22050, 512, 1012, uint32_t(monoFrames), mono), true, 0});
    // A data chunk that claims more than the file holds, which ends on a run's
    // last unit.
    for (bool alone : {false, true}) {
        const Bytes held(mono.begin(), mono.begin() + long(512) * perRun(512, 1012 * 2, alone));
        const Bytes body = fx::cat({fx::chunk("fmt ", fx::fmtAdpcm(1, 22050, 512, 1012)),
                                    fx::chunk("fact", fx::le32(uint32_t(monoFrames))),
                                    fx::str("data"), fx::le32(uint32_t(mono.size())), held});
        v.push_back({alone ? "DecodeCutOffOnARunEdgeAlone" : "DecodeCutOffOnARunEdge",
                     fx::riff("WAVE", body, uint32_t(4 + body.size() - held.size() + mono.size())),
                     true, 0});
    }
    return v;
}

// Converts through the job itself, which tells the threads it ran on; 0
// when it fails.
unsigned jobThreads(const std::string &in, const std::string &out, bool fDecode) {
    WaveFileRef source;
    if (waveFileOpen(in.c_str(), WIO_OPEN_PLAIN_NOFACT, &source) != WIOERR_NOERROR) return 0;
    const tWAVECONVIN job{source.get(), out.c_str(), 16, WaveConvStopGeneration(),
                          nullptr,      nullptr,     {}, !fDecode};
    tWAVECONVRESULT r{};
    return WaveConvFile(&job, &r) ? r.nThreads : 0;
}

int32_t convert(const RunCase &c, const std::string &in, const std::string &out) {
    if (c.toPcm) {
        MorvanteDecodeOptions o{};
        o.cbStruct = sizeof o;
        o.dwOutputBits = c.option == 8 ? 8 : 16;
        o.fCutAtFact = c.option == 2;
        return MorvanteDecodeFile(in.c_str(), out.c_str(), &o);
    }
    MorvanteEncodeOptions o{};
    o.cbStruct = sizeof o;
    o.fFullLastBlock = c.option;
    o.iQuality = c.quality;
    return MorvanteEncodeFile(in.c_str(), out.c_str(), &o);
}

TEST_F(ConversionRuns, WriteTheBytesOfOneUnitPerStep) {
    // One unit per step; runs on the caller's thread alone; runs on six.
    enum class Way { OneUnitPerStep, RunsOnOneThread, RunsOnSix };
    for (const RunCase &c : runCases()) {
        SCOPED_TRACE(c.name);
        const std::string in = tmp.write("in.wav", c.file);
        Bytes outputs[3];
        for (Way way : {Way::OneUnitPerStep, Way::RunsOnOneThread, Way::RunsOnSix}) {
            EnvVar env("MORVANTE_THREADS", way == Way::RunsOnOneThread ? "1" : nullptr);
            WaveConvSetWorkers(way == Way::OneUnitPerStep ? 0 : way == Way::RunsOnSix ? 5 : -1);
            const std::string out = tmp.file("out.wav");
            ASSERT_EQ(convert(c, in, out), MORVANTE_ERR_NONE) << int(way);
            EXPECT_EQ(jobThreads(in, tmp.file("threads.wav"), c.toPcm),
                      way == Way::RunsOnSix ? 6u : 1u);
            outputs[int(way)] = fx::readFile(out);
        }
        EXPECT_GT(outputs[0].size(), size_t(WAVECONV_ALONE_RUN_BYTES) / 4);
        EXPECT_TRUE(outputs[0] == outputs[1]) << "on one thread";
        EXPECT_TRUE(outputs[0] == outputs[2]) << "on six threads";
    }
}

// A stop asked for, or a read or write that fails, after the first run: the
// runs still being converted are given up, and the destination stays as it
// was, without a temporary file left behind.
TEST_F(ConversionRuns, AStopOrAFaultBetweenRunsLeavesTheDestination) {
    // Four runs of 16-bit stereo 44100 Hz.
    const uint32_t run = perRun(8144, 2048);
    const std::string in = tmp.write(
        "in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 44100, 16)),
                            fx::chunk("data", fx::signal(size_t(2036) * run * 4, 2, 16))}));
    const std::string out = tmp.write("out.wav", fx::str("precious"));
    enum class Ending { RequestStop, StopFlag, ReadFault, WriteFault };
    struct Hook {
        Ending ending;
        volatile int32_t flag = 0;
        int calls = 0;
    };
    for (int workers : {-1, 5})
        for (Ending ending :
             {Ending::RequestStop, Ending::StopFlag, Ending::ReadFault, Ending::WriteFault}) {
            SCOPED_TRACE(testing::Message() << "workers " << workers << ", ending " << int(ending));
            EnvVar env("MORVANTE_THREADS", workers < 0 ? "1" : nullptr);
            WaveConvSetWorkers(workers);
            Hook hook{ending};
            MorvanteEncodeOptions o{};
            o.cbStruct = sizeof o;
            o.pStop = &hook.flag;
            o.pProgressUser = &hook;
            o.pfnProgress = [](void *user, uint32_t, uint32_t) {
                auto *h = static_cast<Hook *>(user);
                if (h->calls++ > 0) return;
                if (h->ending == Ending::RequestStop) MorvanteRequestStop();
                if (h->ending == Ending::StopFlag) h->flag = 1;
                if (h->ending == Ending::ReadFault) mmioFailReadsAfter(0);
                if (h->ending == Ending::WriteFault) mmioFailWritesAfter(0);
            };
            EXPECT_EQ(MorvanteEncodeFile(in.c_str(), out.c_str(), &o), MORVANTE_ERR_DESTCORRUPT);
            mmioFailReadsAfter(-1);
            mmioFailWritesAfter(-1);
            EXPECT_EQ(hook.calls, 1) << "no run written after the first";
            EXPECT_EQ(fx::readFile(out), fx::str("precious"));
            EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
        }
}

// The threads a long job runs on, asked of a thread whose CPUs are given.
unsigned threadsOfAJob(const std::string &in, const std::string &out, const cpu_set_t *cpus,
                       bool fDecode = false) {
    unsigned n = 0;
    std::thread t([&] {
        if (cpus && sched_setaffinity(0, sizeof *cpus, cpus) != 0) return;
        n = jobThreads(in, out, fDecode);
    });
    t.join();
    return n;
}

// The threads of this process, as the system counts them.
size_t processThreads() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Long jobs one after another, and side by side, share the process's one
// pool: once it has grown to what a job asks, no job starts a thread.
TEST_F(ConversionRuns, JobsShareOnePoolAndStartNoThreadsOfTheirOwn) {
    const std::string in =
        tmp.write("in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 44100, 16)),
                                      fx::chunk("data", fx::signal(2036 * 200, 2, 16))}));
    WaveConvSetWorkers(5);
    ASSERT_EQ(jobThreads(in, tmp.file("first.wav"), false), 6u);
    const size_t threads = processThreads();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(jobThreads(in, tmp.file("again.wav"), false), 6u);
    std::vector<std::thread> side;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i)
        side.emplace_back([&, i] {
            ok += jobThreads(in, tmp.file("side" + std::to_string(i) + ".wav"), false) == 6u;
        });
    for (auto &t : side)
        t.join();
    EXPECT_EQ(ok, 3);
    // A joined thread may still be listed for a moment after it has ended.
    for (int i = 0; i < 200 && processThreads() > threads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(processThreads(), threads);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fx::readFile(tmp.file("side" + std::to_string(i) + ".wav")),
                  fx::readFile(tmp.file("first.wav")));
}

TEST_F(ConversionRuns, ThreadsFollowTheCpusAllowedAndTheEnvironment) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    const unsigned allowed = std::min(unsigned(CPU_COUNT(&all)), 16u);
    // 100 blocks: long enough for runs.
    const std::string in =
        tmp.write("in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 8)),
                                      fx::chunk("data", fx::signal(500 * 100, 1, 8))}));
    const std::string out = tmp.file("out.wav");
    struct Case {
        const char *env;   // MORVANTE_THREADS; null: unset
        unsigned fromUser; // the count it gives; 0: the CPUs decide
    };
    const Case cases[] = {{nullptr, 0}, {"3", 3},    {"1", 1},   {"0", 0},
                          {"-2", 0},    {"3x", 0},   {" 3", 0},  {"", 0},
                          {"+4", 0},    {"100", 64}, {"64", 64}, {"99999999999999999999", 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        EnvVar env("MORVANTE_THREADS", c.env);
        EXPECT_EQ(threadsOfAJob(in, out, nullptr), c.fromUser ? c.fromUser : allowed);
        EXPECT_EQ(threadsOfAJob(in, out, &one), c.fromUser ? c.fromUser : 1u) << "on one CPU";
    }
    // Decoding waits on its writes: by default it takes at most four.
    const std::string adpcm = tmp.file("adpcm.wav");
    ASSERT_EQ(MorvanteEncodeFile(in.c_str(), adpcm.c_str(), nullptr), MORVANTE_ERR_NONE);
    {
        EnvVar unset("MORVANTE_THREADS", nullptr);
        EXPECT_EQ(threadsOfAJob(adpcm, out, nullptr, true), std::min(allowed, 4u));
        EXPECT_EQ(threadsOfAJob(adpcm, out, &one, true), 1u);
        unset.set("6");
        EXPECT_EQ(threadsOfAJob(adpcm, out, nullptr, true), 6u);
    }
    // The tests' own setting goes before both.
    EnvVar env("MORVANTE_THREADS", "3");
    WaveConvSetWorkers(1);
    EXPECT_EQ(threadsOfAJob(in, out, nullptr), 2u);
    WaveConvSetWorkers(0);
    EXPECT_EQ(threadsOfAJob(in, out, nullptr), 1u);
}

} // namespace
