// A playback start with each of its allocations made to fail in turn.
#include "support/playback_fixture.h"

#include "interface/state.h"
#include "morvante.h"

#include <set>

namespace {

using PlaybackFaults = PlaybackTest;

// Fails allocation n of the call for n = 1, 2 and so on, until a run makes fewer than n
// allocations and so meets no fault. If a start made 30, run 31 would be the one to end the loop.
TEST_F(PlaybackFaults, EveryAllocationOfAStartFailsInTurn) {
    waveOutSelectTestDevice(TestDevice::Capture);
    const std::string pcm = tmp.write(
        "pcm.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 8)),
                             fx::infoList({{"INAM", "n"}}), fx::chunk("data", pattern(60000))}));
    const std::string adpcm =
        tmp.write("adpcm.wav",
                  fx::wave({fx::chunk("fmt ", fx::fmtAdpcm(1, 11025, 256, 500)),
                            fx::chunk("fact", fx::le32(5000)), fx::chunk("data", pattern(2560))}));
    for (const std::string &path : {pcm, adpcm}) {
        std::set<int32_t> seen;
        for (uint32_t n = 1;; ++n) {
            // Success keeps the number already held, so without this a 22 from one round would
            // still show in the fault-free one.
            SetError(MVERR_NONE, nullptr);
            memResetCount();
            memFailNth(n);
            const int32_t r = PLAYFROMDISK(0, path.c_str(), 0);
            // Read before the reset clears it, and before pump() so that it covers just the call.
            const uint32_t made = memAllocCount();
            memResetCount();
            pump();
            // A failed open shows as 22, like any other failure to play.
            EXPECT_TRUE(r == 0 || r == MVERR_PLAYFAILED)
                << path << ": allocation " << n << " gave " << r;
            EXPECT_EQ(waveOutOpenDevices(), 0) << "allocation " << n;
            seen.insert(r);
            if (made < n) {
                EXPECT_EQ(r, 0) << "the run without a fault";
                break;
            }
            ASSERT_LT(n, 400u);
        }
        // Without this, a loop whose first run met no fault would pass.
        EXPECT_TRUE(seen.count(MVERR_PLAYFAILED)) << path;
    }
}

} // namespace
