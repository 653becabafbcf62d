// ADPCM blocks that cannot be decoded (a pair index the format does not
// hold): every way a file is read keeps its time, writing such a block as
// silence of its frames, and says which block it was. One table of files
// goes through the export, the options call, the check, playback and the
// tool, against the decoding of the same file before it was damaged.
#include "morvante.h"
#include "support/fixture.h"
#include "support/libtest.h"
#include "support/playback_fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using fx::Bytes;

namespace {

const std::string kCli = MORVANTE_CLI_PATH;

struct DamageCase {
    const char *name;
    uint16_t channels;
    std::vector<uint32_t> blocks; // the damaged ones, in order
    uint8_t channel;              // whose pair index is spoilt
    uint8_t pair;                 // what it is set to
    const char *firstTime;        // where the first damaged block starts, as the tool says it
};

// 22050 Hz: 1012 frames a block, mono of 512 bytes, stereo of 1024; eight
// blocks, the last one short (301 frames, an odd number of codes: in mono
// its last byte holds one code, and it decodes to one frame more).
constexpr uint32_t kRate = 22050;
constexpr uint32_t kFramesPerBlock = 1012;
constexpr uint32_t kBlocks = 8;
constexpr uint32_t kFrames = kFramesPerBlock * (kBlocks - 1) + 301;

const DamageCase kCases[] = {
    {"FirstBlockMono", 1, {0}, 0, 9, "0:00.000"},
    {"MiddleBlockStereoLeft", 2, {3}, 0, 7, "0:00.138"},
    {"MiddleBlockStereoRight", 2, {3}, 1, 200, "0:00.138"},
    {"ShortLastBlockMono", 1, {kBlocks - 1}, 0, 9, "0:00.321"},
    {"LastBlockStereo", 2, {kBlocks - 1}, 1, 8, "0:00.321"},
    {"SeveralMono", 1, {1, 2, 6}, 0, 9, "0:00.046"},
    {"SeveralStereo", 2, {2, 5, kBlocks - 1}, 0, 255, "0:00.092"},
};

std::string caseName(const ::testing::TestParamInfo<DamageCase> &i) {
    return i.param.name;
}

// The data chunk's contents of a WAVE file.
Bytes dataOf(const Bytes &file) {
    const fx::ParsedRiff riff = fx::parseRiff(file);
    const fx::ParsedChunk *data = riff.find("data");
    return data ? data->data : Bytes();
}

// The file before and after the damage, and what decoding must give.
struct Files {
    std::string good, bad;
    Bytes goodPcm16; // the good file decoded by CONVERT2PCM, 16 bits
};

Files makeFiles(const fx::TempDir &tmp, const DamageCase &c) {
    Files f;
    const std::string pcm =
        tmp.write("src.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(c.channels, kRate, 16)),
                                       fx::chunk("data", fx::signal(kFrames, c.channels, 16, 7))}));
    f.good = tmp.file("good.wav");
    EXPECT_EQ(CONVERT2ADPCM(0, pcm.c_str(), f.good.c_str()), 0);
    Bytes bytes = fx::readFile(f.good);
    const fx::ParsedRiff riff = fx::parseRiff(bytes);
    const fx::ParsedChunk *data = riff.find("data");
    EXPECT_NE(data, nullptr);
    const uint32_t align = 512u * c.channels;
    EXPECT_EQ(data->size, (kBlocks - 1) * align + 7u * c.channels + (299u * c.channels + 1) / 2);
    for (uint32_t b : c.blocks)
        bytes[data->offset + 8 + size_t(b) * align + c.channel] = c.pair;
    f.bad = tmp.write("bad.wav", bytes);
    const std::string out = tmp.file("good-pcm.wav");
    EXPECT_EQ(CONVERT2PCM(0, f.good.c_str(), out.c_str(), 16), 0);
    f.goodPcm16 = dataOf(fx::readFile(out));
    return f;
}

// The good decoding with the damaged blocks' frames silent: the time each
// sample belongs to stays where it was.
Bytes withSilence(const Bytes &good, const DamageCase &c, uint32_t bytesPerSample) {
    Bytes want = good;
    const size_t perBlock = size_t(kFramesPerBlock) * c.channels * bytesPerSample;
    for (uint32_t b : c.blocks) {
        const size_t from = b * perBlock, to = std::min(want.size(), from + perBlock);
        std::fill(want.begin() + long(from), want.begin() + long(to),
                  bytesPerSample == 1 ? 0x80 : 0x00);
    }
    return want;
}

Bytes to8Bit(const Bytes &pcm16) {
    Bytes out(pcm16.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t((int16_t(pcm16[2 * i] | pcm16[2 * i + 1] << 8) >> 8) + 128);
    return out;
}

// What the first damaged block's record must say.
void expectDamage(const MorvanteDamage &d, const DamageCase &c, uint32_t blocks) {
    EXPECT_EQ(d.dwBlocks, blocks);
    EXPECT_EQ(d.dwFirstBlock, c.blocks[0]);
    EXPECT_EQ(d.dwFirstFrame, c.blocks[0] * kFramesPerBlock);
    EXPECT_EQ(d.dwFirstFrames, c.blocks[0] == kBlocks - 1 ? 301u + (c.channels == 1) : 1012u)
        << "a mono short block of an odd number of codes decodes one frame more";
    EXPECT_EQ(d.dwPairIndex, c.pair);
    EXPECT_EQ(d.dwPairs, 7u);
}

MorvanteDamage lastDamage() {
    MorvanteDamage d{};
    d.cbStruct = sizeof d;
    EXPECT_EQ(MorvanteGetDamage(&d), MORVANTE_ERR_NONE);
    return d;
}

// ------------------------------------------------------------- the library

class DamagedLibrary : public LibraryTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedLibrary, ExportWritesSilenceInPlaceAndStillSucceeds) {
    const DamageCase &c = GetParam();
    const Files f = makeFiles(tmp, c);
    const std::string out = tmp.file("out.wav");
    ASSERT_EQ(CONVERT2PCM(0, f.bad.c_str(), out.c_str(), 16), 0) << "hosts rely on the 0";
    const Bytes got = dataOf(fx::readFile(out));
    ASSERT_EQ(got.size(), f.goodPcm16.size()) << "the damaged blocks' frames are kept";
    EXPECT_TRUE(got == withSilence(f.goodPcm16, c, 2)) << "each later sample stays in place";
    expectDamage(lastDamage(), c, uint32_t(c.blocks.size()));

    // The next conversion starts afresh.
    ASSERT_EQ(CONVERT2PCM(0, f.good.c_str(), out.c_str(), 8), 0);
    EXPECT_EQ(lastDamage().dwBlocks, 0u);
    EXPECT_TRUE(dataOf(fx::readFile(out)) == to8Bit(f.goodPcm16));
}

TEST_P(DamagedLibrary, OptionsCallWritesEightBitSilenceOrStopsAtTheFirst) {
    const DamageCase &c = GetParam();
    const Files f = makeFiles(tmp, c);
    const std::string out = tmp.file("out.wav");
    MorvanteDecodeOptions o{};
    o.cbStruct = sizeof o;
    o.dwOutputBits = 8;
    ASSERT_EQ(MorvanteDecodeFile(f.bad.c_str(), out.c_str(), &o), MORVANTE_ERR_NONE);
    EXPECT_TRUE(dataOf(fx::readFile(out)) == withSilence(to8Bit(f.goodPcm16), c, 1));
    expectDamage(lastDamage(), c, uint32_t(c.blocks.size()));

    // Stopping at the first: the destination that was there stays as it was,
    // and no temporary file is left.
    const Bytes before = fx::readFile(out);
    o.fStopAtDamage = 1;
    EXPECT_EQ(MorvanteDecodeFile(f.bad.c_str(), out.c_str(), &o), MORVANTE_ERR_DAMAGED);
    EXPECT_TRUE(fx::readFile(out) == before);
    EXPECT_TRUE(tmp.leftovers().empty());
    expectDamage(lastDamage(), c, 1);
    EXPECT_STREQ(MorvanteGetErrorName(MORVANTE_ERR_DAMAGED), "has a block that cannot be decoded");
    // A file without damage goes through with the same options.
    EXPECT_EQ(MorvanteDecodeFile(f.good.c_str(), out.c_str(), &o), MORVANTE_ERR_NONE);
    EXPECT_EQ(lastDamage().dwBlocks, 0u);
}

TEST_P(DamagedLibrary, CheckFindsEveryDamagedBlockWithoutWriting) {
    const DamageCase &c = GetParam();
    const Files f = makeFiles(tmp, c);
    for (const bool damaged : {false, true}) {
        MorvanteWaveFile *h = nullptr;
        ASSERT_EQ(MorvanteWaveOpen((damaged ? f.bad : f.good).c_str(), &h), MORVANTE_ERR_NONE);
        MorvanteDataCheck check{};
        check.cbStruct = sizeof check;
        MorvanteDamage d{};
        d.cbStruct = sizeof d;
        ASSERT_EQ(MorvanteWaveCheck(h, &check, &d), MORVANTE_ERR_NONE);
        MorvanteWaveClose(h);
        EXPECT_EQ(check.dwBlocks, kBlocks);
        EXPECT_EQ(check.dwDataHeld, check.dwDataClaimed);
        EXPECT_EQ(check.dwFrames, f.goodPcm16.size() / (2u * c.channels));
        EXPECT_EQ(check.dwFactFrames, kFrames);
        EXPECT_EQ(check.cbPartial, 0u);
        if (damaged)
            expectDamage(d, c, uint32_t(c.blocks.size()));
        else
            EXPECT_EQ(d.dwBlocks, 0u);
    }
    // Only the two files are there: nothing was written.
    EXPECT_TRUE(tmp.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedLibrary, ::testing::ValuesIn(kCases), caseName);

// ------------------------------------------------------------- playback

class DamagedPlayback : public PlaybackTest, public ::testing::WithParamInterface<DamageCase> {
  protected:
    void TearDown() override {
        MorvantePlaybackClose(hp);
        PlaybackTest::TearDown();
    }
    MorvantePlayback *hp = nullptr;
};

TEST_P(DamagedPlayback, PlaysSilenceForTheBlockAndKeepsTheClock) {
    const DamageCase &c = GetParam();
    const Files f = makeFiles(tmp, c);
    ASSERT_EQ(MorvantePlaybackOpen(f.bad.c_str(), &hp), MORVANTE_ERR_NONE);
    ASSERT_EQ(MorvantePlaybackStart(hp), MORVANTE_ERR_NONE);
    for (int i = 0; i < 1000 && MorvantePlaybackIsPlaying(hp); ++i)
        pump();
    ASSERT_FALSE(MorvantePlaybackIsPlaying(hp));
    // Every frame was played, the damaged ones as silence, in their place:
    // the clock, which counts the frames played, stays right. The sound
    // ends at the "fact" count.
    Bytes expected = withSilence(f.goodPcm16, c, 2);
    expected.resize(std::min<size_t>(expected.size(), size_t(kFrames) * 2 * c.channels));
    EXPECT_TRUE(cap().played == expected)
        << cap().played.size() << " bytes played of " << f.goodPcm16.size();
    MorvanteDamage d{};
    d.cbStruct = sizeof d;
    ASSERT_EQ(MorvantePlaybackGetDamage(hp, &d), MORVANTE_ERR_NONE);
    expectDamage(d, c, uint32_t(c.blocks.size()));

    // Played again, each block is still counted once.
    ASSERT_EQ(MorvantePlaybackStart(hp), MORVANTE_ERR_NONE);
    for (int i = 0; i < 1000 && MorvantePlaybackIsPlaying(hp); ++i)
        pump();
    ASSERT_EQ(MorvantePlaybackGetDamage(hp, &d), MORVANTE_ERR_NONE);
    EXPECT_EQ(d.dwBlocks, c.blocks.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedPlayback, ::testing::ValuesIn(kCases), caseName);

// ------------------------------------------------------------- the tool

class DamagedTool : public LibraryTest, public ::testing::WithParamInterface<DamageCase> {
  protected:
    fx::RunResult morvante(const std::string &args) { return fx::run(fx::shq(kCli) + " " + args); }
    // "'bad.wav': block 3 at 0:00.138 is damaged (pair index 9 of 7)"
    static std::string firstLine(const std::string &path, const DamageCase &c) {
        return "'" + path + "': block " + std::to_string(c.blocks[0]) + " at " + c.firstTime +
               " is damaged (pair index " + std::to_string(c.pair) + " of 7)";
    }
};

TEST_P(DamagedTool, DecodeStopsAtTheFirstDamagedBlockAndWritesNothing) {
    const DamageCase &c = GetParam();
    const Files f = makeFiles(tmp, c);
    const std::string out = tmp.file("out.wav");
    const auto r = morvante("decode " + fx::shq(f.bad) + " " + fx::shq(out));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("morvante: " + firstLine(f.bad, c) + "; nothing was written", 0), 0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));

    // An existing destination is left as it was.
    const std::string kept = tmp.write("kept.wav", fx::str("old bytes"));
    const auto again = morvante("-y decode " + fx::shq(f.bad) + " " + fx::shq(kept));
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("'" + kept + "' was left as it was"), std::string::npos) << again.err;
    EXPECT_TRUE(fx::readFile(kept) == fx::str("old bytes"));
    EXPECT_TRUE(tmp.leftovers().empty());
}

TEST_P(DamagedTool, KeepGoingWritesSilenceAndWarns) {
    const DamageCase &c = GetParam();
    const Files f = makeFiles(tmp, c);
    const std::string out = tmp.file("out.wav");
    const auto r = morvante("decode --keep-going " + fx::shq(f.bad) + " " + fx::shq(out));
    ASSERT_EQ(r.status, 0) << r.err;
    // The tool cuts at the "fact" count: the frame a mono short block
    // decodes beyond its codes goes.
    Bytes want = withSilence(f.goodPcm16, c, 2);
    want.resize(size_t(kFrames) * 2 * c.channels);
    EXPECT_TRUE(dataOf(fx::readFile(out)) == want);
    const std::string where = c.blocks.size() == 1
                                  ? firstLine(f.bad, c)
                                  : "'" + f.bad + "': " + std::to_string(c.blocks.size()) +
                                        " blocks are damaged, the first block " +
                                        std::to_string(c.blocks[0]) + " at " + c.firstTime +
                                        " (pair index " + std::to_string(c.pair) + " of 7)";
    EXPECT_EQ(r.err, "morvante: warning: " + where + "; written as silence of the same length\n");
}

TEST_P(DamagedTool, TestNamesTheDamagedFileAndPassesTheGoodOne) {
    const DamageCase &c = GetParam();
    const Files f = makeFiles(tmp, c);
    const auto r = morvante("test " + fx::shq(f.good) + " " + fx::shq(f.bad));
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string bad = c.blocks.size() == 1
                                ? firstLine(f.bad, c)
                                : "'" + f.bad + "': " + std::to_string(c.blocks.size()) +
                                      " blocks are damaged, the first block " +
                                      std::to_string(c.blocks[0]) + " at " + c.firstTime +
                                      " (pair index " + std::to_string(c.pair) + " of 7)";
    EXPECT_EQ(r.out, "'" + f.good + "': ok\n" + bad + "\n");
    const auto good = morvante("test " + fx::shq(f.good));
    EXPECT_EQ(good.status, 0) << good.out << good.err;
}

TEST_P(DamagedTool, PlaySaysTheFileIsDamaged) {
    const DamageCase &c = GetParam();
    const Files f = makeFiles(tmp, c);
    const auto r = morvante("play --device null " + fx::shq(f.bad));
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole length, and the damage named once.
    EXPECT_EQ(r.err.rfind("0:00.3 / 0:00.3  damaged file: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("block " + std::to_string(c.blocks[0]) + " at " + c.firstTime),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedTool, ::testing::ValuesIn(kCases), caseName);

// ------------------------------------------------------------- not damage

TEST(NotDamage, ShortLastBlockAndCutOffFilesAreToldApart) {
    fx::TempDir tmp;
    const std::string pcm =
        tmp.write("src.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, kRate, 16)),
                                       fx::chunk("data", fx::signal(kFrames, 1, 16, 3))}));
    const std::string adpcm = tmp.file("a.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, pcm.c_str(), adpcm.c_str()), 0);
    const Bytes whole = fx::readFile(pcm);
    const std::string cut = tmp.write("cut.wav", Bytes(whole.begin(), whole.end() - 1001));
    const auto r = fx::run(fx::shq(kCli) + " test " + fx::shq(adpcm) + " " + fx::shq(cut));
    EXPECT_EQ(r.status, 1);
    const size_t held = kFrames * 2 - 1001;
    EXPECT_EQ(r.out, "'" + adpcm + "': ok\n'" + cut + "': cut off: its data chunk claims " +
                         std::to_string(kFrames * 2) + " bytes, the file holds " +
                         std::to_string(held) +
                         " (it ends at 0:00.312); its data ends inside a frame (1 byte past "
                         "the last whole one)\n");
    // A short last block decodes as it is: a decode of the ADPCM file is not
    // stopped.
    const auto d =
        fx::run(fx::shq(kCli) + " decode " + fx::shq(adpcm) + " " + fx::shq(tmp.file("o.wav")));
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");
}

} // namespace
