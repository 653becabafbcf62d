#include "support/fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>

using fx::Bytes;

namespace {

const std::string kCli = MORVANTE_CLI_PATH;

class PlayCommand : public ::testing::Test {
  protected:
    fx::TempDir tmp;
    std::string wav(uint32_t rate, size_t bytes) {
        return tmp.write("p.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, rate, 8)),
                                            fx::chunk("data", Bytes(bytes, 0x80))}));
    }
};

TEST_F(PlayCommand, PlaysToTheEndAndShowsTheTime) {
    // 300 ms on the silent real-time device.
    const auto r = fx::run(fx::shq(kCli) + " play --device null " + fx::shq(wav(8000, 2400)));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "0:00.3 / 0:00.3\n");
}

TEST_F(PlayCommand, InterruptStopsAtOnce) {
    // 60 s of sound; SIGINT after one second.
    const auto r = fx::run("timeout --preserve-status -s INT 1 " + fx::shq(kCli) +
                           " play --device null " + fx::shq(wav(8000, 8000 * 60)));
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find(" / 1:00.0 (stopped)"), std::string::npos) << r.err;
}

TEST_F(PlayCommand, Failures) {
    const auto missing = fx::run(fx::shq(kCli) + " play " + fx::shq(tmp.file("none.wav")));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;

    const std::string alaw = tmp.write(
        "a.wav", fx::wave({fx::chunk("fmt ", fx::fmtRaw(6, 1, 8000, 8000, 1, 8, 0)),
                           fx::chunk("fact", fx::le32(10)), fx::chunk("data", Bytes(10, 0))}));
    const auto refused = fx::run(fx::shq(kCli) + " play --device null " + fx::shq(alaw));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("cannot play"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("CCITT A-Law"), std::string::npos) << refused.err;
}

TEST_F(PlayCommand, StepsGoThroughTheExport) {
    const auto r =
        fx::run(fx::shq(kCli) + " play --steps --device null " + fx::shq(wav(8000, 800)));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *step : {"Before wave open", "after wave open", "Before play", "after play",
                             "before close", "after close"})
        EXPECT_NE(r.err.find(step), std::string::npos) << step;
    const auto missing =
        fx::run(fx::shq(kCli) + " play --steps --device null " + fx::shq(tmp.file("none.wav")));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("error 22"), std::string::npos) << missing.err;
}

} // namespace
