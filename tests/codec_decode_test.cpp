// The ADPCM decoder: worked blocks, short and bad input, and the destination
// capacity of formats whose unit holds more than one block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codec/adpcm.h"
#include "codec/adpcm_impl.h"
#include "support/codec_fixture.h"

namespace {

using fx::Bytes;

struct DecodeResult {
    uint32_t n;
    Bytes out; // the whole destination, canary bytes included
};

constexpr uint8_t CANARY = 0xEE;

// Decodes in one call into a destination of cbDst bytes followed by canary
// bytes.
DecodeResult decodeOnce(const adpcmwaveformat_tag &f, const Bytes &src, uint16_t wBits,
                        size_t cbDst = 16384) {
    waveformat_extended_tag pcm{};
    pcm.wBitsPerSample = wBits;
    DecodeResult r{0, Bytes(cbDst + 16, CANARY)};
    r.n = adpcmDecode4Bit(&f.wfx, src.data(), &pcm, r.out.data(), uint32_t(src.size()));
    return r;
}

std::vector<int16_t> samples(const DecodeResult &r) {
    return fx::toSamples16(Bytes(r.out.begin(), r.out.begin() + r.n));
}

bool canaryIntactFrom(const DecodeResult &r, size_t from) {
    for (size_t i = from; i < r.out.size(); ++i)
        if (r.out[i] != CANARY) return false;
    return true;
}

TEST(CodecDecode, WorkedBlocks) {
    struct Case {
        const char *name;
        uint16_t channels, samplesPerBlock;
        Bytes block;
        std::vector<int16_t> expected; // 16-bit output
    };
    const Case cases[] = {
        // Pair 0, step 16, both samples 0, codes 7 and 0.
        {"codes 7 0", 1, 4, {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70}, {0, 0, 112, 112}},
        // The step goes 16, 38, 34: a third code 7 adds 7 * 34.
        {"adapted steps",
         1,
         6,
         {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0x70},
         {0, 0, 112, 112, 350, 350}},
        {"header only", 1, 2, {0x00, 0x10, 0x00, 0x2C, 0x01, 0xD4, 0xFE}, {-300, 300}},
        {"stereo header",
         2,
         2,
         {0x00, 0x01, 0x10, 0x00, 0x10, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00},
         {3, 4, 1, 2}},
        // A header step of 0 is used as it is; the adapted one is held at 16.
        {"step 0", 1, 4, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x77}, {0, 0, 0, 112}},
        // A step of -100: 7 * -100, then (614 * -100) >> 8 = -240 is held at 16.
        {"negative step",
         1,
         4,
         {0x00, 0x9C, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x77},
         {0, 0, -700, -588}},
        // Pair 1 (512, -256) from 50, 100: predictions 150 and 200; code -8
        // (nibble 8) with the step held at 16 takes 128 off.
        {"pair 1", 1, 4, {0x01, 0x10, 0x00, 0x64, 0x00, 0x32, 0x00, 0x08}, {50, 100, 150, 72}},
        // Pair 5 (460, -208) after -1 and 0: the sum -460 floors to -2.
        {"floored prediction", 1, 3, {0x05, 0x10, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00}, {0, -1, -2}},
        // Samples are limited to 16 bits; the step 614 * 32767 >> 8 wraps to
        // 13051, and -8 * 13051 + 32767 is limited below.
        {"limited",
         1,
         4,
         {0x00, 0xFF, 0x7F, 0xFF, 0x7F, 0x00, 0x00, 0x78},
         {0, 32767, 32767, -32768}},
        // Stereo codes: left in the high nibble.
        {"stereo codes",
         2,
         3,
         {0x00, 0x00, 0x10, 0x00, 0x20, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x1F},
         {0, 0, 0, 0, 16, -32}},
    };
    for (const Case &c : cases) {
        adpcmwaveformat_tag f =
            fx::adpcmFormatRaw(c.channels, uint16_t(c.block.size()), c.samplesPerBlock);
        DecodeResult r = decodeOnce(f, c.block, 16);
        EXPECT_EQ(samples(r), c.expected) << c.name;
        EXPECT_TRUE(canaryIntactFrom(r, r.n)) << c.name;
    }
}

TEST(CodecDecode, EightBitOutput) {
    // Two stereo header-only blocks: the samples -32768, -1, 0, 255, then
    // 256, 32767, -256, -257.
    const Bytes src =
        fx::cat2(Bytes{0, 0, 0x10, 0, 0x10, 0, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x80, 0xFF, 0xFF},
                 Bytes{0, 0, 0x10, 0, 0x10, 0, 0x00, 0xFF, 0xFF, 0xFE, 0x00, 0x01, 0xFF, 0x7F});
    adpcmwaveformat_tag f = fx::adpcmFormatRaw(2, 14, 2);
    DecodeResult r = decodeOnce(f, src, 8);
    ASSERT_EQ(r.n, 8u);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 8),
              (Bytes{0x00, 0x7F, 0x80, 0x80, 0x81, 0xFF, 0x7F, 0x7E}));
}

TEST(CodecDecode, ShortSource) {
    const Bytes header = {0x00, 0x10, 0x00, 0x2C, 0x01, 0xD4, 0xFE};
    adpcmwaveformat_tag mono = fx::adpcmFormat(1, 11025); // 500 frames in 256 bytes
    adpcmwaveformat_tag stereo = fx::adpcmFormat(2, 11025);
    struct Case {
        const char *name;
        const adpcmwaveformat_tag &f;
        size_t cbSrc;
        uint32_t frames;
    };
    const Case cases[] = {
        {"6 bytes: incomplete header", mono, 6, 0},
        {"header only", mono, 7, 2},
        {"header and 10 code bytes", mono, 17, 22},
        {"a full block and the start of a header", mono, 258, 500},
        {"a full block, a header and 10 code bytes", mono, 256 + 17, 522},
        {"stereo: 13 bytes", stereo, 13, 0},
        {"stereo header and 5 code bytes", stereo, 19, 7},
        {"one byte", mono, 1, 0},
        {"nothing", mono, 0, 0},
    };
    for (const Case &c : cases) {
        Bytes src(c.cbSrc, 0);
        if (c.f.wfx.nChannels == 1)
            for (size_t i = 0; i < src.size(); i += 256)
                std::memcpy(src.data() + i, header.data(), std::min<size_t>(7, src.size() - i));
        DecodeResult r = decodeOnce(c.f, src, 16);
        EXPECT_EQ(r.n, c.frames * 2u * c.f.wfx.nChannels) << c.name;
        EXPECT_TRUE(canaryIntactFrom(r, r.n)) << c.name;
    }
}

TEST(CodecDecode, FullBlocks) {
    struct Case {
        uint16_t channels;
        uint32_t rate;
        uint16_t bits;
        uint32_t bytes;
    };
    const Case cases[] = {{1, 11025, 16, 1000},
                          {1, 11025, 8, 500},
                          {2, 44100, 16, 8144},
                          {2, 44100, 8, 4072},
                          {1, 22050, 16, 2024}};
    for (const Case &c : cases) {
        adpcmwaveformat_tag f = fx::adpcmFormat(c.channels, c.rate);
        Bytes block(f.wfx.nBlockAlign, 0x5A);
        block[0] = 1;
        block[1] = 6 / c.channels;
        DecodeResult r = decodeOnce(f, block, c.bits, c.bytes);
        EXPECT_EQ(r.n, c.bytes) << c.rate << "/" << c.channels << "/" << c.bits;
        EXPECT_TRUE(canaryIntactFrom(r, c.bytes));
    }
}

// A mono block with an odd number of codes leaves its last byte's low nibble
// unused; the next block starts at the byte after it.
TEST(CodecDecode, OddMonoBlocksFollowOneAnother) {
    const Bytes block = {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0x7F};
    adpcmwaveformat_tag f = fx::adpcmFormatRaw(1, 9, 5);
    DecodeResult r = decodeOnce(f, fx::cat2(block, block), 16);
    EXPECT_EQ(samples(r), (std::vector<int16_t>{0, 0, 112, 112, 350, 0, 0, 112, 112, 350}));
}

TEST(CodecDecode, PairIndexOutOfRange) {
    const Bytes good = {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
    const Bytes bad = {0x07, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
    adpcmwaveformat_tag mono = fx::adpcmFormatRaw(1, 7, 2);
    EXPECT_EQ(decodeOnce(mono, bad, 16).n, 0u);
    EXPECT_EQ(decodeOnce(mono, fx::cat2(good, bad), 16).n, 0u) << "second block";
    EXPECT_EQ(decodeOnce(mono, fx::cat2(good, Bytes{0xFF}), 16).n, 4u)
        << "an incomplete header is not read";

    adpcmwaveformat_tag stereo = fx::adpcmFormatRaw(2, 14, 2);
    Bytes rightBad(14, 0);
    rightBad[1] = 7;
    EXPECT_EQ(decodeOnce(stereo, rightBad, 16).n, 0u);

    // The pair count comes from the format (low 8 bits).
    adpcmwaveformat_tag fewer = mono;
    fewer.wNumCoef = 0x0100 | 6;
    Bytes six = good;
    six[0] = 6;
    EXPECT_EQ(decodeOnce(fewer, six, 16).n, 0u);
    six[0] = 5;
    EXPECT_EQ(decodeOnce(fewer, six, 16).n, 4u);
}

// The destination holds wSamplesPerBlock frames per nBlockAlign unit of
// source. Formats whose unit holds more than one block's worth are cut there.
TEST(CodecDecode, OutputIsCutAtTheDestinationCapacity) {
    // 4 frames take 8 bytes; a 16-byte unit holds two such blocks.
    const Bytes block = {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70};
    const Bytes two = fx::cat2(block, block);
    const Bytes four = fx::cat2(two, two);
    struct Case {
        const char *name;
        uint16_t blockAlign, samplesPerBlock;
        Bytes src;
        std::vector<int16_t> expected;
    };
    const Case cases[] = {
        {"two blocks in one unit", 16, 4, two, {0, 0, 112, 112}},
        {"four blocks in two units", 16, 4, four, {0, 0, 112, 112, 0, 0, 112, 112}},
        {"one block and a bit in two units",
         9,
         4,
         Bytes(two.begin(), two.begin() + 10),
         {0, 0, 112, 112}},
        {"no unit size: the source is one unit", 0, 4, two, {0, 0, 112, 112}},
        {"one frame per block", 7, 1, Bytes(block.begin(), block.begin() + 7), {0}},
        {"one frame per block, two units", 7, 1, Bytes(two.begin(), two.begin() + 14), {0, 0}},
        {"no frames per block", 8, 0, block, {}},
        {"units as the pipeline reads them",
         8,
         4,
         four,
         {0, 0, 112, 112, 0, 0, 112, 112, 0, 0, 112, 112, 0, 0, 112, 112}},
    };
    for (const Case &c : cases) {
        adpcmwaveformat_tag f = fx::adpcmFormatRaw(1, c.blockAlign, c.samplesPerBlock);
        // Exactly the capacity, then canaries.
        const size_t nUnits = c.blockAlign ? (c.src.size() + c.blockAlign - 1) / c.blockAlign : 1;
        DecodeResult r = decodeOnce(f, c.src, 16, nUnits * c.samplesPerBlock * 2);
        EXPECT_EQ(samples(r), c.expected) << c.name;
        EXPECT_TRUE(canaryIntactFrom(r, nUnits * c.samplesPerBlock * 2)) << c.name;
    }
}

} // namespace

namespace {

// The library's vector decoder against the plain one on random blocks:
// arbitrary steps (0, negative, huge), samples, codes and block lengths.
TEST(CodecDecode, VectorDecoderMatchesPlainDecoder) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 4000; ++round) {
        const uint16_t ch = uint16_t(1 + rng() % 2);
        const uint16_t spb = uint16_t(rng() % 3 ? 2 + rng() % 60 : 2036);
        const uint16_t h = uint16_t(7 * ch);
        const uint16_t align = uint16_t(h + (spb - 2) * ch / 2);
        adpcmwaveformat_tag f = fx::adpcmFormatRaw(ch, align, spb);
        Bytes src(align * (1 + rng() % 3) - rng() % 4);
        for (uint8_t &b : src)
            b = uint8_t(rng());
        for (size_t pos = 0; pos < src.size(); pos += align)
            for (size_t m = 0; m < ch && pos + m < src.size(); ++m)
                src[pos + m] = uint8_t(rng() % 50 ? rng() % 7 : 7);
        if (rng() % 4 == 0) // full-scale steps
            for (size_t pos = 0; pos + h <= src.size(); pos += align)
                src[pos + ch + 1] = rng() % 2 ? 0x7F : 0x80;
        for (uint16_t bits : {8, 16}) {
            waveformat_extended_tag pcm{};
            pcm.wBitsPerSample = bits;
            const size_t cap = size_t(3 * spb) * ch * 2;
            Bytes a(cap, 0), b(cap, 0);
            const uint32_t na =
                adpcmDecode4Bit(&f.wfx, src.data(), &pcm, a.data(), uint32_t(src.size()));
            const uint32_t nb =
                adpcm_detail::decodePlain(&f.wfx, src.data(), &pcm, b.data(), uint32_t(src.size()));
            ASSERT_EQ(na, nb) << "round " << round;
            ASSERT_EQ(a, b) << "round " << round << " bits " << bits;
        }
    }
}

// Many units in one call, decoded side by side, against the plain decoder
// one unit a call: sets of blocks broken by bad pair indices anywhere, each
// channel its own pair, short last units, units larger or smaller than the
// block, 8 and 16-bit output. Nothing is written past a unit's output.
TEST(CodecDecode, SeveralBlocksAtOnceMatchOneBlockPerCall) {
    std::mt19937 rng(77);
    for (int round = 0; round < 1500; ++round) {
        const uint16_t ch = uint16_t(1 + rng() % 2);
        const uint16_t spb = uint16_t(rng() % 4 ? 2 + rng() % 90 : rng() % 2 ? 1012 : 2036);
        const uint16_t h = uint16_t(7 * ch);
        const uint32_t exact = adpcmBlockBytes(spb, ch);
        // Mostly units of one whole block; sometimes larger or smaller.
        const uint32_t slack = rng() % 5 ? 0 : rng() % 7;
        const uint16_t align = uint16_t(std::max<uint32_t>(h, rng() % 2       ? exact + slack
                                                              : exact > slack ? exact - slack
                                                                              : exact));
        adpcmwaveformat_tag f = fx::adpcmFormatRaw(ch, align, spb);
        const uint32_t units = 1 + rng() % 40;
        Bytes src(size_t(align) * units - (rng() % 3 ? 0 : rng() % align));
        for (uint8_t &b : src)
            b = uint8_t(rng());
        for (size_t pos = 0; pos < src.size(); pos += align)
            for (size_t m = 0; m < ch && pos + m < src.size(); ++m)
                src[pos + m] = uint8_t(rng() % 25 ? rng() % 7 : 7 + rng() % 249);
        if (rng() % 4 == 0) // full-scale steps
            for (size_t pos = 0; pos + h <= src.size(); pos += align)
                src[pos + ch + 1] = rng() % 2 ? 0x7F : 0x80;
        for (uint16_t bits : {8, 16}) {
            waveformat_extended_tag pcm{};
            pcm.wBitsPerSample = bits;
            const uint32_t stride = uint32_t(spb) * ch * bits / 8 + uint32_t(rng() % 3);
            const uint32_t n = uint32_t((src.size() + align - 1) / align);
            Bytes all(size_t(stride) * n, CANARY);
            std::vector<uint32_t> out(n, 12345);
            adpcmDecodeBlocks(&f.wfx, src.data(), &pcm, all.data(), uint32_t(src.size()), stride,
                              out.data());
            for (uint32_t i = 0; i < n; ++i) {
                const size_t at = size_t(i) * align;
                Bytes one(stride, CANARY);
                const uint32_t m =
                    adpcm_detail::decodePlain(&f.wfx, src.data() + at, &pcm, one.data(),
                                              uint32_t(std::min<size_t>(align, src.size() - at)));
                ASSERT_EQ(out[i], m) << "round " << round << " unit " << i;
                ASSERT_TRUE(std::equal(one.begin(), one.begin() + m,
                                       all.begin() + long(size_t(i) * stride)))
                    << "round " << round << " unit " << i << " bits " << bits;
                for (size_t k = m; k < stride; ++k)
                    ASSERT_EQ(all[size_t(i) * stride + k], CANARY)
                        << "round " << round << " unit " << i << " byte " << k;
            }
        }
    }
}

} // namespace

namespace {

// The state holds two channels; other counts (never validated) give nothing.
TEST(CodecDecode, ChannelCountsOtherThanOneOrTwoGiveNothing) {
    const Bytes src(64, 0);
    for (uint16_t ch : {0, 3}) {
        adpcmwaveformat_tag f = fx::adpcmFormatRaw(1, 32, 20);
        f.wfx.nChannels = ch;
        DecodeResult r = decodeOnce(f, src, 16, 256);
        EXPECT_EQ(r.n, 0u) << ch;
        EXPECT_TRUE(canaryIntactFrom(r, 0)) << ch;
    }
}

} // namespace
