// The conversions with options: a null or zero record converts as the
// exports do, and each field changes exactly what it names.
#include "codec/adpcm.h"
#include "convert/waveconv.h"
#include "morvante.h"
#include "support/libtest.h"
#include "support/run.h"

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using fx::Bytes;

namespace {

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would not
// fit an int. The bytes 10 27 00 00 give 0x2710, or 10000. The caller makes sure that four bytes
// exist at the offset.
uint32_t rd32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
uint16_t rd16(const Bytes &b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}

// A LIST is named together with its type, the first four bytes of its body, so that "LIST INFO"
// and "LIST adtl" can be told apart in an expected order. A LIST shorter than four bytes must not
// be passed in.
std::vector<std::string> ids(const fx::ParsedRiff &r) {
    std::vector<std::string> v;
    for (const auto &c : r.chunks)
        v.push_back(c.id == "LIST" ? "LIST " + std::string(c.data.begin(), c.data.begin() + 4)
                                   : c.id);
    return v;
}

// The ids of a LIST's items, in order.
std::vector<std::string> listItems(const fx::ParsedChunk &list) {
    std::vector<std::string> v;
    // The walk starts behind the four bytes of the list type and ends when no whole item header of
    // 8 bytes is left.
    for (size_t at = 4; at + 8 <= list.data.size();) {
        v.emplace_back(list.data.begin() + long(at), list.data.begin() + long(at) + 4);
        const uint32_t n = rd32(list.data, at + 4);
        // Items start at even offsets, but the pad byte is not part of the stored size. An item of
        // 3 bytes moves the walk on by 8 + 3 + 1 = 12.
        at += 8 + n + (n & 1);
    }
    return v;
}

// The result points into r, so r has to live as long as the pointer is used. A call on a temporary
// works only inside a single full expression.
const fx::ParsedChunk *infoList(const fx::ParsedRiff &r) {
    for (const auto &c : r.chunks)
        if (c.id == "LIST" && std::string(c.data.begin(), c.data.begin() + 4) == "INFO") return &c;
    return nullptr;
}

// A record with all fields zero and its full size filled in. Tests set single fields on it, so a
// difference in the output comes from that field alone.
MorvanteEncodeOptions encodeOpts() {
    MorvanteEncodeOptions o{};
    o.cbStruct = sizeof o;
    return o;
}
MorvanteDecodeOptions decodeOpts() {
    MorvanteDecodeOptions o{};
    o.cbStruct = sizeof o;
    return o;
}

// Fixture for the calls that take an options record. A test writes a source with pcm(), converts
// it with encode() and decode(), and compares either whole files or the chunks that parsed() and
// dataOf() take out of them. At the default rate of 11025 Hz the encoder's own block holds 500
// frames in 256 bytes a channel, and the frame counts in the tests are chosen around that.
class ConvertOptions : public LibraryTest {
  protected:
    // The chunks in "before" are placed ahead of the format, in the order given, so a test can
    // check which of them a conversion carries and where they end up.
    std::string pcm(const char *name, uint16_t channels, uint16_t bits, size_t frames,
                    std::initializer_list<Bytes> before = {}, uint32_t rate = 11025) {
        std::vector<Bytes> parts(before);
        Bytes body = fx::str("WAVE");
        Bytes chunks;
        for (const Bytes &b : parts)
            chunks.insert(chunks.end(), b.begin(), b.end());
        const Bytes f =
            fx::riff("WAVE", fx::cat({chunks, fx::chunk("fmt ", fx::fmtPcm(channels, rate, bits)),
                                      fx::chunk("data", fx::signal(frames, channels, bits, 5))}));
        return tmp.write(name, f);
    }
    int32_t encode(const std::string &src, const std::string &dst, const MorvanteEncodeOptions *o) {
        return MorvanteEncodeFile(src.c_str(), dst.c_str(), o);
    }
    int32_t decode(const std::string &src, const std::string &dst, const MorvanteDecodeOptions *o) {
        return MorvanteDecodeFile(src.c_str(), dst.c_str(), o);
    }
    static fx::ParsedRiff parsed(const std::string &path) {
        return fx::parseRiff(fx::readFile(path));
    }
    void cutAtFact(size_t n);
    // A file without a data chunk gives empty bytes instead of a null pointer being followed, so
    // the test goes on to fail in its own comparison of size or content.
    static Bytes dataOf(const std::string &path) {
        const fx::ParsedRiff r = parsed(path);
        const fx::ParsedChunk *d = r.find("data");
        return d ? d->data : Bytes{};
    }
};

// What the exports write, the calls with options write for a null record, a
// zero record, and an older record that holds only its size.
struct Source {
    // Also becomes the end of the test's name, so it has to be unique and made of letters, digits
    // or underscores, as GoogleTest demands.
    const char *name;
    uint16_t channels, bits;
    size_t frames;
    bool metadata; // INFO and plst before the format
};

// Joins the fixture's helpers with GetParam(), so that one test body runs for each Source listed
// below.
class OptionsZero : public ConvertOptions, public ::testing::WithParamInterface<Source> {};

TEST_P(OptionsZero, NullZeroAndOldRecordsWriteWhatTheExportsWrite) {
    const Source &s = GetParam();
    const Bytes plst =
        fx::chunk("plst", fx::cat({fx::le32(1), fx::le32(7), fx::le32(0), fx::le32(100)}));
    const Bytes info = fx::infoList({{"INAM", "Tone"}, {"ICMT", "odd"}});
    const std::string src = s.metadata ? pcm("in.wav", s.channels, s.bits, s.frames, {plst, info})
                                       : pcm("in.wav", s.channels, s.bits, s.frames);
    const std::string ref = tmp.file("ref.adpcm.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, src.c_str(), ref.c_str()), MORVANTE_ERR_NONE);
    const Bytes want = fx::readFile(ref);
    const std::string refPcm = tmp.file("ref.pcm.wav");
    // The reference is asked for 16 bits because a zero dwOutputBits means 16 as well; DecodeBits
    // checks that.
    ASSERT_EQ(CONVERT2PCM(0, ref.c_str(), refPcm.c_str(), 16), MORVANTE_ERR_NONE);
    const Bytes wantPcm = fx::readFile(refPcm);

    MorvanteEncodeOptions zero = encodeOpts();
    MorvanteEncodeOptions old{};
    // Four bytes cover cbStruct and nothing else. This is the smallest record accepted, as the
    // next test has a size of 3 refused, and all the other fields must then count as zero.
    old.cbStruct = sizeof(uint32_t);
    MorvanteDecodeOptions dzero = decodeOpts();
    MorvanteDecodeOptions dold{};
    dold.cbStruct = sizeof(uint32_t);
    const MorvanteEncodeOptions *enc[] = {nullptr, &zero, &old};
    const MorvanteDecodeOptions *dec[] = {nullptr, &dzero, &dold};
    for (int i = 0; i < 3; ++i) {
        const std::string out = tmp.file("out" + std::to_string(i) + ".wav");
        ASSERT_EQ(encode(src, out, enc[i]), MORVANTE_ERR_NONE) << i;
        EXPECT_EQ(std::string(MorvanteGetErrorText()), "Conversion completed successfully!");
        EXPECT_EQ(fx::readFile(out), want) << i;
        const std::string back = tmp.file("back" + std::to_string(i) + ".wav");
        // Decoding starts from the export's file and not from the one just encoded, so a fault in
        // encoding cannot hide or cause one here.
        ASSERT_EQ(decode(ref, back, dec[i]), MORVANTE_ERR_NONE) << i;
        EXPECT_EQ(fx::readFile(back), wantPcm) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, OptionsZero,
                         ::testing::Values(Source{"Mono16Meta", 1, 16, 1234, true},
                                           Source{"Stereo16", 2, 16, 3001, false},
                                           Source{"Mono8", 1, 8, 777, false},
                                           Source{"Stereo8Meta", 2, 8, 1000, true}),
                         [](const auto &i) { return std::string(i.param.name); });

// The source is a good one of 600 frames, so that the record or a path is the only thing left to
// refuse. The destination must not even be created.
TEST_F(ConvertOptions, RecordTooSmallAndBadFieldsAreRefusedBeforeAnyWork) {
    const std::string src = pcm("in.wav", 1, 16, 600);
    const std::string dst = tmp.file("out.wav");
    struct Case {
        const char *what;
        MorvanteEncodeOptions o;
        const char *reason;
    };
    // Starts from a valid record and changes one field, so each case has a single cause and the
    // reason text can be tied to it.
    auto with = [](auto set) {
        MorvanteEncodeOptions o = encodeOpts();
        set(o);
        return o;
    };
    const Case cases[] = {
        {"size 0", with([](auto &o) { o.cbStruct = 0; }), "too small"},
        {"size 3", with([](auto &o) { o.cbStruct = 3; }), "too small"},
        {"quality", with([](auto &o) { o.iQuality = MORVANTE_QUALITY_MAX + 1; }), "quality"},
        {"negative quality", with([](auto &o) { o.iQuality = -1; }), "quality"},
        {"1 frame", with([](auto &o) { o.dwFramesPerBlock = 1; }), "2 or more"},
        {"past 16 bits", with([](auto &o) { o.dwFramesPerBlock = 65536; }), "16 bits"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encode(src, dst, &c.o), MORVANTE_ERR_BADPARAM) << c.what;
        EXPECT_EQ(MorvanteGetLastError(), MORVANTE_ERR_BADPARAM) << c.what;
        // The error code is the same for all the cases, so the words in the reason show which
        // check refused the record.
        EXPECT_NE(std::string(MorvanteGetErrorReason()).find(c.reason), std::string::npos)
            << c.what << ": " << MorvanteGetErrorReason();
        EXPECT_FALSE(std::filesystem::exists(dst)) << c.what;
    }
    MorvanteDecodeOptions d{};
    d.cbStruct = 2;
    EXPECT_EQ(decode(src, dst, &d), MORVANTE_ERR_BADPARAM);
    // A null path is refused with the same error, here with a null record, which is valid in
    // itself.
    EXPECT_EQ(MorvanteEncodeFile(nullptr, dst.c_str(), nullptr), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(MorvanteDecodeFile(src.c_str(), nullptr, nullptr), MORVANTE_ERR_BADPARAM);
    // The wrong direction is refused as by the exports.
    EXPECT_EQ(decode(src, dst, nullptr), MORVANTE_ERR_NOTADPCM);
    EXPECT_FALSE(std::filesystem::exists(dst));
}

TEST_F(ConvertOptions, AnOlderRecordIsReadOnlyAsFarAsItsSizeSays) {
    const std::string src = pcm("in.wav", 1, 16, 1234);
    // The record stops after the frames per block: the full-last-block flag
    // behind it is not the caller's and must not be read.
    MorvanteEncodeOptions o = encodeOpts();
    // The size ends just in front of fFullLastBlock, so dwFramesPerBlock still counts and the flag
    // does not.
    o.cbStruct = offsetof(MorvanteEncodeOptions, fFullLastBlock);
    o.dwFramesPerBlock = 300;
    o.fFullLastBlock = 1;
    MorvanteEncodeOptions full = encodeOpts();
    // The same block size with the flag left at zero. The 1234 frames make four blocks of 300 and
    // leave 34 over, so a flag that was read by mistake would pad the last block and the files
    // would differ. A source of whole blocks would prove nothing.
    full.dwFramesPerBlock = 300;
    const std::string a = tmp.file("a.wav"), b = tmp.file("b.wav");
    ASSERT_EQ(encode(src, a, &o), MORVANTE_ERR_NONE);
    ASSERT_EQ(encode(src, b, &full), MORVANTE_ERR_NONE);
    EXPECT_EQ(fx::readFile(a), fx::readFile(b));
}

// Frames per block: the format record follows, and the blocks decode back to
// the source's frames; a count that does not fit is refused with a reason.
TEST_F(ConvertOptions, FramesPerBlock) {
    struct Case {
        uint16_t channels;
        uint32_t frames; // per block
        int32_t error;
        uint16_t blockAlign;
    };
    // A block stores 7 header bytes a channel, which hold two frames, and then half a byte for
    // each further sample, rounded up to whole bytes. Mono with 101 frames: 99 codes take 50
    // bytes, 57 in all. Stereo with 1000: 14 + 998 = 1012. The limit is the 16-bit block size:
    // stereo with 65523 frames gives 14 + 65521 = 65535, and one frame more no longer fits.
    const Case cases[] = {
        {1, 500, MORVANTE_ERR_NONE, 256},    // the rule's own count
        {1, 2, MORVANTE_ERR_NONE, 7},        // the header frames alone
        {1, 101, MORVANTE_ERR_NONE, 7 + 50}, // an odd number of codes
        {2, 1000, MORVANTE_ERR_NONE, 14 + 998}, {1, 65535, MORVANTE_ERR_NONE, 7 + 32767},
        {2, 65523, MORVANTE_ERR_NONE, 65535}, // the largest block
        {2, 65524, MORVANTE_ERR_BADPARAM, 0}, // a block past 16 bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.frames));
        const size_t n = 2500;
        const std::string src = pcm("in.wav", c.channels, 16, n);
        const std::string dst = tmp.file("out.wav");
        // The path is shared by all cases. A file left by an earlier one would make the check that
        // a refused count writes nothing fail.
        std::filesystem::remove(dst);
        MorvanteEncodeOptions o = encodeOpts();
        o.dwFramesPerBlock = c.frames;
        ASSERT_EQ(encode(src, dst, &o), c.error) << MorvanteGetErrorReason();
        if (c.error) {
            // The reason has to name the largest count that would have worked for stereo.
            EXPECT_NE(std::string(MorvanteGetErrorReason()).find("65523"), std::string::npos)
                << MorvanteGetErrorReason();
            EXPECT_FALSE(std::filesystem::exists(dst));
            continue;
        }
        const fx::ParsedRiff r = parsed(dst);
        const Bytes &fmt = r.find("fmt ")->data;
        // Offsets into the format record: the byte rate is at 8, the block size at 12 and the
        // frames per block at 18.
        EXPECT_EQ(rd16(fmt, 12), c.blockAlign);
        EXPECT_EQ(rd16(fmt, 18), c.frames);
        // The rule's own count keeps the rule's byte rate.
        const uint32_t avg = c.frames == 500 && c.channels == 1
                                 ? 5666u
                                 : uint32_t(uint64_t(11025) * c.blockAlign / c.frames);
        // A count set by the caller gets the plain quotient, rounded down: stereo with 1000 frames
        // gives 11025 * 1012 / 1000 = 11157. The mono count of 500 would give 5644 that way, but
        // the export's rule writes 5666 and that value has to stay.
        EXPECT_EQ(rd32(fmt, 8), avg);
        // Rounded up, so a last part of a block counts as one: 2500 frames make 5 blocks of 500,
        // or 3 of 1000.
        const size_t blocks = (n + c.frames - 1) / c.frames;
        // The last block may be short, so its size is held between two bounds. With three stereo
        // blocks of 1012 bytes the data must be longer than 2024 and at most 3036.
        EXPECT_LE(r.find("data")->size, blocks * c.blockAlign);
        EXPECT_GT(r.find("data")->size, (blocks - 1) * c.blockAlign);
        // The count is in frames, not in samples, so it is the same for mono and stereo.
        EXPECT_EQ(rd32(r.find("fact")->data, 0), n);
        // Cut at the frame count, the decode gives the source's length.
        MorvanteDecodeOptions d = decodeOpts();
        // An odd number of codes leaves half a byte over in the block, and a block of 65535 frames
        // is far longer than the source. The cut makes the length exact whatever the block size.
        d.fCutAtFact = 1;
        const std::string back = tmp.file("back.wav");
        ASSERT_EQ(decode(dst, back, &d), MORVANTE_ERR_NONE);
        EXPECT_EQ(dataOf(back).size(), n * c.channels * 2);
    }
}

TEST_F(ConvertOptions, FramesPerBlockDecodeAsSoxDecodesThem) {
    // Without sox installed there is nothing to compare with, and the test ends here.
    if (!fx::havePeers({"sox"})) return;
    const std::string src = pcm("in.wav", 2, 16, 3000);
    MorvanteEncodeOptions o = encodeOpts();
    // Stereo blocks of 14 + 775 = 789 bytes, a size the encoder would not pick itself. The 3000
    // frames end in a short block of 669, so sox has to agree on that one too.
    o.dwFramesPerBlock = 777;
    const std::string dst = tmp.file("out.wav");
    ASSERT_EQ(encode(src, dst, &o), MORVANTE_ERR_NONE);
    const std::string back = tmp.file("back.wav"), raw = tmp.file("sox.raw");
    ASSERT_EQ(decode(dst, back, nullptr), MORVANTE_ERR_NONE);
    // Raw output has no header, so the whole file can be compared with the data chunk of our own
    // decode.
    const auto r = fx::run("sox " + fx::shq(dst) + " -t raw -e signed -b 16 " + fx::shq(raw));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fx::readFile(raw), dataOf(back));
}

// The full last block is the block of a source padded with silence: the
// same bytes as encoding that padded source, and "fact" keeps the true count.
TEST_F(ConvertOptions, FullLastBlockIsPaddedWithSilence) {
    struct Case {
        uint16_t channels, bits;
        size_t frames;
    };
    // The last also long enough to be converted a run of blocks at a time.
    for (const Case &c : {Case{1, 16, 1234}, Case{2, 16, 1001}, Case{1, 8, 777}, Case{2, 8, 500},
                          Case{2, 16, 500 * 70 + 123}}) {
        SCOPED_TRACE(std::to_string(c.channels) + "x" + std::to_string(c.bits));
        const uint32_t spb = 500; // 256 bytes a channel at 11025 Hz
        // The frame count rounded up to whole blocks: 1234 becomes 1500, and 1001 becomes 1500
        // too.
        const size_t whole = (c.frames + spb - 1) / spb * spb;
        const Bytes sig = fx::signal(c.frames, c.channels, c.bits, 5);
        Bytes padded = sig;
        // Silence is 0x80 in 8-bit PCM, which is unsigned, and 0 in 16-bit. A mono 16-bit source
        // of 1234 frames grows from 2468 to 3000 bytes.
        padded.resize(whole * c.channels * c.bits / 8, c.bits == 8 ? 0x80 : 0);
        const std::string src =
            tmp.write("in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(c.channels, 11025, c.bits)),
                                          fx::chunk("data", sig)}));
        const std::string srcPadded = tmp.write(
            "padded.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(c.channels, 11025, c.bits)),
                                    fx::chunk("data", padded)}));
        const std::string full = tmp.file("full.wav"), ref = tmp.file("ref.wav");
        MorvanteEncodeOptions o = encodeOpts();
        o.fFullLastBlock = 1;
        ASSERT_EQ(encode(src, full, &o), MORVANTE_ERR_NONE);
        // The padded source already fills its last block, so the export writes that block whole
        // without any flag.
        ASSERT_EQ(CONVERT2ADPCM(0, srcPadded.c_str(), ref.c_str()), MORVANTE_ERR_NONE);
        const fx::ParsedRiff r = parsed(full);
        // Only the data chunks are compared. The files as a whole differ, since "fact" holds 1234
        // in one and 1500 in the other.
        EXPECT_EQ(r.find("data")->data, parsed(ref).find("data")->data);
        EXPECT_EQ(r.find("data")->size % rd16(r.find("fmt ")->data, 12), 0u);
        EXPECT_EQ(rd32(r.find("fact")->data, 0), c.frames);
    }
}

TEST_F(ConvertOptions, FullLastBlockIsReadWholeBySoxAndLibsndfile) {
    // Both programs are needed; without them the test ends here.
    if (!fx::havePeers({"sox", "sndfile-convert"})) return;
    for (uint16_t channels : {1, 2}) {
        const size_t n = 1234;
        const std::string src = pcm("in.wav", channels, 16, n);
        const std::string full = tmp.file("full.wav");
        MorvanteEncodeOptions o = encodeOpts();
        o.fFullLastBlock = 1;
        ASSERT_EQ(encode(src, full, &o), MORVANTE_ERR_NONE);
        const std::string ours = tmp.file("ours.wav");
        ASSERT_EQ(decode(full, ours, nullptr), MORVANTE_ERR_NONE);
        const Bytes all = dataOf(ours);
        // Our decode keeps the padding, 1500 frames for a source of 1234. Only the source's own
        // frames are compared, because readers may differ in whether they return the silence
        // behind them.
        const Bytes head(all.begin(), all.begin() + long(n * channels * 2));

        const std::string viaSndfile = tmp.file("sndfile.wav");
        auto r = fx::run("sndfile-convert -pcm16 " + fx::shq(full) + " " + fx::shq(viaSndfile));
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes theirs = dataOf(viaSndfile);
        // This has to stop the test on failure, since the next line takes head.size() bytes from
        // the front of the result.
        ASSERT_GE(theirs.size(), head.size()) << "libsndfile reads every frame";
        EXPECT_EQ(Bytes(theirs.begin(), theirs.begin() + long(head.size())), head);

        const std::string raw = tmp.file("sox.raw");
        r = fx::run("sox " + fx::shq(full) + " -t raw -e signed -b 16 " + fx::shq(raw));
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes sox = fx::readFile(raw);
        ASSERT_GE(sox.size(), head.size()) << "sox reads every frame";
        EXPECT_EQ(Bytes(sox.begin(), sox.begin() + long(head.size())), head);
    }
}

TEST_F(ConvertOptions, CutAtFactGivesTheSourceLength) {
    // Blocks of 500 frames, the last padded; the longer one is decoded a run
    // of blocks at a time.
    for (const size_t n : {size_t(1234), size_t(500 * 70 + 77)}) {
        SCOPED_TRACE(n);
        // A failed ASSERT inside leaves only the helper, so the other length is still tried, and
        // the trace tells which one failed.
        cutAtFact(n);
    }
}

// Encodes with a full last block, then decodes the same file with and without the cut. It returns
// void because the ASSERT macros need that.
void ConvertOptions::cutAtFact(size_t n) {
    const std::string src = pcm("in.wav", 1, 16, n);
    const std::string full = tmp.file("full.wav");
    MorvanteEncodeOptions o = encodeOpts();
    o.fFullLastBlock = 1;
    ASSERT_EQ(encode(src, full, &o), MORVANTE_ERR_NONE);
    const std::string kept = tmp.file("kept.wav"), cut = tmp.file("cut.wav");
    MorvanteDecodeOptions d = decodeOpts();
    ASSERT_EQ(decode(full, kept, &d), MORVANTE_ERR_NONE);
    d.fCutAtFact = 1;
    ASSERT_EQ(decode(full, cut, &d), MORVANTE_ERR_NONE);
    const Bytes all = dataOf(kept), some = dataOf(cut);
    // Without the cut all blocks come out whole. For n = 1234 that is 1500 frames, or 3000 bytes,
    // against 2468 bytes after the cut.
    EXPECT_EQ(all.size(), (n + 499) / 500 * 500 * 2);
    ASSERT_EQ(some.size(), n * 2);
    // The cut may only shorten the output; the samples before it stay the same.
    EXPECT_EQ(some, Bytes(all.begin(), all.begin() + long(some.size())));
    // 8-bit output is cut at the same frame.
    d.dwOutputBits = 8;
    ASSERT_EQ(decode(full, cut, &d), MORVANTE_ERR_NONE);
    // One byte a frame in 8-bit mono, so the size equals the frame count. A cut counted in 16-bit
    // bytes would give twice that.
    EXPECT_EQ(dataOf(cut).size(), n);
}

TEST_F(ConvertOptions, DecodeBits) {
    const std::string src = pcm("in.wav", 2, 16, 900);
    const std::string adpcm = tmp.file("a.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, src.c_str(), adpcm.c_str()), MORVANTE_ERR_NONE);
    const std::string ref8 = tmp.file("ref8.wav"), ref16 = tmp.file("ref16.wav");
    ASSERT_EQ(CONVERT2PCM(0, adpcm.c_str(), ref8.c_str(), 8), MORVANTE_ERR_NONE);
    ASSERT_EQ(CONVERT2PCM(0, adpcm.c_str(), ref16.c_str(), 16), MORVANTE_ERR_NONE);
    struct Case {
        uint32_t bits;
        int32_t error;
        // The export's file that the output must equal, or null when the width is refused and no
        // file may appear.
        const std::string *same;
    };
    for (const Case &c :
         {Case{0, MORVANTE_ERR_NONE, &ref16}, Case{16, MORVANTE_ERR_NONE, &ref16},
          Case{8, MORVANTE_ERR_NONE, &ref8}, Case{4, MORVANTE_ERR_BADPARAM, nullptr},
          Case{24, MORVANTE_ERR_BADPARAM, nullptr}, Case{32, MORVANTE_ERR_BADPARAM, nullptr}}) {
        // Each width has its own output name, so the check that no file exists cannot be misled by
        // an earlier case.
        const std::string out = tmp.file("out" + std::to_string(c.bits) + ".wav");
        MorvanteDecodeOptions d = decodeOpts();
        d.dwOutputBits = c.bits;
        ASSERT_EQ(decode(adpcm, out, &d), c.error) << c.bits;
        if (c.same)
            EXPECT_EQ(fx::readFile(out), fx::readFile(*c.same)) << c.bits;
        else
            EXPECT_FALSE(std::filesystem::exists(out)) << c.bits;
    }
}

// An ADPCM file at a rate encoding refuses would decode into a PCM file
// that other readers refuse: the export and the options call refuse it too,
// and write nothing.
TEST_F(ConvertOptions, DecodeRefusesTheRatesEncodeRefuses) {
    struct Case {
        uint32_t rate;
        bool taken;
    };
    for (const Case &c : {Case{0, false}, Case{384001, false}, Case{0xFFFFFFFF, false},
                          Case{1, true}, Case{384000, true}}) {
        SCOPED_TRACE(c.rate);
        // Two blocks of 512 zero bytes with 1012 frames each, and 2024 in "fact" to match. Such
        // blocks decode, as the accepted rates show, which leaves the rate as the only ground for
        // refusal.
        const std::string src =
            tmp.write("in.wav", fx::wave({fx::chunk("fmt ", fx::fmtAdpcm(1, c.rate, 512, 1012)),
                                          fx::chunk("fact", fx::le32(2024)),
                                          fx::chunk("data", fx::zeros(1024))}));
        const std::string viaExport = tmp.file("export.wav"), viaOptions = tmp.file("opts.wav");
        // The accepted and refused cases share both paths, so files from the case before have to
        // go first.
        std::filesystem::remove(viaExport);
        std::filesystem::remove(viaOptions);
        const int32_t want = c.taken ? MORVANTE_ERR_NONE : MORVANTE_ERR_BADSOURCE;
        EXPECT_EQ(CONVERT2PCM(0, src.c_str(), viaExport.c_str(), 16), want);
        EXPECT_EQ(decode(src, viaOptions, nullptr), want);
        EXPECT_EQ(std::filesystem::exists(viaExport), c.taken);
        EXPECT_EQ(std::filesystem::exists(viaOptions), c.taken);
        if (!c.taken) {
            const std::string reason = MorvanteGetErrorReason();
            // The rate must be printed unsigned: 0xFFFFFFFF has to read as 4294967295 Hz, not as
            // -1.
            EXPECT_NE(reason.find(std::to_string(c.rate) + " Hz"), std::string::npos) << reason;
        }
    }
}

// Every chunk that the conversion does not write afresh, in its order, with
// the flag; only "plst" and INFO without it. Both directions.
TEST_F(ConvertOptions, CarryChunks) {
    const Bytes cue =
        fx::chunk("cue ", fx::cat({fx::le32(1), fx::le32(1), fx::le32(100), fx::str("data"),
                                   fx::le32(0), fx::le32(0), fx::le32(100)}));
    const Bytes smpl = fx::chunk("smpl", fx::zeros(36));
    const Bytes bext = fx::chunk("bext", fx::cat({fx::str("a description"), fx::zeros(3)}));
    const Bytes odd = fx::chunk("abcd", fx::str("odd")); // odd size: a pad byte
    const Bytes adtl = fx::list("adtl", fx::chunk("labl", fx::cat({fx::le32(1), fx::cstr("x")})));
    const Bytes plst =
        fx::chunk("plst", fx::cat({fx::le32(1), fx::le32(1), fx::le32(0), fx::le32(10)}));
    const Bytes junk = fx::chunk("JUNK", fx::zeros(12));
    const Bytes peak = fx::chunk("PEAK", fx::zeros(16));
    const Bytes wavl = fx::list("wavl", fx::chunk("slnt", fx::le32(10)));
    const Bytes info = fx::infoList({{"INAM", "Loop"}});
    // Ten chunks go in. JUNK, PEAK and the "wavl" list are in none of the expected lists below, so
    // they are dropped even when the flag is set.
    const std::string src =
        pcm("in.wav", 1, 16, 1100, {cue, junk, smpl, plst, bext, info, odd, peak, wavl, adtl});

    // The carried chunks keep the source's order, with "plst" in its place among them. INFO is the
    // exception: it stood before "abcd" in the source but is written last, just ahead of the
    // format.
    const std::vector<std::string> all = {"cue ",      "smpl",      "plst", "bext", "abcd",
                                          "LIST adtl", "LIST INFO", "fmt ", "fact", "data"};
    const std::string adpcm = tmp.file("all.wav"), plain = tmp.file("plain.wav");
    MorvanteEncodeOptions o = encodeOpts();
    o.fCarryChunks = 1;
    ASSERT_EQ(encode(src, adpcm, &o), MORVANTE_ERR_NONE);
    const fx::ParsedRiff r = parsed(adpcm);
    EXPECT_EQ(ids(r), all);
    const fx::ParsedRiff s = parsed(src);
    // The bodies must arrive unchanged, not just the names. The lists are left out because find()
    // goes by the plain chunk id, which both of them share.
    for (const char *id : {"cue ", "smpl", "bext", "abcd", "plst"})
        EXPECT_EQ(r.find(id)->data, s.find(id)->data) << id;
    // Index 5 is the place of "LIST adtl" in the expected order above; the two have to be changed
    // together.
    EXPECT_EQ(listItems(r.chunks[5]), std::vector<std::string>{"labl"});

    ASSERT_EQ(encode(src, plain, nullptr), MORVANTE_ERR_NONE);
    EXPECT_EQ(ids(parsed(plain)),
              (std::vector<std::string>{"plst", "LIST INFO", "fmt ", "fact", "data"}));

    // Back to PCM, carried again; the frame count stays behind.
    const std::string back = tmp.file("back.wav"), backPlain = tmp.file("backplain.wav");
    MorvanteDecodeOptions d = decodeOpts();
    d.fCarryChunks = 1;
    // The source here is the file that already carries the chunks, so this covers the whole way
    // there and back.
    ASSERT_EQ(decode(adpcm, back, &d), MORVANTE_ERR_NONE);
    EXPECT_EQ(ids(parsed(back)),
              (std::vector<std::string>{"cue ", "smpl", "plst", "bext", "abcd", "LIST adtl",
                                        "LIST INFO", "fmt ", "data"}));
    ASSERT_EQ(decode(adpcm, backPlain, nullptr), MORVANTE_ERR_NONE);
    EXPECT_EQ(ids(parsed(backPlain)),
              (std::vector<std::string>{"plst", "LIST INFO", "fmt ", "data"}));
}

TEST_F(ConvertOptions, CarriedChunksAreReadBySox) {
    if (!fx::havePeers({"sox"})) return;
    const Bytes cue =
        fx::chunk("cue ", fx::cat({fx::le32(1), fx::le32(1), fx::le32(100), fx::str("data"),
                                   fx::le32(0), fx::le32(0), fx::le32(100)}));
    const std::string src = pcm("in.wav", 1, 16, 1100, {cue, fx::chunk("abcd", fx::str("xy"))});
    const std::string dst = tmp.file("out.wav");
    MorvanteEncodeOptions o = encodeOpts();
    o.fCarryChunks = 1;
    ASSERT_EQ(encode(src, dst, &o), MORVANTE_ERR_NONE);
    const auto r = fx::run("sox --i -s " + fx::shq(dst));
    ASSERT_EQ(r.status, 0) << r.err;
    // sox prints the number of samples per channel. The exact 1100 shows that it found the format
    // and data behind the carried chunks.
    EXPECT_EQ(r.out, "1100\n");
}

// An INFO item the table lacks: kept without a question when asked, asked
// about as by the exports otherwise.
TEST_F(ConvertOptions, UnknownInfoItems) {
    // A known item stands between two unknown ones, so the test can see both what is kept and how
    // the order changes.
    const Bytes info = fx::infoList({{"IPRT", "3/12"}, {"INAM", "Song"}, {"ILNG", "en"}});
    const std::string src = pcm("in.wav", 1, 16, 600, {info});
    const std::string kept = tmp.file("kept.wav"), asked = tmp.file("asked.wav");

    MorvanteEncodeOptions o = encodeOpts();
    o.fKeepUnknownInfo = 1;
    ASSERT_EQ(encode(src, kept, &o), MORVANTE_ERR_NONE);
    EXPECT_TRUE(boxes.empty());
    // Kept in a variable because the pointer from infoList() leads into it.
    const fx::ParsedRiff keptRiff = parsed(kept);
    const fx::ParsedChunk *list = infoList(keptRiff);
    ASSERT_NE(list, nullptr);
    // The known items are written first and the unknown ones after them, in the order of the
    // source. This is why INAM moves ahead of IPRT.
    EXPECT_EQ(listItems(*list), (std::vector<std::string>{"INAM", "IPRT", "ILNG"}));
    const std::string text(list->data.begin(), list->data.end());
    EXPECT_NE(text.find("3/12"), std::string::npos);

    // Decoding keeps them too.
    MorvanteDecodeOptions d = decodeOpts();
    d.fKeepUnknownInfo = 1;
    const std::string back = tmp.file("back.wav");
    ASSERT_EQ(decode(kept, back, &d), MORVANTE_ERR_NONE);
    EXPECT_TRUE(boxes.empty());
    // The temporary from parsed() lives until the end of this statement, which is long enough for
    // the pointer into it.
    EXPECT_EQ(listItems(*infoList(parsed(back))),
              (std::vector<std::string>{"INAM", "IPRT", "ILNG"}));

    // Without the flag: the question for the first unknown item, and the
    // item left out when the answer is Yes.
    ASSERT_EQ(encode(src, asked, nullptr), MORVANTE_ERR_NONE);
    // Each of the two unknown items is asked about, in source order, since the answer Yes lets the
    // reading go on.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(boxes[0].text.find("'IPRT'"), std::string::npos) << boxes[0].text;
    EXPECT_NE(boxes[1].text.find("'ILNG'"), std::string::npos) << boxes[1].text;
    EXPECT_EQ(listItems(*infoList(parsed(asked))), std::vector<std::string>{"INAM"});
    // The recorded boxes are cleared so that the next count stands for the next call alone.
    boxes.clear();
    answer = MORVANTE_IDNO;
    // The last call wrote this file, which would otherwise make the final check fail.
    std::filesystem::remove(asked);
    EXPECT_NE(encode(src, asked, nullptr), MORVANTE_ERR_NONE);
    // The answer No ends the conversion at once, so the second unknown item is not asked about.
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(asked));
}

struct Progress {
    int calls = 0;
    // pStop points straight at this field: the hook writes it while the conversion is running and
    // reading it.
    volatile int32_t stop = 0;
    int stopAt = 0; // the call that sets the stop; 0: none
};
void countProgress(void *u, uint32_t, uint32_t) {
    auto *p = static_cast<Progress *>(u);
    // The count goes up before the comparison, so the first call is number 1 and a stopAt of 0
    // matches none.
    if (++p->calls == p->stopAt) p->stop = 1;
}

TEST_F(ConvertOptions, PerCallProgressAndStop) {
    const std::string src = pcm("in.wav", 1, 16, 5000); // 10 blocks
    const std::string dst = tmp.file("out.wav");
    Progress global;
    MorvanteSetProgressHook(countProgress, &global);

    // The call's own hook is told instead of the process's.
    Progress mine;
    MorvanteEncodeOptions o = encodeOpts();
    o.pfnProgress = countProgress;
    o.pProgressUser = &mine;
    ASSERT_EQ(encode(src, dst, &o), MORVANTE_ERR_NONE);
    // One call for each block: 5000 frames at 500 a block make 10.
    EXPECT_EQ(mine.calls, 10);
    EXPECT_EQ(global.calls, 0);
    // Without one, the process's hook.
    ASSERT_EQ(encode(src, dst, nullptr), MORVANTE_ERR_NONE);
    EXPECT_EQ(global.calls, 10);

    // A stop set from the hook ends the call; the destination stays as it was.
    const Bytes before = fx::readFile(dst);
    Progress stopper;
    stopper.stopAt = 3;
    o.pProgressUser = &stopper;
    o.pStop = &stopper.stop;
    EXPECT_EQ(encode(src, dst, &o), MORVANTE_ERR_DESTCORRUPT);
    EXPECT_EQ(std::string(MorvanteGetErrorText()),
              "Conversion stopped -- destination file left as it was!");
    // The third call sets the flag and no fourth one comes, so the job ended after 3 of its 10
    // blocks.
    EXPECT_EQ(stopper.calls, 3);
    EXPECT_EQ(fx::readFile(dst), before);
    EXPECT_TRUE(tmp.leftovers().empty());

    // Decoding, the same.
    Progress dstop;
    dstop.stopAt = 2;
    MorvanteDecodeOptions d = decodeOpts();
    d.pfnProgress = countProgress;
    d.pProgressUser = &dstop;
    d.pStop = &dstop.stop;
    const std::string back = tmp.file("back.wav");
    EXPECT_EQ(decode(dst, back, &d), MORVANTE_ERR_DESTCORRUPT);
    // Here the stop falls on the second block, and the destination did not exist before, so it
    // must not exist afterwards.
    EXPECT_EQ(dstop.calls, 2);
    EXPECT_FALSE(std::filesystem::exists(back));
    // A stop flag already set stops before the first block.
    dstop = Progress{};
    // The assignment reuses the same object, so the pointers in the record still lead to it.
    dstop.stop = 1;
    EXPECT_EQ(decode(dst, back, &d), MORVANTE_ERR_DESTCORRUPT);
    // No call at all: the flag is looked at before the first block is reported.
    EXPECT_EQ(dstop.calls, 0);
    // The process's hook points to a local variable and must be gone before the test returns.
    MorvanteSetProgressHook(nullptr, nullptr);
}

TEST_F(ConvertOptions, NoReplaceRefusesAnExistingDestination) {
    const std::string src = pcm("in.wav", 1, 16, 600);
    const std::string adpcm = tmp.file("a.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, src.c_str(), adpcm.c_str()), MORVANTE_ERR_NONE);
    const std::string there = tmp.write("there.wav", fx::str("keep me"));
    const std::string dangling = tmp.file("dangling.wav");
    // The link's target does not exist, so a check that follows links would call the path free.
    // The link itself is an entry that would be lost, so it must count as an existing destination.
    std::filesystem::create_symlink(tmp.file("nowhere"), dangling);

    MorvanteEncodeOptions o = encodeOpts();
    o.fNoReplace = 1;
    MorvanteDecodeOptions d = decodeOpts();
    d.fNoReplace = 1;
    for (const std::string &dst : {there, dangling}) {
        EXPECT_EQ(encode(src, dst, &o), MORVANTE_ERR_DESTEXISTS) << dst;
        EXPECT_EQ(MorvanteGetLastError(), MORVANTE_ERR_DESTEXISTS);
        EXPECT_NE(std::string(MorvanteGetErrorReason()).find("exists"), std::string::npos);
        EXPECT_EQ(decode(adpcm, dst, &d), MORVANTE_ERR_DESTEXISTS) << dst;
    }
    EXPECT_EQ(fx::readFile(there), fx::str("keep me"));
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    // Nor may the job write through the link and create its target.
    EXPECT_FALSE(std::filesystem::exists(tmp.file("nowhere")));
    EXPECT_EQ(std::string(MorvanteGetErrorName(MORVANTE_ERR_DESTEXISTS)),
              "exists, and replacing it was not allowed");
    EXPECT_TRUE(boxes.empty());

    // A destination made while the job runs (here by its progress hook) is
    // not replaced either, and nothing of the job is left behind.
    struct Late {
        std::string path;
        bool made = false;
    } late{tmp.file("late.wav")};
    o.pProgressUser = &late;
    // A lambda without captures turns into the plain function pointer that the record needs. Its
    // state therefore travels through the user pointer.
    o.pfnProgress = [](void *u, uint32_t, uint32_t) {
        auto *l = static_cast<Late *>(u);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the job reaches its end.
        if (!l->made) std::ofstream(l->path, std::ios::binary) << "late";
        l->made = true;
    };
    // The path was free when the call began, so a check at the start alone would miss this. The
    // destination has to be tested again when the finished file is put in place.
    EXPECT_EQ(encode(src, late.path, &o), MORVANTE_ERR_DESTEXISTS);
    EXPECT_TRUE(late.made);
    EXPECT_EQ(fx::readFile(late.path), fx::str("late"));
    EXPECT_EQ(std::string(MorvanteGetErrorText()),
              "Conversion abandoned -- the destination exists!");
    EXPECT_TRUE(tmp.leftovers().empty());
    o.pfnProgress = nullptr;

    // A new path is written; without the flag an existing one is replaced.
    const std::string fresh = tmp.file("fresh.wav");
    EXPECT_EQ(encode(src, fresh, &o), MORVANTE_ERR_NONE);
    EXPECT_EQ(encode(src, there, nullptr), MORVANTE_ERR_NONE);
    // The replacement equals what the export made of the same source, so it is a complete file
    // with nothing of the old content left.
    EXPECT_EQ(fx::readFile(there), fx::readFile(adpcm));
}

// The quality field picks the encoder: the good mode's blocks are those of
// adpcmEncode4BitGood, one block per call, at any thread count and from a
// wider source reduced to the same 16-bit samples; the first mode is the
// export's.
TEST_F(ConvertOptions, QualityPicksTheEncoderAtAnyThreadCount) {
    constexpr size_t kFrames = 150000;
    const Bytes pcm16 = fx::signal(kFrames, 2, 16, 11);
    // The same samples in 24 bits, the low byte zero: they reduce to pcm16.
    Bytes pcm24;
    // Samples are stored low byte first, so the zero byte goes in front: 0x1234 becomes 00 34 12,
    // which is 0x123400.
    for (size_t i = 0; i < pcm16.size(); i += 2) {
        pcm24.push_back(0);
        pcm24.push_back(pcm16[i]);
        pcm24.push_back(pcm16[i + 1]);
    }
    const std::string src16 =
        tmp.write("in16.wav", fx::riff("WAVE", fx::cat({fx::chunk("fmt ", fx::fmtPcm(2, 22050, 16)),
                                                        fx::chunk("data", pcm16)})));
    const std::string src24 =
        tmp.write("in24.wav", fx::riff("WAVE", fx::cat({fx::chunk("fmt ", fx::fmtPcm(2, 22050, 24)),
                                                        fx::chunk("data", pcm24)})));

    // The good encoder on the source, block by block.
    waveformat_extended_tag wfPcm{};
    wfPcm.wFormatTag = WAVE_FORMAT_PCM;
    wfPcm.nChannels = 2;
    wfPcm.nSamplesPerSec = 22050;
    wfPcm.wBitsPerSample = 16;
    // Two channels of two bytes each; the byte positions below step by this frame size.
    wfPcm.nBlockAlign = 4;
    adpcmwaveformat_tag wfAdpcm{};
    ASSERT_EQ(adpcmBuildEncodeHeader(2, 22050, 0, &wfAdpcm), 1);
    Bytes expected;
    // The PCM bytes that fill one block: frames per block times 4 bytes a frame.
    const size_t cbUnit = size_t(wfAdpcm.wSamplesPerBlock) * 4;
    std::vector<uint8_t> block(wfAdpcm.wfx.nBlockAlign);
    for (size_t pos = 0; pos < pcm16.size(); pos += cbUnit) {
        const uint32_t n =
            adpcmEncode4BitGood(&wfPcm, pcm16.data() + pos, &wfAdpcm.wfx, block.data(),
                                uint32_t(std::min(cbUnit, pcm16.size() - pos)));
        expected.insert(expected.end(), block.begin(), block.begin() + n);
    }

    MorvanteEncodeOptions good = encodeOpts();
    good.iQuality = MORVANTE_QUALITY_GOOD;
    // A destructor runs on each way out, also when an ASSERT below returns early, so the worker
    // count does not leak into later tests.
    struct Restore {
        ~Restore() { WaveConvSetWorkers(-1); }
    } restore;
    // Zero workers and several must give the same bytes. Blocks that were joined in the order they
    // finished, or that shared encoder state, would show up here.
    for (int workers : {0, 3, 8}) {
        WaveConvSetWorkers(workers);
        for (const std::string &src : {src16, src24}) {
            const std::string at = src + ", " + std::to_string(workers) + " workers";
            const std::string out = tmp.file("good.wav");
            ASSERT_EQ(encode(src, out, &good), MORVANTE_ERR_NONE) << at;
            EXPECT_EQ(dataOf(out), expected) << at;
        }
    }

    // The first mode is the export's encoder, and the good mode is not it.
    MorvanteEncodeOptions first = encodeOpts();
    first.iQuality = MORVANTE_QUALITY_COMPAT;
    const std::string a = tmp.file("first.wav"), ref = tmp.file("ref.wav");
    ASSERT_EQ(encode(src16, a, &first), MORVANTE_ERR_NONE);
    ASSERT_EQ(CONVERT2ADPCM(0, src16.c_str(), ref.c_str()), MORVANTE_ERR_NONE);
    EXPECT_EQ(fx::readFile(a), fx::readFile(ref));
    EXPECT_NE(dataOf(a), expected);
    // The mode changes the codes inside the blocks but not their layout, so the sizes agree while
    // the bytes differ.
    EXPECT_EQ(dataOf(a).size(), expected.size());
}

} // namespace

namespace {

// The recommended record is what the tool converts with: a source with a
// short last block, an unknown INFO item and a chunk the exports drop comes
// out of the calls with the filled records byte for byte as out of
// `morvante encode` and `decode`, and unlike what the zero record writes.
TEST_F(ConvertOptions, RecommendedRecordsWriteWhatTheToolWrites) {
    // Built so that the recommended settings matter: the exports drop the "cue " chunk and ask
    // about IPRT, and 3000 frames do not fill the last block.
    const std::string src = tmp.write(
        "in.wav", fx::wave({fx::chunk("cue ", fx::le32(0)), fx::infoList({{"IPRT", "Track 3"}}),
                            fx::chunk("fmt ", fx::fmtPcm(2, 22050, 16)),
                            fx::chunk("data", fx::signal(3000, 2, 16, 9))}));
    MorvanteEncodeOptions e;
    // Filled with junk first, so a field that the init call forgets to set is not zero by luck.
    std::memset(&e, 0xA5, sizeof e);
    ASSERT_EQ(MorvanteEncodeOptionsInit(&e), MORVANTE_ERR_NONE);
    EXPECT_EQ(e.cbStruct, sizeof e);
    EXPECT_EQ(e.pfnProgress, nullptr);
    EXPECT_EQ(e.pStop, nullptr);
    EXPECT_EQ(e.fNoReplace, 0);
    const std::string lib = tmp.file("lib.adpcm.wav"), cli = tmp.file("cli.adpcm.wav");
    ASSERT_EQ(encode(src, lib, &e), MORVANTE_ERR_NONE);
    const std::string tool = fx::shq(MORVANTE_CLI_PATH);
    // The tool runs as a process of its own, so it shares no hooks or settings with the calls made
    // here. The paths are quoted for the shell.
    ASSERT_EQ(fx::run(tool + " encode " + fx::shq(src) + " " + fx::shq(cli)).status, 0);
    EXPECT_TRUE(fx::readFile(lib) == fx::readFile(cli));
    const std::string zero = tmp.file("zero.adpcm.wav");
    ASSERT_EQ(encode(src, zero, nullptr), MORVANTE_ERR_NONE);
    // Without this check the test would still pass if the recommended record did nothing.
    EXPECT_FALSE(fx::readFile(zero) == fx::readFile(lib));
    // Full blocks, and the chunk carried.
    const fx::ParsedRiff r = parsed(lib);
    ASSERT_NE(r.find("fmt "), nullptr);
    EXPECT_EQ(dataOf(lib).size() % rd16(r.find("fmt ")->data, 12), 0u);
    EXPECT_NE(r.find("cue "), nullptr);

    MorvanteDecodeOptions d;
    std::memset(&d, 0xA5, sizeof d);
    ASSERT_EQ(MorvanteDecodeOptionsInit(&d), MORVANTE_ERR_NONE);
    EXPECT_EQ(d.cbStruct, sizeof d);
    const std::string back = tmp.file("lib.pcm.wav"), cliBack = tmp.file("cli.pcm.wav");
    ASSERT_EQ(decode(lib, back, &d), MORVANTE_ERR_NONE);
    ASSERT_EQ(fx::run(tool + " decode " + fx::shq(lib) + " " + fx::shq(cliBack)).status, 0);
    EXPECT_TRUE(fx::readFile(back) == fx::readFile(cliBack));
    // 3000 stereo frames of 4 bytes are 12000 bytes. The padding that filled the last block is
    // gone, so the filled decode record cuts at "fact".
    EXPECT_EQ(dataOf(back).size(), 3000u * 4) << "cut at the source's frame count";
    // A block that cannot be decoded stops the conversion, as it stops the
    // tool's decode, and the destination stays as it was.
    Bytes bad = fx::readFile(lib);
    // Skips the 8 bytes of the chunk's id and size and then one whole block, which lands on the
    // first byte of the second block. The offset was parsed from the undamaged file and holds for
    // its copy.
    const size_t block = r.find("data")->offset + 8 + rd16(r.find("fmt ")->data, 12);
    bad[block] = 9; // the second block's pair index: the format holds 7
    const std::string damaged = tmp.write("bad.adpcm.wav", bad);
    ASSERT_EQ(decode(damaged, back, &d), MORVANTE_ERR_DAMAGED);
    // The first block of the damaged file is still good, so output had begun when the error came.
    // The earlier result must be there untouched, and the tool's copy of it serves as the
    // reference.
    EXPECT_TRUE(fx::readFile(back) == fx::readFile(cliBack));
    EXPECT_EQ(fx::run(tool + " decode -y " + fx::shq(damaged) + " " + fx::shq(cliBack)).status, 1);

    // There is no record to fill, so both calls report a bad parameter instead of writing through
    // null.
    EXPECT_EQ(MorvanteEncodeOptionsInit(nullptr), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(MorvanteDecodeOptionsInit(nullptr), MORVANTE_ERR_BADPARAM);
}

} // namespace
