// Stopping a running conversion: from the progress hook, from another
// thread, and what a stop leaves behind.
#include "convert/waveconv.h"
#include "interface/state.h"
#include "morvante.h"
#include "support/libtest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

using fx::Bytes;
namespace fs = std::filesystem;

namespace {

constexpr char kStopped[] = "Conversion stopped -- destination file left as it was!";

class ConversionStop : public LibraryTest {
  protected:
    // The hook and the worker count outlive a test. The hook's user pointer leads to a Hook on the
    // stack of a test that has ended, so it is taken out here, before the base class cleans up.
    void TearDown() override {
        WaveConvSetProgress(nullptr, nullptr);
        WaveConvSetWorkers(-1);
        LibraryTest::TearDown();
    }
};

// What the hook does on its first call.
enum class From { TheHook, AnotherThread };

// The conversion gets a plain function pointer, so step is static and finds its Hook again through
// the user pointer.
struct Hook {
    From from;
    int calls = 0;
    static void step(void *user, uint32_t, uint32_t) {
        auto *h = static_cast<Hook *>(user);
        // The first call asks for the stop. Later ones do nothing but still count, so a block
        // converted after the stop shows as calls above 1.
        if (h->calls++ > 0) return;
        if (h->from == From::TheHook) {
            MorvanteRequestStop();
        } else {
            // The join makes sure the stop has been requested before the hook returns. Without it
            // the job could run on for a few more blocks and the count of 1 would depend on
            // timing.
            std::thread t([] { MorvanteRequestStop(); });
            t.join();
        }
    }
};

// Twelve cases: two worker counts, two places to stop from, three kinds of destination.
TEST_F(ConversionStop, StopsTheJobAndLeavesTheDestinationAsItWas) {
    // 150 blocks: one at a time, or all in one run on several cores (the
    // stop then comes after the last block, before the file is moved).
    const std::string in =
        tmp.write("in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 22050, 16)),
                                      fx::chunk("data", fx::signal(1012 * 150, 1, 16))}));
    enum class Dest { Missing, PlainFile, HardLinked };
    for (int workers : {0, 4})
        for (From from : {From::TheHook, From::AnotherThread})
            for (Dest dest : {Dest::Missing, Dest::PlainFile, Dest::HardLinked}) {
                SCOPED_TRACE(testing::Message() << "workers " << workers << ", from " << int(from)
                                                << ", destination " << int(dest));
                const std::string out = tmp.file("out.wav"), other = tmp.file("other.wav");
                // Each case starts without either name. The last case's files would spoil the
                // Missing case, and create_hard_link fails when its new name already exists.
                fs::remove(out);
                fs::remove(other);
                if (dest != Dest::Missing) tmp.write("out.wav", fx::str("precious"));
                // Both names share one file, so the later check through "other" would also notice
                // a write made in place.
                if (dest == Dest::HardLinked) fs::create_hard_link(out, other);
                WaveConvSetWorkers(workers);
                Hook hook{from};
                MorvanteSetProgressHook(Hook::step, &hook);
                // The stop comes back as MORVANTE_ERR_DESTCORRUPT, so the text is checked as well
                // to show that it was a stop.
                EXPECT_EQ(CONVERT2ADPCM(0, in.c_str(), out.c_str()), MORVANTE_ERR_DESTCORRUPT);
                EXPECT_EQ(MorvanteGetLastError(), MORVANTE_ERR_DESTCORRUPT);
                EXPECT_STREQ(MorvanteGetErrorText(), kStopped);
                EXPECT_EQ(hook.calls, 1) << "no block after the stop";
                if (dest == Dest::Missing) {
                    EXPECT_FALSE(fs::exists(out));
                } else {
                    EXPECT_EQ(fx::readFile(out), fx::str("precious"));
                }
                if (dest == Dest::HardLinked) {
                    EXPECT_EQ(fx::readFile(other), fx::str("precious"));
                }
                // The job's temporary file must be gone too.
                EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
            }
}

TEST_F(ConversionStop, AStopCountsOnlyForJobsRunningThen) {
    const std::string in =
        tmp.write("in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 11025, 8)),
                                      fx::chunk("data", fx::signal(5000, 2, 8))}));
    const std::string out = tmp.file("out.wav");
    // No job is running at this point, so the request must not be kept for the next one.
    MorvanteRequestStop();
    EXPECT_EQ(CONVERT2ADPCM(0, in.c_str(), out.c_str()), MORVANTE_ERR_NONE)
        << "a stop before the job";
    Hook hook{From::TheHook};
    MorvanteSetProgressHook(Hook::step, &hook);
    EXPECT_EQ(CONVERT2PCM(0, out.c_str(), tmp.file("pcm.wav").c_str(), 16),
              MORVANTE_ERR_DESTCORRUPT);
    EXPECT_FALSE(fs::exists(tmp.file("pcm.wav")));
    MorvanteSetProgressHook(nullptr, nullptr);
    EXPECT_EQ(CONVERT2PCM(0, out.c_str(), tmp.file("pcm.wav").c_str(), 16), MORVANTE_ERR_NONE)
        << "nor one of an earlier job";
    EXPECT_STREQ(MorvanteGetErrorText(), "Conversion completed successfully!");
}

} // namespace
