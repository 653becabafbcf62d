// Outputs past what a WAVE file's 32-bit sizes hold: the decoding calls and
// the sample writer write RF64 there, the exports and the plain-WAVE choice
// refuse as before. The limit is lowered for the tests, so that files of a
// few kilobytes stand for files past 4 GiB; each RF64 file is read back by
// the reader, the tool and the peers to its true length.
#include "convert/wavedest.h"
#include "morvante.h"
#include "support/fixture.h"
#include "support/libtest.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

using fx::Bytes;

namespace {

constexpr uint32_t kFrames = 1000;
constexpr uint32_t kDataBytes = kFrames * 2; // 16-bit mono, decoded

uint32_t le32At(const Bytes &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
uint64_t le64At(const Bytes &b, size_t at) {
    return le32At(b, at) | uint64_t(le32At(b, at + 4)) << 32;
}
std::string id(const Bytes &b, size_t at) {
    return std::string(reinterpret_cast<const char *>(b.data() + at), 4);
}

// What a test writes with the limit lowered: a file, or the bytes of a
// memory call; a refusal gives neither.
struct Outcome {
    int32_t r;
    Bytes bytes;
};

enum class Want {
    Rf64,    // written as RF64
    Refused, // refused as too large
    Plain,   // it fits after all: plain WAVE
};
struct Case {
    const char *name;
    // Writes into path (or gives the bytes) with the limit lowered.
    std::function<Outcome(const std::string &src, const std::string &path)> write;
    Want want;
    const char *chunk; // a chunk carried from after the source's data, now before it; or null
};
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

Outcome decodeFile(const std::string &src, const std::string &path, bool plain) {
    MorvanteDecodeOptions o;
    MorvanteDecodeOptionsInit(&o);
    o.fPlainWave = plain;
    const int32_t r = MorvanteDecodeFile(src.c_str(), path.c_str(), &o);
    return {r, r == 0 ? fx::readFile(path) : Bytes{}};
}

Outcome writer(const std::string &src, const std::string &path, bool memory) {
    MorvanteReader *rd = nullptr;
    if (MorvanteReaderOpen(src.c_str(), &rd) != 0) return {-1, {}};
    std::vector<int16_t> s(kFrames);
    const int64_t n = MorvanteReaderRead(rd, s.data(), kFrames);
    MorvanteReaderClose(rd);
    if (n != kFrames) return {-1, {}};
    MorvanteWriteFormat f;
    MorvanteWriteFormatInit(&f);
    f.nSamplesPerSec = 11025;
    f.nChannels = 1;
    f.iEncoding = MORVANTE_ENCODING_PCM16;
    MorvanteWriter *w = nullptr;
    if ((memory ? MorvanteWriterOpenMemory(&f, &w) : MorvanteWriterOpen(path.c_str(), &f, &w)) != 0)
        return {-1, {}};
    // The first half fits below the limit; the second takes it past.
    for (uint32_t at = 0; at < kFrames; at += kFrames / 2) {
        const int64_t m = MorvanteWriterWrite(w, s.data() + at, kFrames / 2);
        if (m < 0) {
            MorvanteWriterAbort(w);
            return {int32_t(-m), {}};
        }
    }
    void *p = nullptr;
    uint64_t cb = 0;
    const int32_t r = MorvanteWriterClose(w, memory ? &p : nullptr, memory ? &cb : nullptr);
    Bytes b = memory ? Bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + cb)
                     : (r == 0 ? fx::readFile(path) : Bytes{});
    MorvanteFree(p);
    return {r, b};
}

const Case kCases[] = {
    {"DecodeFile", [](auto &s, auto &p) { return decodeFile(s, p, false); }, Want::Rf64, nullptr},
    {"DecodeFileCarryingATail", [](auto &s, auto &p) { return decodeFile(s + ".tail", p, false); },
     Want::Rf64, "note"},
    {"DecodeFilePlainWave", [](auto &s, auto &p) { return decodeFile(s, p, true); }, Want::Refused,
     nullptr},
    {"DecodeMemory",
     [](auto &s, auto &) {
         const Bytes src = fx::readFile(s);
         void *p = nullptr;
         uint64_t cb = 0;
         const int32_t r = MorvanteDecodeMemory(src.data(), src.size(), nullptr, &p, &cb);
         Bytes b =
             r == 0 ? Bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + cb) : Bytes{};
         MorvanteFree(p);
         return Outcome{r, b};
     },
     Want::Rf64, nullptr},
    {"Export",
     [](auto &s, auto &p) {
         return Outcome{CONVERT2PCM(0, s.c_str(), p.c_str(), 16), Bytes{}};
     },
     Want::Refused, nullptr},
    {"WriterFileGrows", [](auto &s, auto &p) { return writer(s, p, false); }, Want::Rf64, nullptr},
    {"WriterMemory", [](auto &s, auto &p) { return writer(s, p, true); }, Want::Refused, nullptr},
    // The blocks hold 1000 frames, "fact" says 300: the output stops there
    // and fits, whatever the blocks would give.
    {"DecodeCutAtFactFits", [](auto &s, auto &p) { return decodeFile(s + ".fact300", p, false); },
     Want::Plain, nullptr},
};

class Rf64Output : public ::testing::TestWithParam<Case> {
  protected:
    fx::TempDir tmp;
    std::string src, plainOut;
    void SetUp() override {
        // An ADPCM source of 1000 frames, and one with a chunk after its data.
        const std::string pcm =
            tmp.write("pcm.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)),
                                           fx::chunk("data", fx::signal(kFrames, 1, 16))}));
        src = tmp.file("src.wav");
        MorvanteEncodeOptions e;
        MorvanteEncodeOptionsInit(&e);
        ASSERT_EQ(MorvanteEncodeFile(pcm.c_str(), src.c_str(), &e), 0);
        // Even-sized: libsndfile's RF64 reader skips no pad byte after an
        // unknown chunk.
        Bytes tail = fx::cat({fx::readFile(src), fx::chunk("note", fx::str("after!"))});
        const uint32_t riff = uint32_t(tail.size() - 8);
        std::memcpy(tail.data() + 4, fx::le32(riff).data(), 4);
        tmp.write("src.wav.tail", tail);
        Bytes cut = fx::readFile(src);
        const fx::ParsedRiff parsed = fx::parseRiff(cut);
        ASSERT_NE(parsed.find("fact"), nullptr);
        std::memcpy(cut.data() + parsed.find("fact")->offset + 8, fx::le32(300).data(), 4);
        tmp.write("src.wav.fact300", cut);
        plainOut = tmp.file("plain.wav");
        ASSERT_EQ(decodeFile(src, plainOut, false).r, 0);
    }
    void TearDown() override { waveDestSetFormLimitForTests(0); }
};

TEST_P(Rf64Output, PastTheLimit) {
    const Case &c = GetParam();
    const Bytes plain = fx::readFile(plainOut);
    ASSERT_EQ(id(plain, 0), "RIFF") << "below the limit: plain WAVE";
    const fx::ParsedRiff pp = fx::parseRiff(plain);
    ASSERT_NE(pp.find("data"), nullptr);
    ASSERT_EQ(pp.find("data")->size, kDataBytes);

    // The 2044-byte file passes a limit of 1500 bytes.
    const std::string out = tmp.write("out.wav", fx::str("kept"));
    waveDestSetFormLimitForTests(1500);
    const Outcome o = c.write(src, out);
    waveDestSetFormLimitForTests(0);

    if (c.want == Want::Plain) {
        ASSERT_EQ(o.r, 0) << MorvanteGetErrorReason();
        EXPECT_EQ(id(o.bytes, 0), "RIFF");
        const fx::ParsedRiff q = fx::parseRiff(o.bytes);
        ASSERT_NE(q.find("data"), nullptr);
        EXPECT_EQ(q.find("data")->size, 600u);
        EXPECT_EQ(q.riffSize, o.bytes.size() - 8);
        return;
    }
    if (c.want == Want::Refused) {
        EXPECT_EQ(o.r, MORVANTE_ERR_DESTCORRUPT);
        EXPECT_NE(std::string(MorvanteGetErrorReason()).find("4 GiB"), std::string::npos)
            << MorvanteGetErrorReason();
        EXPECT_EQ(fx::readFile(out), fx::str("kept"));
        EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
        return;
    }
    ASSERT_EQ(o.r, 0) << MorvanteGetErrorReason();
    const Bytes &b = o.bytes;
    ASSERT_GE(b.size(), 80u);
    // The form and "ds64" right after its header, with the true sizes.
    EXPECT_EQ(id(b, 0), "RF64");
    EXPECT_EQ(le32At(b, 4), 0xFFFFFFFFu);
    EXPECT_EQ(id(b, 8), "WAVE");
    EXPECT_EQ(id(b, 12), "ds64");
    EXPECT_EQ(le32At(b, 16), 28u);
    EXPECT_EQ(le64At(b, 20), b.size() - 8);
    EXPECT_EQ(le64At(b, 28), kDataBytes);
    EXPECT_EQ(le64At(b, 36), kFrames);
    EXPECT_EQ(le32At(b, 44), 0u) << "no table";
    // The chunks after it: the plain file's, the data's size in "ds64", and
    // nothing after the data.
    size_t at = 48, dataAt = 0;
    bool sawChunk = false;
    while (at + 8 <= b.size()) {
        const uint32_t size = le32At(b, at + 4);
        if (c.chunk && id(b, at) == c.chunk) sawChunk = true;
        if (id(b, at) == "data") {
            EXPECT_EQ(size, 0xFFFFFFFFu);
            dataAt = at + 8;
            break;
        }
        at += 8 + size + (size & 1);
    }
    ASSERT_NE(dataAt, 0u);
    EXPECT_EQ(b.size(), dataAt + kDataBytes);
    EXPECT_EQ(Bytes(b.begin() + long(dataAt), b.end()), pp.find("data")->data);
    EXPECT_EQ(sawChunk, c.chunk != nullptr);

    // Read back: the reader, the tool's info, sox and libsndfile.
    const std::string path = tmp.write("rf64.wav", b);
    MorvanteReader *rd = nullptr;
    ASSERT_EQ(MorvanteReaderOpen(path.c_str(), &rd), 0) << MorvanteGetErrorReason();
    MorvanteReaderInfo ri{};
    ri.cbStruct = sizeof ri;
    ASSERT_EQ(MorvanteReaderGetInfo(rd, &ri), 0);
    EXPECT_EQ(ri.qwFrames, kFrames);
    std::vector<int16_t> s(kFrames + 10);
    EXPECT_EQ(MorvanteReaderRead(rd, s.data(), kFrames + 10), kFrames);
    MorvanteReaderClose(rd);
    EXPECT_EQ(std::memcmp(s.data(), pp.find("data")->data.data(), kDataBytes), 0);

    const auto info = fx::run(fx::shq(MORVANTE_CLI_PATH) + " info --json " + fx::shq(path));
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(nlohmann::json::parse(info.out)["frames"], kFrames);

    if (!fx::havePeers({"sox", "sndfile-info"})) return;
    const auto sox = fx::run("sox --i -s " + fx::shq(path));
    EXPECT_EQ(sox.status, 0) << sox.err;
    EXPECT_EQ(sox.out, std::to_string(kFrames) + "\n");
    const auto sf = fx::run("sndfile-info " + fx::shq(path));
    EXPECT_NE(sf.out.find("Frames      : " + std::to_string(kFrames)), std::string::npos) << sf.out;
    EXPECT_NE(sf.out.find("RF64"), std::string::npos) << sf.out;
}

INSTANTIATE_TEST_SUITE_P(Table, Rf64Output, ::testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
