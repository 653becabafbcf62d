/*
 * Writes small RIFF files to disk and has riffWalkForm walk each one as a WAVE form. A callback
 * records the id of each chunk it is handed, and the test compares that list and the return code
 * with the ones in the case table.
 */
#include "platform/mmio.h"
#include "riff/riffsup.h"
#include "riff/riffwalk.h"
#include "support/libtest.h"

#include <string>
#include <vector>

using fx::Bytes;

namespace {

struct WalkCase {
    const char *name;
    Bytes file;
    int32_t result;
    std::vector<std::string> seen; // the chunks told of, in order
};
void PrintTo(const WalkCase &c, std::ostream *os) {
    *os << c.name;
}

class RiffWalk : public LibraryTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(RiffWalk, TellsOfEachChunkOfTheForm) {
    const WalkCase &c = GetParam();
    const std::string path = tmp.write("t.wav", c.file);
    MmioHandle file(mmioOpen(path.c_str(), nullptr, MMIO_READ | MMIO_ALLOCBUF));
    ASSERT_NE(file.h, 0);
    std::vector<std::string> seen;
    const int32_t r =
        riffWalkForm(file.h, mmioFOURCC('W', 'A', 'V', 'E'), [&](HMMIO, const MMCKINFO &ck) {
            // ckid is four characters with no terminator, so the length has to be given.
            seen.push_back(std::string(reinterpret_cast<const char *>(&ck.ckid), 4));
            // False ends the walk. The id is already recorded by then, so TheProcEndsIt expects
            // "stop" in its list, with RIFFERR_NONE as the result.
            return seen.back() != "stop";
        });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(seen, c.seen);
}

const Bytes kFmt = fx::chunk("fmt ", fx::fmtPcm(1, 11025, 8));

// In ChunkPastTheFormsEnd the form size is 46: 4 for the type, 24 for fmt, 8 for the data header
// and 10 more. The data chunk claims 11 bytes, one too many, so it is an error and not told of.
INSTANTIATE_TEST_SUITE_P(
    Cases, RiffWalk,
    ::testing::Values(
        WalkCase{"AllChunksInOrder",
                 fx::wave({kFmt, fx::chunk("JUNK", fx::zeros(3)), fx::chunk("data", fx::zeros(4))}),
                 RIFFERR_NONE,
                 {"fmt ", "JUNK", "data"}},
        WalkCase{"ZerosBetweenChunksArePassedOver",
                 fx::wave({kFmt, fx::zeros(64), fx::chunk("data", {})}),
                 RIFFERR_NONE,
                 {"fmt ", "data"}},
        WalkCase{"TheProcEndsIt",
                 fx::wave({kFmt, fx::chunk("stop", {}), fx::chunk("data", {})}),
                 RIFFERR_NONE,
                 {"fmt ", "stop"}},
        WalkCase{"ChunkPastTheFormsEnd",
                 fx::riff("WAVE", fx::cat({kFmt, fx::str("data"), fx::le32(11), fx::zeros(11)}),
                          4 + 24 + 8 + 10),
                 RIFFERR_FILEERROR,
                 {"fmt "}},
        WalkCase{"FormOfAnotherType", fx::riff("AVI ", kFmt), RIFFERR_FILEERROR, {}},
        WalkCase{"NotRiff", fx::str("plain text, not a RIFF file"), RIFFERR_FILEERROR, {}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
