// Which formats the codecs accept, and the destination headers built for them.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/adpcm.h"
#include "codec/adpcm_impl.h"
#include "codec/pcm.h"
#include "support/codec_fixture.h"

namespace {

using fx::Bytes;

struct PcmCase {
    const char *name;
    uint16_t tag, channels;
    uint32_t rate;
    uint16_t bits;
    int16_t valid;
};

TEST(CodecFormat, PcmValidation) {
    const PcmCase cases[] = {
        {"16-bit mono 11025", 1, 1, 11025, 16, 1},
        {"8-bit stereo 22050", 1, 2, 22050, 8, 1},
        {"16-bit stereo 44100", 1, 2, 44100, 16, 1},
        {"48000", 1, 1, 48000, 16, 0},
        {"8000", 1, 1, 8000, 16, 0},
        {"rate with a high word", 1, 1, 0x10000u + 11025, 16, 0},
        {"12 bits", 1, 1, 22050, 12, 0},
        {"24 bits", 1, 1, 22050, 24, 0},
        {"0 channels", 1, 0, 22050, 16, 0},
        {"3 channels", 1, 3, 22050, 16, 0},
        {"ADPCM tag", 2, 1, 22050, 16, 0},
    };
    for (const PcmCase &c : cases) {
        waveformat_extended_tag f = fx::pcmFormat(c.channels, c.rate, c.bits);
        f.wFormatTag = c.tag;
        EXPECT_EQ(pcmIsValidFormat(&f), c.valid) << c.name;
    }
    EXPECT_EQ(pcmIsValidFormat(nullptr), 0);

    // Block alignment and byte rate are not looked at.
    waveformat_extended_tag f = fx::pcmFormat(2, 22050, 8);
    f.nBlockAlign = 77;
    f.nAvgBytesPerSec = 1;
    f.cbSize = 999;
    EXPECT_EQ(pcmIsValidFormat(&f), 1);
}

TEST(CodecFormat, AdpcmValidation) {
    struct Case {
        const char *name;
        void (*change)(adpcmwaveformat_tag &);
        int16_t valid;
    };
    const Case cases[] = {
        {"standard", [](adpcmwaveformat_tag &) {}, 1},
        {"8000 samples per second", [](adpcmwaveformat_tag &f) { f.wfx.nSamplesPerSec = 8000; }, 1},
        {"odd block geometry",
         [](adpcmwaveformat_tag &f) {
             f.wfx.nBlockAlign = 3;
             f.wSamplesPerBlock = 0;
             f.wfx.nAvgBytesPerSec = 0;
         },
         1},
        {"PCM tag", [](adpcmwaveformat_tag &f) { f.wfx.wFormatTag = 1; }, 0},
        {"3 bits", [](adpcmwaveformat_tag &f) { f.wfx.wBitsPerSample = 3; }, 0},
        {"0 channels", [](adpcmwaveformat_tag &f) { f.wfx.nChannels = 0; }, 0},
        {"3 channels", [](adpcmwaveformat_tag &f) { f.wfx.nChannels = 3; }, 0},
        {"8 pairs", [](adpcmwaveformat_tag &f) { f.wNumCoef = 8; }, 0},
        {"6 pairs", [](adpcmwaveformat_tag &f) { f.wNumCoef = 6; }, 0},
        {"pairs reordered", [](adpcmwaveformat_tag &f) { std::swap(f.aCoef[3], f.aCoef[4]); }, 0},
        {"last coefficient changed", [](adpcmwaveformat_tag &f) { f.aCoef[6].iCoef2 = -231; }, 0},
        {"record too short for the pairs", [](adpcmwaveformat_tag &f) { f.wfx.cbSize = 31; }, 0},
        {"longer record", [](adpcmwaveformat_tag &f) { f.wfx.cbSize = 40; }, 1},
    };
    for (const Case &c : cases) {
        adpcmwaveformat_tag f = fx::adpcmFormat(1, 22050);
        c.change(f);
        EXPECT_EQ(adpcmIsValidFormat(&f.wfx), c.valid) << c.name;
    }
    EXPECT_EQ(adpcmIsValidFormat(nullptr), 0);
}

// An 18-byte record saying it has no extra bytes is refused without reading
// past it (the sanitizer build shows a read beyond the allocation).
TEST(CodecFormat, ShortAdpcmRecordIsNotReadPastItsEnd) {
    auto *p = new waveformat_extended_tag{WAVE_FORMAT_ADPCM, 1, 22050, 11179, 512, 4, 0};
    EXPECT_EQ(adpcmIsValidFormat(p), 0);
    adpcmwaveformat_tag dst{};
    EXPECT_EQ(adpcmBuildFormatHeader(p, &dst.wfx, 16), 0);
    delete p;
}

TEST(CodecFormat, AdpcmHeaderFromPcm) {
    struct Row {
        uint32_t rate;
        uint16_t channels, blockAlign, samplesPerBlock;
        uint32_t avg;
    };
    const Row rows[] = {
        {11025, 1, 256, 500, 5666},    {11025, 2, 512, 500, 11333},   {22050, 1, 512, 1012, 11179},
        {22050, 2, 1024, 1012, 22358}, {44100, 1, 1024, 2036, 22204}, {44100, 2, 2048, 2036, 44408},
    };
    for (const Row &r : rows) {
        for (uint16_t bits : {8, 16}) {
            waveformat_extended_tag src = fx::pcmFormat(r.channels, r.rate, bits);
            adpcmwaveformat_tag dst;
            std::memset(&dst, 0xAB, sizeof dst);
            ASSERT_EQ(adpcmBuildFormatHeader(&src, &dst.wfx, 0), 1);
            const std::string at = std::to_string(r.rate) + "/" + std::to_string(r.channels) + "/" +
                                   std::to_string(bits);
            EXPECT_EQ(dst.wfx.wFormatTag, 2) << at;
            EXPECT_EQ(dst.wfx.nChannels, r.channels) << at;
            EXPECT_EQ(dst.wfx.nSamplesPerSec, r.rate) << at;
            EXPECT_EQ(dst.wfx.nAvgBytesPerSec, r.avg) << at;
            EXPECT_EQ(dst.wfx.nBlockAlign, r.blockAlign) << at;
            EXPECT_EQ(dst.wfx.wBitsPerSample, 4) << at;
            EXPECT_EQ(dst.wfx.cbSize, 32) << at;
            EXPECT_EQ(dst.wSamplesPerBlock, r.samplesPerBlock) << at;
            EXPECT_EQ(dst.wNumCoef, 7) << at;
            // The record lies in the file byte for byte: check the pairs there.
            const uint8_t *b = reinterpret_cast<const uint8_t *>(&dst);
            for (int k = 0; k < 7; ++k) {
                int16_t c1, c2;
                std::memcpy(&c1, b + 22 + 4 * k, 2);
                std::memcpy(&c2, b + 24 + 4 * k, 2);
                EXPECT_EQ(c1, gaiCoef1[k]) << at << " pair " << k;
                EXPECT_EQ(c2, gaiCoef2[k]) << at << " pair " << k;
            }
            // A full block fills nBlockAlign exactly.
            const uint32_t h = 7u * r.channels;
            EXPECT_EQ(h + (r.samplesPerBlock - 2u) * r.channels / 2, r.blockAlign) << at;
        }
    }
}

TEST(CodecFormat, PcmHeaderFromAdpcm) {
    struct Row {
        uint16_t channels;
        uint32_t rate;
        int16_t decodeBits;
        uint16_t bits, blockAlign;
        uint32_t avg;
    };
    const Row rows[] = {
        {2, 11025, 16, 16, 4, 44100}, {2, 11025, 0, 8, 2, 22050},  {1, 8000, 16, 16, 2, 16000},
        {1, 22050, 8, 8, 1, 22050},   {2, 44100, 12, 8, 2, 88200}, {1, 44100, 24, 8, 1, 44100},
        {1, 11025, -16, 8, 1, 11025},
    };
    for (const Row &r : rows) {
        adpcmwaveformat_tag src = fx::adpcmFormat(r.channels, 22050);
        src.wfx.nSamplesPerSec = r.rate;
        waveformat_extended_tag dst{};
        ASSERT_EQ(adpcmBuildFormatHeader(&src.wfx, &dst, r.decodeBits), 1);
        EXPECT_EQ(dst.wFormatTag, 1);
        EXPECT_EQ(dst.nChannels, r.channels);
        EXPECT_EQ(dst.nSamplesPerSec, r.rate);
        EXPECT_EQ(dst.wBitsPerSample, r.bits) << r.decodeBits;
        EXPECT_EQ(dst.nBlockAlign, r.blockAlign) << r.decodeBits;
        EXPECT_EQ(dst.nAvgBytesPerSec, r.avg) << r.decodeBits;
        EXPECT_EQ(dst.cbSize, 0);
    }
}

TEST(CodecFormat, RefusedSourceLeavesDestinationUntouched) {
    adpcmwaveformat_tag untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);

    waveformat_extended_tag tag3 = fx::pcmFormat(1, 22050, 16);
    tag3.wFormatTag = 3;
    waveformat_extended_tag pcm48k = fx::pcmFormat(1, 48000, 16);
    adpcmwaveformat_tag reordered = fx::adpcmFormat(1, 22050);
    std::swap(reordered.aCoef[0], reordered.aCoef[1]);

    for (const waveformat_extended_tag *src : {&tag3, &pcm48k, &reordered.wfx}) {
        adpcmwaveformat_tag dst = untouched;
        EXPECT_EQ(adpcmBuildFormatHeader(src, &dst.wfx, 16), 0);
        EXPECT_EQ(std::memcmp(&dst, &untouched, sizeof dst), 0);
    }
}

// The shape of a block: frames from bytes and bytes from frames, both ways
// for one and two channels; a block always has its whole header, and a
// short mono block's odd last code takes a byte of its own.
TEST(CodecFormat, BlockShape) {
    struct Case {
        uint32_t nChannels, cbBlock, nFrames; // the frames cbBlock holds
        uint32_t cbForFrames;                 // the bytes nFrames take
    };
    const Case cases[] = {
        {1, 256, 500, 256}, {2, 512, 500, 512}, {1, 1024, 2036, 1024}, {2, 2048, 2036, 2048},
        {1, 7, 2, 7},       {2, 14, 2, 14},     {1, 8, 4, 8},          {2, 15, 3, 15},
        {1, 6, 0, 7},       {2, 13, 0, 14},     {0, 100, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(adpcmBlockFrames(c.cbBlock, c.nChannels), c.nFrames)
            << c.nChannels << " " << c.cbBlock;
        EXPECT_EQ(adpcmBlockBytes(c.nFrames, c.nChannels), c.cbForFrames)
            << c.nChannels << " " << c.cbBlock;
    }
    EXPECT_EQ(adpcmBlockBytes(499, 1), 256u) << "odd last code";
    EXPECT_EQ(adpcmBlockBytes(3, 1), 8u) << "odd last code";
    EXPECT_EQ(adpcmBlockBytes(1, 2), 14u) << "header only";

    // The decoder's destination: a block's frames per started unit.
    const adpcmwaveformat_tag f = fx::adpcmFormatRaw(1, 256, 500);
    EXPECT_EQ(adpcmDecodedFrames(&f, 1), 500u);
    EXPECT_EQ(adpcmDecodedFrames(&f, 256), 500u);
    EXPECT_EQ(adpcmDecodedFrames(&f, 257), 1000u);
    const adpcmwaveformat_tag g = fx::adpcmFormatRaw(1, 0, 500);
    EXPECT_EQ(adpcmDecodedFrames(&g, 100000), 500u) << "no unit: the source is one";
}

// Frames per block and frames of a data extent: what the record claims, as
// far as the blocks' bytes hold it, and a last short block what fits in it.
TEST(CodecFormat, FramesPerBlockAndDataFrames) {
    struct Case {
        uint32_t spb, nBlockAlign, nChannels;
        uint32_t nPerBlock;     // adpcmFramesPerBlock
        uint64_t cbData, nData; // adpcmDataFrames of cbData bytes
    };
    const Case cases[] = {
        {500, 256, 1, 500, 256 * 3, 1500},         // whole blocks
        {499, 256, 1, 499, 256 * 2 + 8, 1002},     // fewer than the block holds; a last of 4 frames
        {2000, 256, 1, 500, 256 + 100, 500 + 188}, // a claim past the block's bytes
        {500, 256, 1, 500, 256 + 6, 500},          // a last piece short of its header adds none
        {1012, 1024, 2, 1012, 1024 + 15, 1012 + 3},
        {500, 6, 1, 0, 600, 0}, // a block without room for its header
        {500, 0, 1, 0, 600, 0}, // no block size
    };
    for (const Case &c : cases) {
        EXPECT_EQ(adpcmFramesPerBlock(c.spb, c.nBlockAlign, c.nChannels), c.nPerBlock)
            << c.spb << " " << c.nBlockAlign;
        EXPECT_EQ(adpcmDataFrames(c.spb, c.nBlockAlign, c.nChannels, c.cbData), c.nData)
            << c.spb << " " << c.nBlockAlign << " " << c.cbData;
    }
    const adpcmwaveformat_tag f = fx::adpcmFormatRaw(1, 256, 2000);
    EXPECT_EQ(adpcmFramesPerBlock(&f), 500u);
}

// The block header as it lies in the file: the predictor bytes, then each
// 16-bit field for every channel before the next, little-endian.
TEST(CodecFormat, BlockHeaderLayout) {
    const Bytes stereo = {0x01, 0x06,              // predictors
                          0x10, 0x00, 0x9C, 0xFF,  // deltas 16, -100
                          0x34, 0x12, 0x00, 0x80,  // sample 1: 0x1234, -32768
                          0xFF, 0x7F, 0xFE, 0xFF}; // sample 2: 32767, -2
    const adpcm_detail::BlockHeader h{{1, 6}, {16, -100}, {0x1234, -32768}, {32767, -2}};
    Bytes out(stereo.size() + 1, 0xEE);
    adpcm_detail::writeBlockHeader(out.data(), 2, h);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), stereo);
    EXPECT_EQ(out.back(), 0xEE) << "nothing past the header";

    adpcm_detail::BlockHeader r{};
    adpcm_detail::readBlockHeader(stereo.data(), 2, r);
    EXPECT_EQ(std::memcmp(&r, &h, sizeof r), 0);

    const Bytes mono = {0x03, 0x10, 0x00, 0x2C, 0x01, 0xD4, 0xFE};
    adpcm_detail::readBlockHeader(mono.data(), 1, r);
    EXPECT_EQ(r.abPredictor[0], 3);
    EXPECT_EQ(r.aiDelta[0], 16);
    EXPECT_EQ(r.aiSamp1[0], 300);
    EXPECT_EQ(r.aiSamp2[0], -300);
    Bytes monoOut(mono.size());
    adpcm_detail::writeBlockHeader(monoOut.data(), 1, r);
    EXPECT_EQ(monoOut, mono);
}

} // namespace
