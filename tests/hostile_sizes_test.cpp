// Sizes a file claims never decide the memory a reader takes: a "fmt " chunk
// is read as far as its format goes, an INFO list item by item with its texts
// held up to a cap (and the cut said), and `info` and `play` stay within a
// small address space on sparse files whose chunks claim nearly 2 GiB.
#include "morvante.h"
#include "riff/riffsup.h"
#include "support/libtest.h"
#include "support/run.h"
#include "support/tool_test.h"
#include "waveio/waveio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using fx::Bytes;

namespace {

const std::string kCli = MORVANTE_CLI_PATH;

uint32_t rd32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// The largest block the library asks for while it is recorded.
class LargestAlloc {
  public:
    LargestAlloc() { memSetAllocHook(record, this); }
    ~LargestAlloc() { memSetAllocHook(nullptr, nullptr); }
    size_t largest = 0;

  private:
    static void record(void *user, const void *, size_t cb, bool) {
        auto *self = static_cast<LargestAlloc *>(user);
        self->largest = std::max(self->largest, cb);
    }
};

// ---------------------------------------------------------------------------
// "fmt "

struct FmtCase {
    const char *name;
    Bytes fmt;          // the chunk's contents
    size_t recordBytes; // what the block keeps of them
};
void PrintTo(const FmtCase &c, std::ostream *os) {
    *os << c.name;
}

Bytes padded(Bytes b, size_t to) {
    b.resize(to, 0);
    return b;
}

const FmtCase kFmtCases[] = {
    {"PcmOf16Bytes", fx::fmtPcm(1, 11025, 16), 18},
    {"PcmInAMegabyte", padded(fx::fmtRaw(1, 1, 11025, 22050, 2, 16, 0), 1 << 20), 18},
    {"AdpcmInAMegabyte", padded(fx::fmtAdpcm(1, 11025, 256, 500), 1 << 20), 50},
    {"ExtraBytesAsFarAsCbSizeGoes", padded(fx::fmtRaw(1, 1, 11025, 22050, 2, 16, 1000), 1 << 20),
     1018},
    {"CbSizeBeyondTheChunk", padded(fx::fmtRaw(1, 1, 11025, 22050, 2, 16, 65535), 300), 300},
};

class FormatChunk : public WaveFileTest, public ::testing::WithParamInterface<FmtCase> {};

TEST_P(FormatChunk, IsReadOnlyAsFarAsTheFormatGoes) {
    const FmtCase &c = GetParam();
    const Bytes file = fx::wave({fx::chunk("fmt ", c.fmt), fx::chunk("fact", fx::le32(500)),
                                 fx::chunk("data", fx::zeros(256))});
    LargestAlloc seen;
    ASSERT_EQ(open(file), WIOERR_NOERROR);
    EXPECT_EQ(wioFormatRecordSize(wio), c.recordBytes);
    EXPECT_LT(seen.largest, 70000u) << "the chunk's size decided the memory";
    EXPECT_EQ(0, std::memcmp(&wio->wfx, c.fmt.data(), std::min<size_t>(18, c.fmt.size())));
    EXPECT_EQ(wio->dwDataBytes, 256u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FormatChunk, ::testing::ValuesIn(kFmtCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// INFO lists

class InfoInPieces : public LibraryTest {
  protected:
    void TearDown() override {
        MorvanteWaveClose(h);
        LibraryTest::TearDown();
    }
    std::string source(const Bytes &info) {
        return tmp.write("in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)), info,
                                             fx::chunk("data", fx::signal(1100, 1, 16, 4))}));
    }
    std::vector<MorvanteInfoItem> items(const std::string &path) {
        MorvanteWaveClose(h);
        h = nullptr;
        std::vector<MorvanteInfoItem> all;
        EXPECT_EQ(MorvanteWaveOpenEx(path.c_str(), MORVANTE_OPEN_KEEPUNKNOWNINFO, &h),
                  MORVANTE_ERR_NONE);
        MorvanteInfoItem it{};
        it.cbStruct = sizeof it;
        for (uint32_t i = 0; h && MorvanteWaveGetInfoItem(h, i, &it) == MORVANTE_ERR_NONE; ++i)
            all.push_back(it);
        return all;
    }
    // The items of the destination's INFO list: id and the bytes it holds.
    static std::vector<std::pair<std::string, Bytes>> written(const std::string &path) {
        const fx::ParsedRiff r = fx::parseRiff(fx::readFile(path));
        std::vector<std::pair<std::string, Bytes>> v;
        for (const auto &c : r.chunks) {
            if (c.id != "LIST" || std::string(c.data.begin(), c.data.begin() + 4) != "INFO")
                continue;
            for (size_t at = 4; at + 8 <= c.data.size();) {
                const uint32_t n = rd32(c.data, at + 4);
                v.emplace_back(
                    std::string(c.data.begin() + long(at), c.data.begin() + long(at) + 4),
                    Bytes(c.data.begin() + long(at) + 8, c.data.begin() + long(at + 8 + n)));
                at += 8 + n + (n & 1);
            }
        }
        return v;
    }
    MorvanteWaveFile *h = nullptr;
};

// A text longer than the cap is held up to it, and says so; a shorter one is
// held whole. Conversions carry every text whole.
TEST_F(InfoInPieces, LongTextsAreHeldCutAndCarriedWhole) {
    const std::string longComment(100000, 'c'), longUnknown(50000, 'u');
    const std::string src = source(fx::infoList(
        {{"ICMT", longComment}, {"INAM", "Name"}, {"IPRT", longUnknown}, {"ILNG", "en"}}));

    LargestAlloc seen;
    const auto got = items(src);
    EXPECT_LT(seen.largest, 70000u);
    ASSERT_EQ(got.size(), 4u);
    struct Want {
        const char *id;
        uint32_t cch, cutFrom;
    };
    const Want want[] = {{"ICMT", MORVANTE_INFO_TEXT_MAX, 100001},
                         {"INAM", 4, 0},
                         {"IPRT", MORVANTE_INFO_TEXT_MAX, 50001},
                         {"ILNG", 2, 0}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(want[i].id);
        EXPECT_EQ(std::string(got[i].szId), want[i].id);
        EXPECT_EQ(got[i].cchText, want[i].cch);
        EXPECT_EQ(got[i].cbCutFrom, want[i].cutFrom);
    }
    char buf[8];
    EXPECT_EQ(GETINFOTEXTN(src.c_str(), buf, sizeof buf, MORVANTE_INFO_ICMT),
              int32_t(MORVANTE_INFO_TEXT_MAX));

    // The options call with unknown items, and the export without them.
    const std::string all = tmp.file("all.wav"), plain = tmp.file("plain.wav");
    MorvanteEncodeOptions o{};
    o.cbStruct = sizeof o;
    o.fKeepUnknownInfo = 1;
    ASSERT_EQ(MorvanteEncodeFile(src.c_str(), all.c_str(), &o), MORVANTE_ERR_NONE);
    const auto terminated = [](const std::string &s) { return fx::cstr(s); };
    EXPECT_EQ(written(all),
              (std::vector<std::pair<std::string, Bytes>>{{"ICMT", terminated(longComment)},
                                                          {"INAM", terminated("Name")},
                                                          {"IPRT", terminated(longUnknown)},
                                                          {"ILNG", terminated("en")}}));
    ASSERT_EQ(CONVERT2ADPCM(0, src.c_str(), plain.c_str()), MORVANTE_ERR_NONE);
    EXPECT_EQ(written(plain),
              (std::vector<std::pair<std::string, Bytes>>{{"ICMT", terminated(longComment)},
                                                          {"INAM", terminated("Name")}}));
}

// Only so many items of unknown ids are held; a conversion carries them all.
TEST_F(InfoInPieces, EveryUnknownItemIsCarriedThoughNotAllAreHeld) {
    Bytes list = fx::str("INFO");
    for (int i = 0; i < 300; ++i) {
        char id[5];
        std::snprintf(id, sizeof id, "X%03d", i);
        list = fx::cat({list, fx::infoItem(id, std::to_string(i))});
    }
    const std::string src = source(fx::chunk("LIST", list));
    EXPECT_EQ(items(src).size(), size_t(INFO_UNKNOWN_MAX));
    const std::string out = tmp.file("out.wav");
    MorvanteEncodeOptions o{};
    o.cbStruct = sizeof o;
    o.fKeepUnknownInfo = 1;
    ASSERT_EQ(MorvanteEncodeFile(src.c_str(), out.c_str(), &o), MORVANTE_ERR_NONE);
    const auto w = written(out);
    ASSERT_EQ(w.size(), 300u);
    EXPECT_EQ(w.back().first, "X299");
    EXPECT_EQ(w.back().second, fx::cstr("299"));
}

// A record of the version before cbCutFrom is filled as far as it goes.
TEST_F(InfoInPieces, AnOlderItemRecordIsFilledAsFarAsItGoes) {
    const std::string src = source(fx::infoList({{"INAM", "Name"}}));
    ASSERT_EQ(MorvanteWaveOpenEx(src.c_str(), 0, &h), MORVANTE_ERR_NONE);
    struct {
        MorvanteInfoItem item;
        uint32_t canary;
    } rec{};
    std::memset(&rec, 0xAB, sizeof rec);
    rec.item.cbStruct = offsetof(MorvanteInfoItem, cbCutFrom);
    ASSERT_EQ(MorvanteWaveGetInfoItem(h, 0, &rec.item), MORVANTE_ERR_NONE);
    EXPECT_EQ(std::string(rec.item.pText, rec.item.cchText), "Name");
    EXPECT_EQ(rec.item.cbCutFrom, 0xABABABABu) << "written past the caller's record";
    rec.item.cbStruct = offsetof(MorvanteInfoItem, cchText);
    EXPECT_EQ(MorvanteWaveGetInfoItem(h, 0, &rec.item), MORVANTE_ERR_BADPARAM);
}

// ---------------------------------------------------------------------------
// The tool within 64 MiB of address space, on sparse files of nearly 2 GiB

constexpr uint32_t kHuge = 0x79000000; // 1.89 GiB

Bytes hdr(const char *id, uint32_t size) {
    return fx::cat({fx::str(id), fx::le32(size)});
}

// A RIFF WAVE file holding the parts at their offsets (the rest zeros, left
// as holes) and ending with a second of 16-bit 11025 Hz data.
struct Sparse {
    std::vector<std::pair<uint64_t, Bytes>> parts;
    uint64_t dataAt;
};

void writeSparse(const std::string &path, const Sparse &s) {
    const Bytes data = fx::signal(11025, 1, 16, 9);
    const uint64_t total = s.dataAt + 8 + data.size();
    std::ofstream f(path, std::ios::binary);
    const Bytes head = fx::cat({fx::str("RIFF"), fx::le32(uint32_t(total - 8)), fx::str("WAVE")});
    f.write(reinterpret_cast<const char *>(head.data()), std::streamsize(head.size()));
    for (const auto &[at, b] : s.parts) {
        f.seekp(std::streamoff(at));
        f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    }
    f.seekp(std::streamoff(s.dataAt));
    const Bytes d = fx::cat({hdr("data", uint32_t(data.size())), data});
    f.write(reinterpret_cast<const char *>(d.data()), std::streamsize(d.size()));
}

const Bytes kPcmFmt = fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16));

struct LimitCase {
    const char *name;
    Sparse file;
    std::string command; // "info" or "play"
    std::string shows;   // on standard output
};
void PrintTo(const LimitCase &c, std::ostream *os) {
    *os << c.name;
}

const LimitCase kLimitCases[] = {
    {"InfoOfAHugeFmt",
     {{{12, fx::cat({hdr("fmt ", kHuge), fx::fmtPcm(1, 11025, 16)})}}, 12 + 8 + uint64_t(kHuge)},
     "info",
     "Sample rate:  11025 Hz"},
    {"PlayOfAHugeFmt",
     {{{12, fx::cat({hdr("fmt ", kHuge), fx::fmtPcm(1, 11025, 16)})}}, 12 + 8 + uint64_t(kHuge)},
     "play",
     ""},
    {"InfoOfAHugeInfoList",
     {{{12, kPcmFmt},
       {36, fx::cat({hdr("LIST", kHuge), fx::str("INFO"), fx::infoItem("INAM", "title")})}},
      36 + 8 + uint64_t(kHuge)},
     "info",
     "INAM  Name               title"},
    {"InfoOfAHugeText",
     {{{12, kPcmFmt},
       {36, fx::cat({hdr("LIST", kHuge), fx::str("INFO"), hdr("ICMT", kHuge - 12),
                     Bytes(20000, 'x')})}},
      36 + 8 + uint64_t(kHuge)},
     "info",
     "[cut: the first 16384 of 2030043124 bytes]"},
    {"InfoOfAHugeUnknownChunk",
     {{{12, kPcmFmt}, {36, hdr("big!", kHuge)}}, 36 + 8 + uint64_t(kHuge)},
     "info",
     "Frames:       11025"},
};

class ToolWithinLimits : public ::testing::TestWithParam<LimitCase> {
  protected:
    fx::TempDir tmp;
};

TEST_P(ToolWithinLimits, On64MiB) {
    if (fx::kSanitized) GTEST_SKIP() << "a sanitizer's shadow needs more address space";
    const LimitCase &c = GetParam();
    const std::string path = tmp.file("hostile.wav");
    writeSparse(path, c.file);
    const std::string cmd = c.command == "play" ? " play --device null --quiet " : " info ";
    const auto r = fx::run("ulimit -v 65536 && " + fx::shq(kCli) + cmd + fx::shq(path));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
}

// The header's byte rate says 4 GB a second: playback buffers are sized from
// what the device is fed.
TEST(PlaybackWithinLimits, OfAFileClaimingAHugeByteRate) {
    if (fx::kSanitized) GTEST_SKIP() << "a sanitizer's shadow needs more address space";
    fx::TempDir dir;
    const std::string pcm = dir.file("pcm.wav"), adpcm = dir.file("adpcm.wav");
    ASSERT_EQ(fx::run(fx::shq(kCli) + " tone " + fx::shq(pcm) + " --seconds 0.5").status, 0);
    ASSERT_EQ(fx::run(fx::shq(kCli) + " -q encode " + fx::shq(pcm) + " " + fx::shq(adpcm)).status,
              0);
    Bytes b = fx::readFile(adpcm);
    ASSERT_EQ(std::string(b.begin() + 12, b.begin() + 16), "fmt ");
    const Bytes lie = fx::le32(0xFFFFFFFF);
    std::copy(lie.begin(), lie.end(), b.begin() + 12 + 8 + 8);
    const std::string path = dir.write("lie.wav", b);
    const auto r = fx::run("ulimit -v 65536 && " + fx::shq(kCli) + " play --device null --quiet " +
                           fx::shq(path));
    EXPECT_EQ(r.status, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(SparseFiles, ToolWithinLimits, ::testing::ValuesIn(kLimitCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
