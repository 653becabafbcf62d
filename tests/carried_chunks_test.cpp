// Chunks carried into a converted file: where they go, which ones are left
// out (and said to be), and that their size never decides whether they can
// be carried. What a conversion writes after success must open in other
// readers.
#include "morvante.h"
#include "support/libtest.h"
#include "support/run.h"
#include "support/tool_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using fx::Bytes;

namespace {

const std::string kCli = MORVANTE_CLI_PATH;

// A LIST is named with its form type, the first four bytes of its data, so that "LIST adtl" and
// "LIST INFO" compare as different chunks. The data must hold at least those four bytes.
std::vector<std::string> ids(const fx::ParsedRiff &r) {
    std::vector<std::string> v;
    for (const auto &c : r.chunks)
        v.push_back(c.id == "LIST" ? "LIST " + std::string(c.data.begin(), c.data.begin() + 4)
                                   : c.id);
    return v;
}

// The count in the header and the number of points that follow are separate, so that a chunk can
// promise more than it holds. A point takes 24 bytes: cue(5, 1) announces five points in 28 bytes,
// where five would need 124.
Bytes cue(uint32_t count, uint32_t points) {
    Bytes b = fx::le32(count);
    for (uint32_t i = 0; i < points; ++i)
        b = fx::cat({b, fx::le32(i + 1), fx::le32(100), fx::str("data"), fx::le32(0), fx::le32(0),
                     fx::le32(100)});
    return b;
}

// The fixed part is 36 bytes with the loop count at offset 28, and a loop takes 24 bytes. smpl(3,
// 1) is therefore 60 bytes long while its count calls for 108.
Bytes smpl(uint32_t loops, uint32_t held) {
    Bytes b = fx::cat({fx::zeros(12), fx::le32(60), fx::zeros(12), fx::le32(loops), fx::le32(0)});
    for (uint32_t i = 0; i < held; ++i)
        b = fx::cat({b, fx::le32(i), fx::le32(0), fx::le32(10), fx::le32(200), fx::zeros(8)});
    return b;
}

struct ChunkCase {
    const char *name;
    std::vector<Bytes> before; // chunks between "fmt " and "data"
    std::vector<Bytes> after;  // chunks after "data"
    std::vector<std::string> carriedBefore, carriedAfter;
    // The reasons are the library's numbers: the cases use 1 for an id that is not printable and 2
    // for a chunk too short for what it counts.
    std::vector<std::pair<std::string, int32_t>> leftOut; // id and why, in file order
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure,
// instead of a dump of the chunk bytes.
void PrintTo(const ChunkCase &c, std::ostream *os) {
    *os << c.name;
}

// The literal is split because a hex escape takes every hex digit that follows: "\x01bc" would be
// read as one escape, not as 0x01, 'b', 'c'.
const Bytes kBadId = fx::chunk(std::string("\x01"
                                           "bc\xFF",
                                           4),
                               fx::str("xy"));
// The length of 4 is given so that the string goes on past the zero byte. Without it the id would
// be just "a".
const Bytes kNulId = fx::chunk(std::string("a\0cd", 4), fx::str("xyz"));

// In the two counting cases a sound chunk and a short one share an id and lie on opposite sides of
// the data, so the choice has to be made chunk by chunk. An empty "bext" is carried where an empty
// "smpl" or "cue " is not. The 20-byte "smpl" ends before its loop count at offset 28.
const ChunkCase kChunkCases[] = {
    {"BeforeAndAfterTheDataKeepTheirPlace",
     {fx::chunk("abcd", fx::str("one")),
      fx::list("adtl", fx::chunk("labl", fx::cat({fx::le32(1), fx::cstr("x")})))},
     {fx::chunk("tail", fx::str("two")), fx::chunk("id3 ", fx::zeros(10))},
     {"abcd", "LIST adtl"},
     {"tail", "id3 "},
     {}},
    {"NonPrintableIdBeforeTheData",
     {kBadId},
     {},
     {},
     {},
     {{std::string("\x01"
                   "bc\xFF",
                   4),
       1}}},
    {"NonPrintableIdAfterTheData",
     {},
     {fx::chunk("okay", fx::str("k")), kNulId},
     {},
     {"okay"},
     {{std::string("a\0cd", 4), 1}}},
    {"EmptySmplCueAndBextAfterTheData",
     {},
     {fx::chunk("smpl", {}), fx::chunk("cue ", {}), fx::chunk("bext", {})},
     {},
     {"bext"},
     {{"smpl", 2}, {"cue ", 2}}},
    {"EmptySmplCueAndBextBeforeTheData",
     {fx::chunk("smpl", {}), fx::chunk("cue ", {}), fx::chunk("bext", {})},
     {},
     {"bext"},
     {},
     {{"smpl", 2}, {"cue ", 2}}},
    {"CueCountingMorePointsThanItHolds",
     {fx::chunk("cue ", cue(5, 1))},
     {fx::chunk("cue ", cue(2, 2))},
     {},
     {"cue "},
     {{"cue ", 2}}},
    {"SmplCountingMoreLoopsThanItHolds",
     {fx::chunk("smpl", smpl(1, 1))},
     {fx::chunk("smpl", smpl(3, 1)), fx::chunk("smpl", fx::zeros(20))},
     {"smpl"},
     {},
     {{"smpl", 2}, {"smpl", 2}}},
};

class CarriedChunks : public LibraryTest, public ::testing::WithParamInterface<ChunkCase> {
  protected:
    // A source of the case's chunks around its data, in the given format.
    std::string source(const char *name, const Bytes &fmt, const Bytes &fact, const Bytes &data) {
        // The fmt argument is the bare body of a "fmt " chunk, while fact is a whole chunk or
        // empty. The file's order is "fmt ", fact, the chunks before, "data", the chunks after.
        const ChunkCase &c = GetParam();
        Bytes body = fx::cat({fx::chunk("fmt ", fmt), fact});
        for (const Bytes &b : c.before)
            body = fx::cat({body, b});
        body = fx::cat({body, fx::chunk("data", data)});
        for (const Bytes &b : c.after)
            body = fx::cat({body, b});
        return tmp.write(name, fx::riff("WAVE", body));
    }
    // The destination holds the carried chunks where the case says, the
    // left-out ones are reported, and sox and libsndfile read every frame.
    void check(const std::string &out, const std::vector<std::string> &written, uint32_t frames) {
        const ChunkCase &c = GetParam();
        // Chunks that lay between "fmt " and "data" in the source are expected ahead of the
        // destination's "fmt ", and those that followed the data come last.
        std::vector<std::string> want = c.carriedBefore;
        want.insert(want.end(), written.begin(), written.end());
        want.insert(want.end(), c.carriedAfter.begin(), c.carriedAfter.end());
        EXPECT_EQ(ids(fx::parseRiff(fx::readFile(out))), want);

        // This stops the test on a mismatch, because the loop below indexes the reported chunks by
        // the case's own count.
        ASSERT_EQ(MorvanteGetLeftOutCount(), c.leftOut.size());
        for (uint32_t i = 0; i < c.leftOut.size(); ++i) {
            MorvanteChunkInfo ck{};
            ck.cbStruct = sizeof ck;
            int32_t why = 0;
            ASSERT_EQ(MorvanteGetLeftOutChunk(i, &ck, &why), MORVANTE_ERR_NONE);
            // The length is given because an id may hold a zero byte: "a\0cd" read as a C string
            // would compare as "a".
            EXPECT_EQ(std::string(ck.szId, 4), c.leftOut[i].first);
            EXPECT_EQ(why, c.leftOut[i].second);
        }
        // The index just past the last chunk must give an error of its own. The call also passes
        // no place for the reason.
        MorvanteChunkInfo past{};
        past.cbStruct = sizeof past;
        EXPECT_EQ(MorvanteGetLeftOutChunk(uint32_t(c.leftOut.size()), &past, nullptr),
                  MORVANTE_ERR_NOITEM);

        // The peers come last, so that a machine without them still checks the layout and the
        // report.
        if (!fx::havePeers({"sox", "sndfile-info"})) return;
        const auto sox = fx::run("sox --i -s " + fx::shq(out));
        EXPECT_EQ(sox.status, 0) << sox.err;
        EXPECT_EQ(sox.out, std::to_string(frames) + "\n") << sox.err;
        const auto sf = fx::run("sndfile-info " + fx::shq(out));
        // The newline is part of the text looked for, so that 2000 frames do not match a count of
        // 20001.
        EXPECT_NE(sf.out.find("Frames      : " + std::to_string(frames) + "\n"), std::string::npos)
            << sf.out;
        EXPECT_EQ(sf.out.find("Error"), std::string::npos) << sf.out;
    }
};

TEST_P(CarriedChunks, EncodeWritesThemWherePeersReadOn) {
    const std::string src =
        source("in.wav", fx::fmtPcm(1, 11025, 16), {}, fx::signal(2000, 1, 16, 3));
    const std::string out = tmp.file("out.wav");
    MorvanteEncodeOptions o{};
    o.cbStruct = sizeof o;
    o.fCarryChunks = 1;
    o.fFullLastBlock = 1;
    ASSERT_EQ(MorvanteEncodeFile(src.c_str(), out.c_str(), &o), MORVANTE_ERR_NONE);
    // The destination is ADPCM, so it gets a "fact" chunk that the PCM source did not have.
    check(out, {"fmt ", "fact", "data"}, 2000);
}

TEST_P(CarriedChunks, DecodeWritesThemWherePeersReadOn) {
    // The 512 data bytes are two blocks of 256, at 500 frames a block: the 1000 frames that "fact"
    // states and that the peers must count.
    const std::string src = source("in.wav", fx::fmtAdpcm(1, 11025, 256, 500),
                                   fx::chunk("fact", fx::le32(1000)), fx::zeros(512));
    const std::string out = tmp.file("out.wav");
    MorvanteDecodeOptions o{};
    o.cbStruct = sizeof o;
    o.fCarryChunks = 1;
    ASSERT_EQ(MorvanteDecodeFile(src.c_str(), out.c_str(), &o), MORVANTE_ERR_NONE);
    // The source's own "fact" is expected neither in the PCM result nor among the chunks reported
    // as left out.
    check(out, {"fmt ", "data"}, 1000);
}

// The case's name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, CarriedChunks, ::testing::ValuesIn(kChunkCases),
                         [](const auto &info) { return std::string(info.param.name); });

class ChunkLimits : public LibraryTest {};

// The export carries playlists only, before the INFO list, wherever the
// source had them; its bytes are what they always were.
TEST_F(ChunkLimits, TheExportStillWritesPlaylistsFirst) {
    // One entry: a count of 1, then 12 bytes for the cue point, the length and the repeats. It
    // lies after the data here, and the result must have it first.
    const Bytes plst =
        fx::chunk("plst", fx::cat({fx::le32(1), fx::le32(1), fx::le32(0), fx::le32(10)}));
    const std::string src = tmp.write(
        "in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)),
                            fx::chunk("data", fx::signal(1100, 1, 16, 2)), plst, kBadId}));
    const std::string out = tmp.file("out.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, src.c_str(), out.c_str()), MORVANTE_ERR_NONE);
    EXPECT_EQ(ids(fx::parseRiff(fx::readFile(out))),
              (std::vector<std::string>{"plst", "fmt ", "fact", "data"}));
    EXPECT_EQ(MorvanteGetLeftOutCount(), 0u) << "the export never carries other chunks";
}

// A chunk the file ends before is not carried, and is named.
TEST_F(ChunkLimits, AChunkTheFileCutsShortIsNamed) {
    const Bytes body = fx::cat({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)),
                                fx::chunk("data", fx::signal(1100, 1, 16, 2)),
                                fx::chunk("tail", fx::str("abc"), {.size = 5000})});
    // The form's size is raised by 8000, which covers the 4997 bytes that "tail" promises and
    // lacks. The chunk thus fits its form, and it is the file's end that cuts it.
    const std::string src =
        tmp.write("in.wav", fx::riff("WAVE", body, uint32_t(body.size() + 8000)));
    const std::string out = tmp.file("out.wav");
    MorvanteEncodeOptions o{};
    o.cbStruct = sizeof o;
    o.fCarryChunks = 1;
    ASSERT_EQ(MorvanteEncodeFile(src.c_str(), out.c_str(), &o), MORVANTE_ERR_NONE);
    EXPECT_EQ(ids(fx::parseRiff(fx::readFile(out))),
              (std::vector<std::string>{"fmt ", "fact", "data"}));
    ASSERT_EQ(MorvanteGetLeftOutCount(), 1u);
    MorvanteChunkInfo ck{};
    ck.cbStruct = sizeof ck;
    int32_t why = 0;
    ASSERT_EQ(MorvanteGetLeftOutChunk(0, &ck, &why), MORVANTE_ERR_NONE);
    EXPECT_EQ(std::string(ck.szId), "tail");
    // The size reported is the 5000 of the chunk's header, not the three bytes that are there.
    EXPECT_EQ(ck.dwSize, 5000u);
    EXPECT_EQ(why, MORVANTE_LEFTOUT_CUTSHORT);
}

// The tool says which chunks it did not carry, on one line each.
TEST_F(ChunkLimits, TheToolNamesTheChunksItLeftOut) {
    const std::string src =
        tmp.write("in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)),
                                      fx::chunk("data", fx::signal(1100, 1, 16, 2)), kBadId,
                                      fx::chunk("smpl", {})}));
    const std::string out = tmp.file("out.wav");
    const auto r = fx::run(fx::shq(kCli) + " -y encode " + fx::shq(src) + " " + fx::shq(out));
    ASSERT_EQ(r.status, 0) << r.err;
    // The offset counts 12 bytes of RIFF header, 24 of "fmt " and 2208 of "data" with 1100
    // two-byte frames, which makes 2244. The bad chunk takes 10 bytes, so "smpl" starts at 2254.
    // Bytes of the id that cannot be printed are shown as hex escapes.
    EXPECT_NE(r.err.find("chunk '\\x01bc\\xFF' at offset 2244 was not carried: its id is not four "
                         "printable characters"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("chunk 'smpl' at offset 2254 was not carried: it is too short for what "
                         "it counts"),
              std::string::npos)
        << r.err;
    // Left-out chunks are no errors, so -q silences them. The -y is needed because the first run
    // made the destination.
    const auto quiet =
        fx::run(fx::shq(kCli) + " -q -y encode " + fx::shq(src) + " " + fx::shq(out));
    EXPECT_EQ(quiet.err, "");
}

// A chunk that cannot be carried fails the job instead of being left out:
// here the buffer it is copied through cannot be had.
TEST_F(ChunkLimits, AChunkThatCannotBeCopiedFailsTheJob) {
    const std::string src =
        tmp.write("in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)),
                                      fx::chunk("big!", fx::zeros(50000)),
                                      fx::chunk("data", fx::signal(1100, 1, 16, 2))}));
    const std::string out = tmp.file("out.wav");
    MorvanteEncodeOptions o{};
    o.cbStruct = sizeof o;
    o.fCarryChunks = 1;
    // Which allocation the copy's buffer is (the chunk's size, being less
    // than a piece), counted from the call.
    static uint32_t piece;
    // The hook is a lambda without captures, so it reaches this through static storage. The value
    // outlives the test and is cleared here for a repeated run.
    piece = 0;
    memSetAllocHook(
        [](void *, const void *, size_t cb, bool) {
            // The first allocation of exactly the chunk's 50000 bytes is taken, and its number in
            // the sequence is kept.
            if (cb == 50000 && !piece) piece = memAllocCount();
        },
        nullptr);
    // The count starts again before both runs, so that the number found in the first names the
    // same allocation in the second.
    memResetCount();
    ASSERT_EQ(MorvanteEncodeFile(src.c_str(), out.c_str(), &o), MORVANTE_ERR_NONE);
    memSetAllocHook(nullptr, nullptr);
    // Without these two checks the second run could pass while it failed some other allocation, or
    // none.
    ASSERT_NE(piece, 0u) << "no buffer for the chunk";
    ASSERT_NE(fx::parseRiff(fx::readFile(out)).find("big!"), nullptr);

    // The first run's file must go, or the check below that a failed job leaves no destination
    // would find this one.
    std::filesystem::remove(out);
    memResetCount();
    memFailNth(piece);
    EXPECT_EQ(MorvanteEncodeFile(src.c_str(), out.c_str(), &o), MORVANTE_ERR_DESTCORRUPT);
    memFailNth(0);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_TRUE(tmp.leftovers().empty());
}

// A chunk far larger than the memory the process may have is carried all
// the same, a piece at a time.
TEST_F(ChunkLimits, AChunkLargerThanTheMemoryAllowedIsCarried) {
    if (fx::kSanitized) GTEST_SKIP() << "a sanitizer's shadow needs more address space";
    Bytes big(40u << 20);
    // The pattern repeats every 256 bytes within 64 KiB and is shifted by one in the next 64 KiB,
    // so a piece written twice or one place too far shows up in the comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7 + (i >> 16));
    const std::string src = tmp.write(
        "in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)), fx::chunk("big!", big),
                            fx::chunk("data", fx::signal(3000, 1, 16, 2))}));
    const std::string out = tmp.file("out.wav");
    // The limit is in KiB, so the tool gets 32 MiB of address space for a chunk of 40 MiB. It is
    // set in the shell that runs the tool and does not bind the test itself.
    const auto r = fx::run("ulimit -v 32768 && " + fx::shq(kCli) + " -y encode " + fx::shq(src) +
                           " " + fx::shq(out));
    ASSERT_EQ(r.status, 0) << r.err;
    const fx::ParsedRiff got = fx::parseRiff(fx::readFile(out));
    const fx::ParsedChunk *c = got.find("big!");
    ASSERT_NE(c, nullptr) << "left out";
    // Compared as a plain truth value, so that a failure does not print 40 MiB of bytes.
    EXPECT_TRUE(c->data == big);
}

} // namespace
