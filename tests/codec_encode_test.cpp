// The ADPCM encoder: worked blocks, the initial step, the choice of pair, the
// block boundaries, and round trips through the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/adpcm.h"
#include "codec/adpcm_impl.h"
#include "support/codec_fixture.h"

namespace {

using fx::Bytes;

TEST(CodecEncode, FirstDelta) {
    const int16_t ramp[5] = {0, 100, 200, 300, 400};
    const int16_t expected[7] = {25, 16, 75, 31, 28, 16, 21};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(adpcmEncode4Bit_FirstDelta(gaiCoef1[i], gaiCoef2[i], ramp[0], ramp[1], ramp[2],
                                             ramp[3], ramp[4]),
                  expected[i])
            << "pair " << i;
    // The largest estimate: alternating extremes under pair 1 give three
    // errors of 131070, and 393210 / 12 just fits.
    EXPECT_EQ(adpcmEncode4Bit_FirstDelta(512, -256, -32768, 32767, -32768, 32767, -32768), 32767);
    // The floor of the prediction: (460 * -1) >> 8 is -2, so e2 = 2, e3 = 0,
    // e4 = 0 gives 16; and 191 / 12 truncates to 15, held at 16.
    EXPECT_EQ(adpcmEncode4Bit_FirstDelta(460, -208, 0, -1, 0, 0, 0), 16);
    EXPECT_EQ(adpcmEncode4Bit_FirstDelta(0, 0, 0, 0, 191, 0, 0), 16);
    EXPECT_EQ(adpcmEncode4Bit_FirstDelta(0, 0, 0, 0, 192, 0, 0), 16);
    EXPECT_EQ(adpcmEncode4Bit_FirstDelta(0, 0, 0, 0, 204, 0, 0), 17);
}

Bytes block(std::initializer_list<uint8_t> header, size_t zeros) {
    Bytes b(header);
    b.resize(b.size() + zeros, 0);
    return b;
}

std::vector<int16_t> ramp(int n, int step) {
    std::vector<int16_t> s(n);
    for (int k = 0; k < n; ++k)
        s[k] = int16_t(k * step);
    return s;
}

TEST(CodecEncode, WorkedBlocks) {
    const auto mono16 = fx::pcmFormat(1, 11025, 16);
    const auto mono8 = fx::pcmFormat(1, 11025, 8);
    const auto stereo16 = fx::pcmFormat(2, 11025, 16);
    const auto stereo8 = fx::pcmFormat(2, 11025, 8);
    const auto monoF = fx::adpcmFormat(1, 11025);
    const auto stereoF = fx::adpcmFormat(2, 11025);
    const auto block4 = fx::adpcmFormatRaw(1, 8, 4);
    const auto block2 = fx::adpcmFormatRaw(1, 7, 2);
    struct Case {
        const char *name;
        const waveformat_extended_tag &pcm;
        const adpcmwaveformat_tag &f;
        Bytes src;
        Bytes expected;
    };
    const Case cases[] = {
        {"16-bit mono silence", mono16, monoF, Bytes(1000, 0),
         block({0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}, 249)},
        {"8-bit mono silence", mono8, monoF, Bytes(500, 0x80),
         block({0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}, 249)},
        {"16-bit stereo silence", stereo16, stereoF, Bytes(2000, 0),
         block({0x00, 0x00, 0x10, 0x00, 0x10, 0x00}, 8 + 498)},
        {"8-bit stereo silence", stereo8, stereoF, Bytes(1000, 0x80),
         block({0x00, 0x00, 0x10, 0x00, 0x10, 0x00}, 8 + 498)},
        // Pair 1 predicts a ramp exactly.
        {"ramp", mono16, monoF, fx::fromSamples16(ramp(500, 10)),
         block({0x01, 0x10, 0x00, 0x0A, 0x00, 0x00, 0x00}, 249)},
        // Pairs 0 and 1 both have no error; the lower index wins.
        {"constant", mono16, monoF, fx::fromSamples16(std::vector<int16_t>(500, 1000)),
         block({0x00, 0x10, 0x00, 0xE8, 0x03, 0xE8, 0x03}, 249)},
        // 17 / 16 gives 1; then -33 / 16 truncates to -2 (a floor would give
        // -3 and an error for pair 0, which then would not be chosen).
        {"truncating division",
         mono16,
         block4,
         fx::fromSamples16({0, 0, 17, -17}),
         {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1E}},
        // -17 / 16 gives -1, stored as nibble 15.
        {"negative code",
         mono16,
         block4,
         fx::fromSamples16({0, 0, -17, 0}),
         {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF1}},
        // 8-bit samples become (b - 128) * 256: 0x00 is -32768, 0xFF 32512.
        // The missing frames 2 to 4 read as 0, so pair 0's estimate is
        // 32512 / 12 = 2709.
        {"8-bit extremes", mono8, block2, {0x00, 0xFF}, {0x00, 0x95, 0x0A, 0x00, 0x7F, 0x00, 0x80}},
        // A one-frame block: its second header sample reads as 0.
        {"one frame",
         mono16,
         monoF,
         fx::fromSamples16({1000}),
         {0x00, 0x10, 0x00, 0x00, 0x00, 0xE8, 0x03}},
        // Ten stereo frames and two stray bytes: 14 header bytes and 8 code
        // bytes; the stray bytes are not coded.
        {"stray bytes", stereo16, stereoF, Bytes(42, 0),
         block({0x00, 0x00, 0x10, 0x00, 0x10, 0x00}, 8 + 8)},
        {"nothing", mono16, monoF, {}, {}},
        {"less than a frame", stereo16, stereoF, Bytes(3, 0), {}},
    };
    for (const Case &c : cases) {
        // Garbage after the source must not be read.
        Bytes src = c.src;
        src.resize(src.size() + 16, 0x7B);
        Bytes dst(c.f.wfx.nBlockAlign + 16, 0xEE);
        const uint32_t n =
            adpcmEncode4Bit(&c.pcm, src.data(), &c.f.wfx, dst.data(), uint32_t(c.src.size()));
        ASSERT_EQ(n, c.expected.size()) << c.name;
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + n), c.expected) << c.name;
        EXPECT_EQ(dst[n], 0xEE) << c.name << ": written past the result";
    }
}

// Frames 3 and 4 of a 3-frame block are missing (they read as 0, see the
// "8-bit extremes" and "one frame" blocks); whatever lies after the source
// does not matter.
TEST(CodecEncode, ShortBlockIgnoresBytesAfterTheSource) {
    const auto pcm = fx::pcmFormat(1, 11025, 16);
    const auto f = fx::adpcmFormat(1, 11025);
    Bytes a = fx::fromSamples16({300, -200, 900, 5, 5});
    Bytes b = fx::fromSamples16({300, -200, 900, -20000, 31000});
    Bytes outA(256, 0), outB(256, 0);
    const uint32_t nA = adpcmEncode4Bit(&pcm, a.data(), &f.wfx, outA.data(), 6);
    const uint32_t nB = adpcmEncode4Bit(&pcm, b.data(), &f.wfx, outB.data(), 6);
    ASSERT_EQ(nA, 8u); // the one code in a byte of its own
    ASSERT_EQ(nB, nA);
    EXPECT_EQ(outA, outB);
}

// A full-scale square wave with a half period of 43 frames: pair 0's squared
// error passes 2^32 and wraps to about 11.5 million, below pair 6's 290
// million, so the 32-bit totals choose pair 0.
TEST(CodecEncode, ErrorTotalsWrapAt32Bits) {
    const auto pcm = fx::pcmFormat(1, 44100, 16);
    const auto f = fx::adpcmFormat(1, 44100);
    std::vector<int16_t> s(2036);
    for (int k = 0; k < 2036; ++k)
        s[k] = ((k / 43) % 2) ? 32767 : -32768;
    Bytes out = fx::encode(pcm, f, fx::fromSamples16(s));
    ASSERT_EQ(out.size(), 1024u);
    EXPECT_EQ(out[0], 0) << "pair chosen";
}

TEST(CodecEncode, BlockBoundaries) {
    const auto pcm = fx::pcmFormat(1, 11025, 16);
    const auto f = fx::adpcmFormat(1, 11025);
    const Bytes src = fx::fromSamples16(fx::variedSignal(1, 11025, 503, 7));

    // In one call: a full block, then a 3-frame block whose one code takes
    // a byte of its own, high nibble first.
    const Bytes whole = fx::encode(pcm, f, src);
    ASSERT_EQ(whole.size(), 256u + 8u);
    EXPECT_EQ(whole.back() & 0x0F, 0);

    // In two calls cut at the block boundary: the same bytes.
    const Bytes first = fx::encode(pcm, f, Bytes(src.begin(), src.begin() + 1000));
    const Bytes second = fx::encode(pcm, f, Bytes(src.begin() + 1000, src.end()));
    EXPECT_EQ(first.size(), 256u);
    EXPECT_EQ(second.size(), 8u);
    EXPECT_EQ(fx::cat2(first, second), whole);

    // Decoded: every frame encoded, and one more (the zero code's
    // prediction) that the file's frame count leaves out.
    const std::vector<int16_t> dec = fx::toSamples16(fx::decode(f, whole));
    ASSERT_EQ(dec.size(), 504u);
    const std::vector<int16_t> s = fx::toSamples16(src);
    EXPECT_EQ(dec[500], s[500]) << "header frames are stored as they are";
    EXPECT_EQ(dec[501], s[501]);
}

// The longest short mono block (one frame short of a full one) has an odd
// number of codes, and its extra byte makes it exactly as long as a full
// block: the conversion's one-block destination still holds it, and it
// decodes into a one-block buffer to a full block's frames.
TEST(CodecEncode, LongestShortMonoBlockFitsOneBlock) {
    for (uint32_t rate : {11025u, 22050u, 44100u}) {
        const auto pcm = fx::pcmFormat(1, rate, 16);
        const auto f = fx::adpcmFormat(1, rate);
        const uint32_t spb = f.wSamplesPerBlock;
        const Bytes src = fx::fromSamples16(fx::variedSignal(1, rate, spb - 1, rate));
        std::vector<uint8_t> dst(f.wfx.nBlockAlign); // exact, for the sanitizers
        const uint32_t n =
            adpcmEncode4Bit(&pcm, src.data(), &f.wfx, dst.data(), uint32_t(src.size()));
        ASSERT_EQ(n, f.wfx.nBlockAlign) << rate;
        EXPECT_EQ(dst.back() & 0x0F, 0) << rate;

        const auto pcmOut = fx::pcmFormat(1, rate, 16);
        std::vector<uint8_t> out(size_t(spb) * 2);
        EXPECT_EQ(adpcmDecode4Bit(&f.wfx, dst.data(), &pcmOut, out.data(), n), spb * 2) << rate;
    }
}

TEST(CodecEncode, ChannelCountsOtherThanOneOrTwoGiveNothing) {
    const auto f = fx::adpcmFormat(1, 11025);
    Bytes src(600, 0), dst(1024, 0xEE);
    for (uint16_t ch : {0, 3}) {
        auto pcm = fx::pcmFormat(1, 11025, 16);
        pcm.nChannels = ch;
        EXPECT_EQ(adpcmEncode4Bit(&pcm, src.data(), &f.wfx, dst.data(), 600), 0u) << ch;
    }
    EXPECT_EQ(dst, Bytes(1024, 0xEE));
}

double snrDb(const std::vector<int16_t> &ref, const std::vector<int16_t> &got) {
    double sig = 0, err = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        sig += double(ref[i]) * ref[i];
        err += double(ref[i] - got[i]) * (ref[i] - got[i]);
    }
    return 10 * std::log10(sig / (err + 1));
}

// Every format: encode a varied signal with a short last block, decode it,
// and compare. The two header frames of every block are stored as they are;
// the rest must come close.
TEST(CodecEncode, RoundTripAllFormats) {
    for (uint32_t rate : {11025u, 22050u, 44100u}) {
        for (uint16_t ch : {1, 2}) {
            for (uint16_t bits : {8, 16}) {
                const std::string at =
                    std::to_string(rate) + "/" + std::to_string(ch) + "/" + std::to_string(bits);
                const auto pcm = fx::pcmFormat(ch, rate, bits);
                const auto f = fx::adpcmFormat(ch, rate);
                const uint32_t spb = f.wSamplesPerBlock;
                const uint32_t nFrames = 3 * spb + spb / 2 + 1; // odd tail in mono
                std::vector<int16_t> s = fx::variedSignal(ch, rate, nFrames, rate + ch);
                if (bits == 8)
                    for (int16_t &v : s)
                        v = int16_t((v >> 8) * 256);
                const Bytes src = bits == 8 ? fx::to8Bit(s) : fx::fromSamples16(s);

                const Bytes enc = fx::encode(pcm, f, src);
                const uint32_t tail = nFrames % spb;
                const uint32_t tailBytes = 7 * ch + ((tail - 2) * ch + 1) / 2;
                ASSERT_EQ(enc.size(), 3 * f.wfx.nBlockAlign + tailBytes) << at;

                // A mono tail with an odd number of codes decodes to one
                // frame more than was coded; the rest is exact in length.
                const std::vector<int16_t> decAll = fx::toSamples16(fx::decode(f, enc));
                const uint32_t decFrames = (ch == 1 && tail % 2 == 1) ? nFrames + 1 : nFrames;
                ASSERT_EQ(decAll.size(), size_t(decFrames) * ch) << at;
                const std::vector<int16_t> dec(decAll.begin(),
                                               decAll.begin() + size_t(nFrames) * ch);
                for (uint32_t b = 0; b * spb < nFrames; ++b)
                    for (uint32_t i = 0; i < 2 * ch; ++i)
                        ASSERT_EQ(dec[b * spb * ch + i], s[b * spb * ch + i])
                            << at << " block " << b << " header sample " << i;
                const std::vector<int16_t> ref(s.begin(), s.begin() + dec.size());
                EXPECT_GT(snrDb(ref, dec), 12.0) << at;

                // 8-bit decoding is the 16-bit decoding's high byte, offset.
                const Bytes dec8 = fx::decode(f, enc, 8);
                ASSERT_EQ(dec8, fx::to8Bit(decAll)) << at;
            }
        }
    }
}

// Signals for the nearest-code encoder: full-scale squares (short and long
// periods), alternating extremes, random extremes, a sine clipped at full
// scale, silence, noise, and leaps.
std::vector<int16_t> loudSignal(int kind, size_t n, uint32_t seed) {
    std::vector<int16_t> s(n);
    uint32_t r = seed;
    for (size_t k = 0; k < n; ++k) {
        r = r * 1664525u + 1013904223u;
        int32_t v = 0;
        switch (kind) {
        case 0:
            v = ((k / 7) % 2) ? 32767 : -32768;
            break;
        case 1:
            v = ((k / 300) % 2) ? 32767 : -32768;
            break;
        case 2:
            v = (k % 2) ? 32767 : -32768;
            break;
        case 3:
            v = (r >> 31) ? 32767 : -32768;
            break;
        case 4:
            v = int32_t(60000 * std::sin(double(k) * 0.05));
            break;
        case 5:
            v = 0;
            break;
        case 6:
            v = int32_t(r >> 16) - 32768;
            break;
        // A full-scale tone whose sign flips now and then: a predictor that
        // follows the slope is best, until it overshoots at a flip.
        case 7:
            v = int32_t(32767 * std::sin(double(k) * 0.03)) * ((k / 333) % 2 ? 1 : -1);
            break;
        // A leap from the lowest to the highest level, then anything: a
        // predictor that follows the slope overshoots by far.
        default:
            v = k % 6 == 0 ? -32768 : k % 6 == 1 ? 32767 : int32_t(r >> 16) - 32768;
            break;
        }
        s[k] = int16_t(std::clamp(v, -32768, 32767));
    }
    return s;
}

// Walks the blocks as a decoder does and checks every code against the
// source: it is the nearest code whose next step stays within 16 bits, the
// step never needs more, and the decoded sample is the encoder's.
void expectNearestCodes(const adpcmwaveformat_tag &f, const Bytes &blocks,
                        const std::vector<int16_t> &src, const std::string &at) {
    const uint32_t ch = f.wfx.nChannels, spb = f.wSamplesPerBlock;
    const std::vector<int16_t> dec = fx::toSamples16(fx::decode(f, blocks));
    size_t frame0 = 0;
    for (size_t pos = 0; pos < blocks.size(); pos += f.wfx.nBlockAlign, frame0 += spb) {
        const uint8_t *b = blocks.data() + pos;
        fx::BlockHeader hdr = fx::blockHeader(b, ch);
        int32_t *c1 = hdr.c1, *c2 = hdr.c2, *delta = hdr.delta, *s1 = hdr.s1, *s2 = hdr.s2;
        const size_t nFrames = std::min<size_t>(spb, src.size() / ch - frame0);
        for (size_t k = 2; k < nFrames; ++k) {
            for (uint32_t m = 0; m < ch; ++m) {
                const size_t i = (k - 2) * ch + m;
                const uint32_t nibble = (b[7 * ch + i / 2] >> (i % 2 ? 0 : 4)) & 15;
                const int32_t q = nibble >= 8 ? int32_t(nibble) - 16 : int32_t(nibble);
                const int32_t x = src[(frame0 + k) * ch + m];
                const int32_t p = (s1[m] * c1[m] + s2[m] * c2[m]) >> 8;
                auto legal = [&](int32_t c) { return (gaiP4[c & 15] * delta[m]) >> 8 <= 32767; };
                EXPECT_TRUE(legal(q)) << at << ": frame " << frame0 + k << ", step " << delta[m];
                for (int32_t other = -8; other <= 7; ++other) {
                    const int32_t mine = std::abs(p + q * delta[m] - x);
                    const int32_t theirs = std::abs(p + other * delta[m] - x);
                    if (theirs < mine) {
                        EXPECT_FALSE(legal(other)) << at << ": frame " << frame0 + k << " code "
                                                   << q << ", " << other << " is nearer";
                    }
                }
                const int32_t sample = std::clamp(p + q * delta[m], -32768, 32767);
                EXPECT_EQ(sample, dec[(frame0 + k) * ch + m]) << at;
                delta[m] = std::max(16, (gaiP4[nibble] * delta[m]) >> 8);
                s2[m] = s1[m];
                s1[m] = sample;
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// How many steps of the blocks needed more than 16 bits before the wrap.
size_t stepWraps(const adpcmwaveformat_tag &f, const Bytes &blocks) {
    const uint32_t ch = f.wfx.nChannels;
    size_t wraps = 0;
    for (size_t pos = 0; pos < blocks.size(); pos += f.wfx.nBlockAlign) {
        const uint8_t *b = blocks.data() + pos;
        int32_t d[2] = {int16_t(b[ch] | b[ch + 1] << 8), int16_t(b[ch + 2] | b[ch + 3] << 8)};
        const size_t cb = std::min<size_t>(f.wfx.nBlockAlign, blocks.size() - pos);
        const size_t nCodes =
            std::min<size_t>(size_t(f.wSamplesPerBlock - 2) * ch, 2 * (cb - 7 * ch));
        for (size_t i = 0; i < nCodes; ++i) {
            const uint32_t n = (b[7 * ch + i / 2] >> (i % 2 ? 0 : 4)) & 15;
            const int32_t next = (gaiP4[n] * d[i % ch]) >> 8;
            wraps += next > 32767;
            d[i % ch] = std::max(16, int32_t(int16_t(next)));
        }
    }
    return wraps;
}

// The nearest-code encoder codes every sample with the nearest legal code;
// the truncating one lets the step pass 16 bits on the same material, so
// the material reaches steps where that matters.
TEST(CodecEncode, GoodModeCodesAreTheNearestThatKeepTheStepLegal) {
    size_t truncatingWraps = 0;
    for (uint16_t ch : {1, 2}) {
        const auto pcm = fx::pcmFormat(ch, 22050, 16);
        // The standard block, and short ones: wild first frames give a
        // block a large first step.
        for (uint16_t spb : {uint16_t(0), uint16_t(6), uint16_t(30)}) {
            const auto f = spb ? fx::adpcmFormatRaw(ch, uint16_t(7 * ch + (spb - 2) * ch / 2), spb)
                               : fx::adpcmFormat(ch, 22050);
            for (int kind = 0; kind <= 9; ++kind) {
                const size_t n = size_t(f.wSamplesPerBlock) * (spb ? 200 : 40) + 5;
                const std::vector<int16_t> s = kind == 9
                                                   ? fx::variedSignal(ch, 22050, uint32_t(n), 7)
                                                   : loudSignal(kind, n * ch, uint32_t(kind + ch));
                const Bytes src = fx::fromSamples16(s);
                const std::string at = "channels " + std::to_string(ch) + " block " +
                                       std::to_string(f.wSamplesPerBlock) + " kind " +
                                       std::to_string(kind);
                for (CONVERTPROC proc : {adpcm_detail::encodePlainGood, adpcmEncode4BitGood})
                    expectNearestCodes(f, fx::encode(pcm, f, src, proc), s, at);
                truncatingWraps += stepWraps(f, fx::encode(pcm, f, src));
            }
        }
    }
    EXPECT_GT(truncatingWraps, 0u) << "the truncating encoder never wraps its step here";
}

// The good encoder keeps the trial of least error among more than the seven
// pairs from their own first steps, so no block of it errs more than the
// best of those seven one-pass codings. Where blocks err much (loud, hard
// material) the trials from other first steps that such blocks get must win
// some, beyond the first eight (the seven and pair 5 from twice its first
// step). The decoded samples measure it, so codes packed from a trial other
// than the header's fail.
TEST(CodecEncode, GoodModeErrsNoMoreThanTheBestPairFromItsOwnFirstStep) {
    struct Material {
        const char *name;
        double gain;   // of the varied material
        bool fMustWin; // the further trials must lower some block's error
    };
    const Material materials[] = {
        {"quiet", 1.0 / 64, false}, {"varied", 1.0, true}, {"half scale", 0.5, true}};
    for (uint16_t ch : {1, 2})
        for (uint32_t rate : {22050u, 44100u})
            for (const Material &mat : materials) {
                const auto pcm = fx::pcmFormat(ch, rate, 16);
                const auto f = fx::adpcmFormat(ch, rate);
                const uint32_t spb = f.wSamplesPerBlock;
                std::vector<int16_t> s = fx::variedSignal(ch, rate, spb * 24, rate + ch);
                for (int16_t &v : s)
                    v = int16_t(std::lrint(v * mat.gain));
                const Bytes src = fx::fromSamples16(s);
                for (CONVERTPROC proc : {adpcm_detail::encodePlainGood, adpcmEncode4BitGood}) {
                    const std::string at =
                        std::string(mat.name) + ", channels " + std::to_string(ch) + ", " +
                        std::to_string(rate) +
                        (proc == adpcmEncode4BitGood ? ", dispatched" : ", plain");
                    const std::vector<int16_t> dec =
                        fx::toSamples16(fx::decode(f, fx::encode(pcm, f, src, proc)));
                    ASSERT_GE(dec.size(), s.size()) << at;
                    size_t nLower = 0;
                    for (uint32_t b = 0; b < 24; ++b)
                        for (uint32_t m = 0; m < ch; ++m) {
                            std::vector<int32_t> x(spb);
                            uint64_t mine = 0;
                            for (uint32_t k = 0; k < spb; ++k) {
                                const size_t i = (size_t(b) * spb + k) * ch + m;
                                x[k] = s[i];
                                const int64_t e = int64_t(dec[i]) - s[i];
                                if (k >= 2) mine += uint64_t(e * e);
                            }
                            uint64_t seven = UINT64_MAX, eight = 0;
                            for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i) {
                                const int16_t c1 = f.aCoef[i].iCoef1, c2 = f.aCoef[i].iCoef2;
                                const int16_t d0 = adpcmEncode4Bit_FirstDelta(
                                    c1, c2, int16_t(x[0]), int16_t(x[1]), int16_t(x[2]),
                                    int16_t(x[3]), int16_t(x[4]));
                                auto pass = [&](int32_t d) {
                                    return adpcm_detail::adpcmNearestPass(x.data(), spb, c1, c2, d,
                                                                          nullptr);
                                };
                                seven = std::min(seven, pass(d0));
                                if (i == 5) eight = pass(std::min(2 * d0, 32767));
                            }
                            ASSERT_LE(mine, seven) << at << ": block " << b << ", channel " << m;
                            nLower += mine < std::min(seven, eight);
                        }
                    if (mat.fMustWin) {
                        EXPECT_GT(nLower, 0u) << at;
                    }
                }
            }
}

} // namespace

// A last block filled up with silence to its full size, as a conversion
// writes it, codes its sound as the short block of that sound alone would:
// the choice of pair and first step weighs the sound, not the silence
// after it (which would otherwise favour the trial that codes silence
// best). Only blocks whose silence follows coded sound are weighed so.
TEST(CodecEncode, GoodModeWeighsTheSoundOfABlockFilledUpWithSilence) {
    for (uint16_t ch : {1, 2})
        for (uint32_t nSound : {3u, 40u, 333u, 900u}) {
            const auto pcm = fx::pcmFormat(ch, 22050, 16);
            const auto f = fx::adpcmFormat(ch, 22050);
            const uint32_t spb = f.wSamplesPerBlock;
            // A loud low tone that the padding cuts off in mid swing.
            std::vector<int16_t> sound(size_t(nSound) * ch);
            for (uint32_t k = 0; k < nSound; ++k)
                for (uint32_t m = 0; m < ch; ++m)
                    sound[size_t(k) * ch + m] = int16_t(
                        std::lrint(9000 * std::sin(0.05 * k + m) + 300 * std::sin(1.3 * k)));
            std::vector<int16_t> padded = sound;
            padded.resize(size_t(spb) * ch, 0);
            for (CONVERTPROC proc : {adpcm_detail::encodePlainGood, adpcmEncode4BitGood}) {
                const std::string at = "channels " + std::to_string(ch) + ", " +
                                       std::to_string(nSound) + " frames of sound" +
                                       (proc == adpcmEncode4BitGood ? ", dispatched" : ", plain");
                const Bytes shortBlock = fx::encode(pcm, f, fx::fromSamples16(sound), proc);
                const Bytes fullBlock = fx::encode(pcm, f, fx::fromSamples16(padded), proc);
                ASSERT_EQ(fullBlock.size(), f.wfx.nBlockAlign) << at;
                EXPECT_TRUE(
                    std::equal(shortBlock.begin(), shortBlock.begin() + 7 * ch, fullBlock.begin()))
                    << at << ": the same header";
                const std::vector<int16_t> a = fx::toSamples16(fx::decode(f, shortBlock));
                const std::vector<int16_t> b = fx::toSamples16(fx::decode(f, fullBlock));
                ASSERT_GE(a.size(), sound.size()) << at;
                const auto differ = std::mismatch(b.begin(), b.begin() + sound.size(), a.begin());
                EXPECT_EQ(differ.first, b.begin() + sound.size())
                    << at << ": the sound decodes alike up to its end, not up to sample "
                    << (differ.first - b.begin());
            }
        }
}
