/*
 * Checks how RIFF wave files are opened into a block, and the sample, byte and time arithmetic
 * that goes with it. An open test builds a file image in memory and passes it to the fixture's
 * open(), then looks at the result code, the block left in wio, and the message boxes and trace
 * lines recorded on the way. The reply to a question comes from the fixture's answer, so a test
 * sets it before the open that asks. Chunk order, sizes and bounds go through one table of cases.
 * The arithmetic tests need no file and fill a bare format header instead.
 */
#include "support/libtest.h"
#include "waveio/waveio.h"
#include "waveio/wavesup.h"

#include <cstring>

using fx::Bytes;

namespace {

// At 8-bit mono one byte is one sample, so the rows below that rely on this header without a
// usable "fact" expect equal byte and sample counts. The chunk takes 24 bytes in a file: an 8-byte
// chunk header and 16 bytes of format.
const Bytes kFmtPcm = fx::chunk("fmt ", fx::fmtPcm(1, 11025, 8));

using WaveOpen = WaveFileTest;

// Without a "fact" chunk the sample count comes from the data size: 1764000 bytes at 4 bytes per
// stereo frame is 441000. The data offset is 12 bytes of RIFF header, 24 of "fmt " and the 8-byte
// header of "data" itself. The block reserves 18 bytes for the format although the file holds 16,
// because cbSize is part of the structure.
TEST_F(WaveOpen, PlainPcmFile) {
    const Bytes fmt = fx::fmtPcm(2, 44100, 16);
    ASSERT_EQ(open(fx::wave({fx::chunk("fmt ", fmt), fx::chunk("data", fx::zeros(1764000))})), 0);
    EXPECT_EQ(wio->dwDataSamples, 441000u);
    EXPECT_EQ(wio->dwDataBytes, 1764000u);
    EXPECT_EQ(wio->dwDataOffset, 12u + 24 + 8);
    EXPECT_EQ(wio->wfx.nChannels, 2);
    EXPECT_EQ(wio->wfx.cbSize, 0) << "a 16-byte header reads as cbSize 0";
    EXPECT_EQ(wio->dwSize, WIO_FIXED_SIZE + 18);
    EXPECT_EQ(wio->dwFlags, 0u);
    EXPECT_NE(wio->pInfo, nullptr);
    EXPECT_EQ(wio->pDisp, nullptr);
    EXPECT_TRUE(boxes.empty());
}

// The 50 bytes are the 18-byte header and 32 extra bytes, which follow it directly in the block
// and are reached through ab. The "fact" value is two blocks of 1012 samples, matching the 1024
// data bytes at 512 per block.
TEST_F(WaveOpen, AdpcmFormatChunkIsStoredWhole) {
    const Bytes fmt = fx::fmtAdpcm(1, 22050, 512, 1012);
    ASSERT_EQ(fmt.size(), 50u);
    ASSERT_EQ(open(fx::wave({fx::chunk("fmt ", fmt), fx::chunk("fact", fx::le32(2024)),
                             fx::chunk("data", fx::zeros(1024))})),
              0);
    EXPECT_EQ(wio->dwSize, WIO_FIXED_SIZE + 50);
    EXPECT_EQ(std::memcmp(&wio->wfx, fmt.data(), 50), 0);
    EXPECT_EQ(Bytes(wio->ab, wio->ab + 32), Bytes(fmt.begin() + 18, fmt.end()));
    EXPECT_EQ(wio->dwDataSamples, 2024u);
}

// One row of the chunk table. A row that expects a failure gives the result only, since the
// expected values after it are compared just when the open succeeds.
struct ChunkCase {
    const char *name;
    Bytes file;
    int32_t result;
    uint32_t dataOffset = 0, dataBytes = 0, samples = 0; // when the open succeeds
    uint16_t channels = 1;                               // of the format that won
};

class WaveWalk : public WaveOpen, public ::testing::WithParamInterface<ChunkCase> {};

// A failed open must leave wio null, so the test returns before it would read a block that does
// not exist.
TEST_P(WaveWalk, ChunksAreTakenAsTheFileOrdersThem) {
    const ChunkCase &c = GetParam();
    ASSERT_EQ(open(c.file), c.result);
    if (c.result != 0) {
        EXPECT_EQ(wio, nullptr);
        return;
    }
    EXPECT_EQ(wio->dwDataOffset, c.dataOffset);
    EXPECT_EQ(wio->dwDataBytes, c.dataBytes);
    EXPECT_EQ(wio->dwDataSamples, c.samples);
    EXPECT_EQ(wio->wfx.nChannels, c.channels);
}

// Writes the RIFF size as given instead of computing it, so a case can state a size that disagrees
// with the bytes that follow. A truthful size counts from "WAVE": 4 + 24 + 8 + 4 = 40 for the PCM
// format and four data bytes.
Bytes riffWith(uint32_t size, const Bytes &body) {
    return fx::cat({fx::str("RIFF"), fx::le32(size), fx::str("WAVE"), body});
}

// Expected offsets are sums: 12 for the RIFF header, the full length of each chunk before the
// data, then 8 for the data chunk's own header. An odd chunk counts its pad byte, so three bytes
// of "junk" take 8 + 3 + 1 = 12. Bounds are tested against the stated RIFF size, not the real file
// length, which is why data cut off by the file end still opens. In the wrap case the data starts
// at 44, and 44 + 0xFFFFFFF0 would come to 28 in 32 bits and look in range.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveWalk,
    ::testing::Values(
        ChunkCase{"TwoFormatsFirstWins",
                  fx::wave({kFmtPcm, fx::chunk("fmt ", fx::fmtPcm(2, 11025, 8)),
                            fx::chunk("data", fx::zeros(8))}),
                  0, 12 + 24 + 24 + 8, 8, 8, 1},
        ChunkCase{"EmptyDataThenData",
                  fx::wave({kFmtPcm, fx::chunk("data", {}), fx::chunk("data", fx::zeros(6))}), 0,
                  12 + 24 + 8 + 8, 6, 6},
        ChunkCase{"NoDataChunk", fx::wave({kFmtPcm}), 0, 0, 0, 0},
        ChunkCase{
            "DataAndFactBeforeFormat",
            fx::wave({fx::chunk("data", fx::zeros(4)), fx::chunk("fact", fx::le32(77)), kFmtPcm}),
            0, 20, 4, 77},
        ChunkCase{
            "FactWinsForPcmToo",
            fx::wave({kFmtPcm, fx::chunk("fact", fx::le32(3)), fx::chunk("data", fx::zeros(100))}),
            0, 12 + 24 + 12 + 8, 100, 3},
        ChunkCase{"FactOfAllOnesCountsAsNone",
                  fx::wave({kFmtPcm, fx::chunk("fact", fx::le32(0xFFFFFFFF)),
                            fx::chunk("fact", fx::le32(9)), fx::chunk("data", fx::zeros(100))}),
                  0, 12 + 24 + 24 + 8, 100, 9},
        ChunkCase{
            "FactShorterThanItsCountIsIgnored",
            fx::wave({kFmtPcm, fx::chunk("fact", fx::le16(5)), fx::chunk("data", fx::zeros(100))}),
            0, 12 + 24 + 10 + 8, 100, 100},
        ChunkCase{
            "OddChunkIsPadded",
            fx::wave({fx::chunk("junk", fx::zeros(3)), kFmtPcm, fx::chunk("data", fx::zeros(2))}),
            0, 12 + 12 + 24 + 8, 2, 2},
        ChunkCase{"ZeroAverageRateGivesNoSamples",
                  fx::wave({fx::chunk("fmt ", fx::fmtRaw(1, 1, 8000, 0, 1, 8)),
                            fx::chunk("data", fx::zeros(50))}),
                  0, 12 + 24 + 8, 50, 0},
        ChunkCase{"ChunkEndingAtTheRiffEnd",
                  riffWith(4 + 24 + 8 + 4, fx::cat({kFmtPcm, fx::chunk("data", fx::zeros(4))})), 0,
                  12 + 24 + 8, 4, 4},
        ChunkCase{"ChunkOneBytePastTheRiffEnd",
                  riffWith(4 + 24 + 8 + 3, fx::cat({kFmtPcm, fx::chunk("data", fx::zeros(4))})),
                  106},
        ChunkCase{"HugeSizeDoesNotWrapPastTheBoundTest",
                  riffWith(0xFFFFFFF0, fx::cat({kFmtPcm, fx::str("data"), fx::le32(0xFFFFFFF0)})),
                  106},
        ChunkCase{"DataPastTheFileEndIsNotSeenAtOpen",
                  riffWith(4 + 24 + 8 + 1000,
                           fx::cat({kFmtPcm, fx::str("data"), fx::le32(1000), fx::zeros(10)})),
                  0, 12 + 24 + 8, 1000, 1000},
        ChunkCase{"NoFormatChunk", fx::wave({fx::chunk("data", fx::zeros(4))}), 101},
        ChunkCase{"NotRiff", fx::cat({fx::str("RIFX"), fx::le32(4), fx::str("WAVE")}), 106},
        ChunkCase{"RiffOfAnotherForm", fx::riff("AVI ", kFmtPcm), 106},
        ChunkCase{"EmptyFile", {}, 106},
        ChunkCase{"FormatLargerThanTheFile",
                  riffWith(0x7FFFFFFF, fx::cat({fx::str("fmt "), fx::le32(0x7FFFFF00),
                                                fx::fmtPcm(1, 8000, 8)})),
                  106},
        ChunkCase{"FormatOfAllOnesSize",
                  riffWith(0xFFFFFFFF, fx::cat({fx::str("fmt "), fx::le32(0xFFFFFFF0),
                                                fx::fmtPcm(1, 8000, 8)})),
                  106}),
    [](const auto &info) { return info.param.name; });

// The format chunk holds only the two bytes of the tag. The average byte rate therefore reads as
// zero, and it is the divisor that turns data bytes into samples.
TEST_F(WaveOpen, ShortFormatChunkLeavesTheRestOfTheHeaderZero) {
    ASSERT_EQ(open(fx::wave({fx::chunk("fmt ", fx::le16(1)), fx::chunk("data", fx::zeros(4))})), 0);
    EXPECT_EQ(wio->wfx.wFormatTag, 1);
    EXPECT_EQ(wio->wfx.nAvgBytesPerSec, 0u);
    EXPECT_EQ(wio->dwDataSamples, 0u) << "no divisor: no samples, and no trap";
}

// ADPCM needs the count in "fact", so its absence raises exactly one question. Reply 6 loads the
// file with a sample count of 0 instead of an estimate; reply 7 ends the open with 108 and no
// block.
TEST_F(WaveOpen, MissingFactQuestion) {
    const Bytes file = fx::wave(
        {fx::chunk("fmt ", fx::fmtAdpcm(1, 22050, 512, 1012)), fx::chunk("data", fx::zeros(512))});
    for (int32_t reply : {6, 7}) {
        boxes.clear();
        answer = reply;
        const int32_t r = open(file);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, "wioFileOpen");
        EXPECT_EQ(boxes[0].text,
                  "This wave file does not have a 'fact' chunk and requires one! This is "
                  "completely invalid and MUST be fixed! Attempt to load it anyway?");
        EXPECT_EQ(boxes[0].style, 0x2034u);
        if (reply == 6) {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(wio->dwDataSamples, 0u);
        } else {
            EXPECT_EQ(r, 108);
            EXPECT_EQ(wio, nullptr);
        }
    }
}

TEST_F(WaveOpen, ResultsWithoutAFileOrBlock) {
    EXPECT_EQ(wioFileOpen(nullptr, "x", 0), 104);
    // A made-up non-null address, so that the null stored by the failed open can be told from a
    // pointer left untouched. The last close below relies on that null.
    tWAVEIOCB *p = reinterpret_cast<tWAVEIOCB *>(uintptr_t(8));
    EXPECT_EQ(wioFileOpen(&p, tmp.file("missing.wav").c_str(), 0), 106);
    EXPECT_EQ(p, nullptr) << "a failed open stores a null block";
    EXPECT_EQ(wioFileClose(nullptr, 0), 104);
    EXPECT_EQ(wioFileClose(&p, 0), 104);
}

TEST_F(WaveOpen, CloseReleasesTheBlockAndTracesTheBufferRelease) {
    ASSERT_EQ(
        open(fx::wave({kFmtPcm, fx::infoList({{"INAM", "n"}}), fx::chunk("data", fx::zeros(4))})),
        0);
    // Drops whatever the open traced, so the comparison at the end covers the close alone.
    trace.clear();
    tWAVEIOCB *p = wio;
    EXPECT_EQ(wioFileClose(&p, 0), 0);
    EXPECT_EQ(p, wio) << "the caller's pointer is left as it was";
    // The block is released but the close does not null the pointer, so the fixture's copy is
    // cleared by hand to keep it from being used again.
    wio = nullptr;
    EXPECT_EQ(trace, (std::vector<std::string>{"MORVANTE: ", "FreeWaveHeaders!\r\n\r\n"}));
}

TEST_F(WaveOpen, FailuresAfterTheBlockExistsReleaseEverything) {
    // The format is read, then the INFO list refuses the file: the block,
    // the holder and the list's bytes must all go (the base checks leaks).
    answer = 7;
    EXPECT_EQ(
        open(fx::wave({kFmtPcm, fx::infoList({{"ZZZZ", "?"}}), fx::chunk("data", fx::zeros(4))})),
        WIOERR_USERCANCEL);
    // The INFO list is valid this time and the reply of 7 still stands, so it is the question
    // about the missing "fact" that ends the open.
    EXPECT_EQ(open(fx::wave({fx::chunk("fmt ", fx::fmtAdpcm(1, 22050, 512, 1012)),
                             fx::infoList({{"INAM", "n"}})})),
              WIOERR_BADFILE);
    // The stated size of 36 covers "WAVE", the format chunk and just the 8-byte header of the
    // list, so the list's body runs past the RIFF end.
    EXPECT_EQ(open(riffWith(4 + 24 + 8, fx::cat({kFmtPcm, fx::infoList({{"INAM", "n"}})}))),
              WIOERR_FILEERROR);
}

// Wave arithmetic and names.

waveformat_extended_tag format(uint16_t tag, uint32_t rate, uint32_t avg, uint16_t align) {
    // Channel count, bit depth and cbSize stay zero, which shows that the conversions below rest
    // on the rates and the block size alone.
    waveformat_extended_tag f{};
    f.wFormatTag = tag;
    f.nSamplesPerSec = rate;
    f.nAvgBytesPerSec = avg;
    f.nBlockAlign = align;
    return f;
}

// Times are in milliseconds. For the ADPCM line, 8820 samples at 22050 Hz last 0.4 s, which is
// 4462 bytes at 11155 per second, and eight whole blocks of 512 make 4096. The nested calls go
// from time to samples to bytes: 400 ms of stereo is 17640 frames, or 70560 bytes.
TEST(WaveArithmetic, Conversions) {
    const auto adpcm = format(2, 22050, 11155, 512);
    EXPECT_EQ(wsupSamplesToBytes(&adpcm, 8820), 4096u) << "4462 rounded down to whole blocks";
    const auto pcm8 = format(1, 11025, 11025, 1);
    EXPECT_EQ(wsupTimeToSamples(&pcm8, 400), 4410u);
    const auto pcm16 = format(1, 22050, 44100, 2);
    EXPECT_EQ(wsupSamplesToTime(&pcm16, 8820), 400u);
    EXPECT_EQ(wsupSamplesToBytes(&pcm16, wsupTimeToSamples(&pcm16, 400)), 17640u);
    const auto stereo = format(1, 44100, 176400, 4);
    EXPECT_EQ(wsupBytesToSamples(&stereo, 1764000), 441000u);
    EXPECT_EQ(wsupSamplesToBytes(&stereo, wsupTimeToSamples(&stereo, 400)), 70560u);
}

TEST(WaveArithmetic, ZeroRatesAndBlockSizesDoNotTrap) {
    const auto zero = format(1, 0, 0, 0);
    EXPECT_EQ(wsupBytesToSamples(&zero, 1000), 0u);
    EXPECT_EQ(wsupSamplesToTime(&zero, 1000), 0u);
    const auto noAlign = format(1, 8000, 8000, 0);
    EXPECT_EQ(wsupSamplesToBytes(&noAlign, 123), 123u) << "not rounded without a block size";
}

// The result is a * b / c with the fraction cut off, so 15 / 2 gives 7. Both a zero divisor and a
// quotient that does not fit 32 bits return 0, which a caller cannot tell from a true zero.
TEST(MulDiv32, ExactProductTruncatedQuotient) {
    EXPECT_EQ(MULDIV32(3, 5, 2), 7u);
    EXPECT_EQ(MULDIV32(0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF), 0x7FFFFFFFu)
        << "the product needs 62 bits";
    EXPECT_EQ(MULDIV32(4000000000u, 3, 4), 3000000000u)
        << "operands at and above 2^31 are unsigned";
    EXPECT_EQ(MULDIV32(0, 5, 7), 0u);
    EXPECT_EQ(MULDIV32(5, 7, 1), 35u);
    EXPECT_EQ(MULDIV32(1, 1, 0), 0u) << "zero divisor";
    EXPECT_EQ(MULDIV32(0xFFFFFFFF, 0xFFFFFFFF, 1), 0u) << "quotient past 32 bits";
}

TEST(FormatNames, TableAndUnknown) {
    const std::pair<uint16_t, const char *> cases[] = {{0, "Reserved for Unknown"},
                                                       {1, "PCM"},
                                                       {2, "ADPCM"},
                                                       {3, "<<Unknown Format>>"},
                                                       {17, "IMA ADPCM"},
                                                       {34, "DSP Group's Truespeech"},
                                                       {0x200, "Creative's ADPCM"},
                                                       {0xFFFF, "<<Unknown Format>>"}};
    for (const auto &[tag, name] : cases) {
        const auto f = format(tag, 0, 0, 0);
        char buf[32];
        // The fill leaves no terminator in the buffer, so the string comparison holds only if the
        // function writes its own.
        std::memset(buf, 'x', sizeof buf);
        wsupGetFormatName(&f, buf);
        EXPECT_STREQ(buf, name) << tag;
    }
}

} // namespace
