// The fast encoders against the plain ones: the same bytes for every input,
// random and adversarial, in every format and block geometry, for both
// quantisers (the truncating one of CONVERT2ADPCM and the nearest-code one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <random>

#include "codec/adpcm_impl.h"
#include "support/codec_fixture.h"

namespace {

using fx::Bytes;

// Signals that drive the arithmetic to its edges.
std::vector<int16_t> adversarial(int kind, size_t n, std::mt19937 &rng) {
    std::vector<int16_t> s(n);
    for (size_t k = 0; k < n; ++k) {
        int32_t v = 0;
        switch (kind) {
        case 0:
            v = int32_t(rng() % 65536) - 32768;
            break; // uniform noise
        case 1:
            v = (k % 2) ? 32767 : -32768;
            break; // alternating extremes
        case 2:
            v = ((k / 3) % 2) ? 32767 : -32768;
            break; // short full-scale square
        case 3:
            v = ((k / 97) % 2) ? 32767 : -32768;
            break; // long full-scale steps
        case 4:
            v = (rng() % 2) ? 32767 : -32768;
            break; // random extremes
        case 5:
            v = int32_t(rng() % 33) - 16;
            break; // near silence: step floor
        case 6:
            v = (rng() % 50 == 0) ? ((rng() % 2) ? 32767 : -32768) : 0;
            break; // impulses
        case 7:
            v = int32_t(k * 977 % 65536) - 32768;
            break; // sawtooth with wrap
        case 8:
            v = (k % 3 == 0) ? -32768 : ((k % 3 == 1) ? 32767 : 0);
            break;
        case 9:
            v = int32_t((rng() % 2 ? 1 : -1) * int32_t(16 << (rng() % 12)));
            break;
        }
        s[k] = int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
    }
    return s;
}
constexpr int NUM_KINDS = 10;

// Each quantiser: its plain reference, its AVX2 kernel and the entry that
// picks one by the processor.
struct Encoders {
    const char *name;
    CONVERTPROC plain, fast, entry;
};
const Encoders kEncoders[] = {
    {"truncating", adpcm_detail::encodePlain, adpcm_detail::encodeAvx2, adpcmEncode4Bit},
    {"nearest", adpcm_detail::encodePlainGood, adpcm_detail::encodeAvx2Good, adpcmEncode4BitGood},
};

void expectSameAsPlain(const waveformat_extended_tag &pcm, const adpcmwaveformat_tag &f,
                       const Bytes &src, const std::string &at) {
    for (const Encoders &e : kEncoders) {
        const Bytes plain = fx::encode(pcm, f, src, e.plain);
        const Bytes fast = fx::encode(pcm, f, src, e.fast);
        ASSERT_EQ(fast.size(), plain.size()) << e.name << ", " << at;
        for (size_t i = 0; i < plain.size(); ++i)
            ASSERT_EQ(fast[i], plain[i])
                << e.name << ", " << at << ": first difference at byte " << i;
        // The entry picks the fast one here.
        ASSERT_EQ(fx::encode(pcm, f, src, e.entry), plain) << e.name << ", " << at;
    }
}

class CodecFastEncoder : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!adpcm_detail::haveAvx2())
            GTEST_SKIP() << "this processor has no AVX2: only the plain encoder runs here";
    }
};

// The code's magnitude changes only where a reaches a multiple of the step;
// both sides of each multiple up to 9, for every step the format allows,
// and the far ends of a pin the function down (it never decreases in a).
TEST_F(CodecFastEncoder, QuotientIsTheDivisionAtEveryMultipleOfEveryStep) {
    std::vector<int32_t> a, d;
    for (int32_t step = 16; step <= 32767; ++step) {
        for (int32_t k = 0; k <= 9; ++k)
            for (int32_t at : {k * step - 1, k * step, k * step + 1})
                if (at >= 0) {
                    a.push_back(at);
                    d.push_back(step);
                }
        for (int32_t at : {(1 << 24) - 1, (1 << 23) + 32768 + step / 2}) {
            a.push_back(at);
            d.push_back(step);
        }
    }
    while (a.size() % 8) {
        a.push_back(0);
        d.push_back(16);
    }
    std::vector<int32_t> q(a.size());
    adpcm_detail::quotientsAvx2(a.data(), d.data(), q.data(), uint32_t(a.size()));
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(q[i], std::min(a[i] / d[i], 8)) << a[i] << " / " << d[i];
}

// A stereo block's codes are packed sixteen frames at a time, then one by
// one: every pair of chosen lanes (each in either half of the register),
// at counts around the multiples of sixteen and at the longest block.
TEST_F(CodecFastEncoder, StereoCodesPackedForEveryPairOfLanes) {
    std::mt19937 rng(5150);
    for (uint32_t nCoded : {0u, 1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 1010u, 2047u, 2048u}) {
        std::vector<int8_t> codes(size_t(nCoded) * 16);
        for (int8_t &c : codes)
            c = int8_t(int32_t(rng() % 16) - 8);
        for (uint32_t iLeft = 0; iLeft < 8; ++iLeft)
            for (uint32_t iRight = 0; iRight < 8; ++iRight) {
                std::vector<uint8_t> out(nCoded + 1, 0xAA);
                adpcm_detail::packStereoAvx2(codes.data(), nCoded, iLeft, iRight, out.data());
                for (uint32_t k = 0; k < nCoded; ++k)
                    ASSERT_EQ(out[k], uint8_t((codes[k * 16 + iLeft] & 15) << 4 |
                                              (codes[k * 16 + 8 + iRight] & 15)))
                        << "lanes " << iLeft << ", " << iRight << ", " << nCoded
                        << " frames: frame " << k;
                ASSERT_EQ(out[nCoded], 0xAA) << "a byte past the codes written";
            }
    }
}

// A mono block's codes are packed 32 at a time, then a pair at a time, then
// an odd last one alone: every lane of a block coded alone and of each of
// two coded side by side, at counts around the multiples of 32 and at the
// longest blocks.
TEST_F(CodecFastEncoder, MonoCodesPackedForEveryLane) {
    std::mt19937 rng(6174);
    for (uint32_t nStreams : {1u, 2u}) {
        for (uint32_t nCoded :
             {0u, 1u, 2u, 3u, 31u, 32u, 33u, 63u, 64u, 65u, 2047u, 2048u, 4095u, 4096u}) {
            if (nCoded * nStreams > 4096) continue;
            std::vector<int8_t> codes(size_t(nCoded) * nStreams * 8);
            for (int8_t &c : codes)
                c = int8_t(int32_t(rng() % 16) - 8);
            for (uint32_t m = 0; m < nStreams; ++m)
                for (uint32_t iLane = 0; iLane < 8; ++iLane) {
                    const uint32_t nBytes = (nCoded + 1) / 2;
                    std::vector<uint8_t> out(nBytes + 1, 0xAA);
                    adpcm_detail::packMonoAvx2(codes.data(), nStreams, nCoded, m, iLane,
                                               out.data());
                    auto code = [&](uint32_t k) {
                        return k < nCoded ? codes[(k * nStreams + m) * 8 + iLane] & 15 : 0;
                    };
                    for (uint32_t j = 0; j < nBytes; ++j)
                        ASSERT_EQ(out[j], uint8_t(code(2 * j) << 4 | code(2 * j + 1)))
                            << nStreams << " streams, stream " << m << ", lane " << iLane << ", "
                            << nCoded << " codes: byte " << j;
                    ASSERT_EQ(out[nBytes], 0xAA) << "a byte past the codes written";
                }
        }
    }
}

TEST_F(CodecFastEncoder, SameBytesInEveryStandardFormat) {
    std::mt19937 rng(12345);
    for (uint32_t rate : {11025u, 22050u, 44100u}) {
        for (uint16_t ch : {1, 2}) {
            for (uint16_t bits : {8, 16}) {
                const auto pcm = fx::pcmFormat(ch, rate, bits);
                const auto f = fx::adpcmFormat(ch, rate);
                const size_t nFrames = 2 * f.wSamplesPerBlock + 37;
                for (int kind = 0; kind < NUM_KINDS; ++kind) {
                    const std::vector<int16_t> s = adversarial(kind, nFrames * ch, rng);
                    const Bytes src = bits == 8 ? fx::to8Bit(s) : fx::fromSamples16(s);
                    expectSameAsPlain(pcm, f, src,
                                      std::to_string(rate) + "/" + std::to_string(ch) + "/" +
                                          std::to_string(bits) + " kind " + std::to_string(kind));
                }
                const Bytes varied =
                    fx::fromSamples16(fx::variedSignal(ch, rate, uint32_t(rate * 1.3), rate * ch));
                if (bits == 16) expectSameAsPlain(pcm, f, varied, "varied " + std::to_string(rate));
            }
        }
    }
}

// Blocks that end in silence after sound (as a full last block is filled
// up): the good encoder codes those with the plain encoder, so the fast one
// must leave them out of the blocks it codes two or four at a time, wherever
// in such a group they fall.
TEST_F(CodecFastEncoder, SameBytesWhereBlocksEndInSilence) {
    std::mt19937 rng(2718);
    for (uint16_t ch : {1, 2}) {
        const auto pcm = fx::pcmFormat(ch, 22050, 16);
        const auto f = fx::adpcmFormat(ch, 22050);
        const uint32_t spb = f.wSamplesPerBlock;
        for (uint32_t silent : {0u, 1u, 2u, 3u, 5u}) { // which block of eight ends silent
            std::vector<int16_t> s = fx::variedSignal(ch, 22050, 8 * spb, 17 + silent);
            const uint32_t nSound = 3 + rng() % (spb - 3);
            for (uint32_t k = silent * spb + nSound; k < (silent + 1) * spb; ++k)
                for (uint32_t m = 0; m < ch; ++m)
                    s[size_t(k) * ch + m] = 0;
            expectSameAsPlain(pcm, f, fx::fromSamples16(s),
                              "channels " + std::to_string(ch) + ", block " +
                                  std::to_string(silent) + " silent after " +
                                  std::to_string(nSound) + " frames");
        }
    }
}

// Short blocks (fewer than five frames, one frame, no codes), odd lengths,
// stray bytes, and blocks too long to keep all trial codes.
TEST_F(CodecFastEncoder, SameBytesInOddBlockGeometries) {
    std::mt19937 rng(777);
    for (uint16_t ch : {1, 2}) {
        for (uint16_t spb :
             {0, 1, 2, 3, 4, 5, 6, 7, 100, 2047, 2048, 2049, 2050, 4097, 4098, 4099, 9000}) {
            const auto pcm = fx::pcmFormat(ch, 22050, 16);
            const auto f = fx::adpcmFormatRaw(ch, 2048, spb);
            for (int kind : {0, 1, 3, 4, 5}) {
                for (size_t nFrames : {size_t(0), size_t(1), size_t(spb) + 3, size_t(2 * spb)}) {
                    std::vector<int16_t> s = adversarial(kind, nFrames * ch, rng);
                    Bytes src = fx::fromSamples16(s);
                    src.push_back(0x55); // a stray byte
                    expectSameAsPlain(
                        pcm, f, src,
                        "channels " + std::to_string(ch) + " block " + std::to_string(spb) +
                            " frames " + std::to_string(nFrames) + " kind " + std::to_string(kind));
                }
            }
        }
    }
}

// Many short random blocks: every start state and small-block path.
TEST_F(CodecFastEncoder, SameBytesOnRandomShortBlocks) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 3000; ++round) {
        const uint16_t ch = uint16_t(1 + rng() % 2);
        const uint16_t bits = rng() % 2 ? 16 : 8;
        const uint16_t spb = uint16_t(1 + rng() % 40);
        const auto pcm = fx::pcmFormat(ch, 11025, bits);
        const auto f = fx::adpcmFormatRaw(ch, 256, spb);
        const std::vector<int16_t> s = adversarial(int(rng() % NUM_KINDS), (rng() % 90) * ch, rng);
        const Bytes src = bits == 8 ? fx::to8Bit(s) : fx::fromSamples16(s);
        expectSameAsPlain(pcm, f, src, "round " + std::to_string(round));
    }
}

// Loud material whose steps wander through the range where the nearest
// code must give way so that the next step stays within 16 bits: each limit
// (a code of magnitude 8, 7, 6, 5, 4) is met, at and around its edge, many
// times over.
TEST_F(CodecFastEncoder, SameBytesWhereTheStepNearsItsLimit) {
    std::mt19937 rng(9001);
    for (uint16_t ch : {1, 2}) {
        const auto pcm = fx::pcmFormat(ch, 44100, 16);
        const auto f = fx::adpcmFormat(ch, 44100);
        for (int kind : {0, 4, 9}) {
            const std::vector<int16_t> s =
                adversarial(kind, size_t(f.wSamplesPerBlock) * 150 * ch, rng);
            expectSameAsPlain(pcm, f, fx::fromSamples16(s),
                              "channels " + std::to_string(ch) + " kind " + std::to_string(kind));
        }
    }
}

// Blocks of smooth sound at levels from quiet to full scale, some with a
// full-scale click somewhere in them: the trials run in 16-bit lanes where
// every prediction and error stays within 16 bits, and on 32 bits where one
// leaves that range, early or late in a block, in one block of those that
// run together or in all of them. The bytes are the same either way.
TEST_F(CodecFastEncoder, SameBytesWhereSixteenBitsStopBeingExact) {
    std::mt19937 rng(1616);
    const double kPeaks[] = {300, 9000, 20000, 27000, 30000, 32500, 32767};
    for (uint16_t ch : {1, 2}) {
        for (uint16_t bits : {8, 16}) {
            const auto pcm = fx::pcmFormat(ch, 44100, bits);
            const auto f = fx::adpcmFormat(ch, 44100);
            const uint32_t spb = f.wSamplesPerBlock;
            const uint32_t nBlocks = 24;
            std::vector<int16_t> s(size_t(spb) * nBlocks * ch + 5 * ch);
            for (uint32_t b = 0; b < nBlocks; ++b) {
                const double peak = kPeaks[rng() % std::size(kPeaks)];
                const double w = 0.002 + 0.05 * double(rng() % 100) / 100;
                // A click in a third of the blocks, at a random frame.
                const uint32_t click = rng() % 3 == 0 ? rng() % spb : spb;
                for (uint32_t k = 0; k < spb; ++k)
                    for (uint32_t m = 0; m < ch; ++m) {
                        double v = peak * (0.7 * std::sin(w * k + m) + 0.3 * std::sin(3.1 * w * k));
                        if (k == click && m == 0) v = (rng() % 2) ? 32767 : -32768;
                        s[(size_t(b) * spb + k) * ch + m] =
                            int16_t(std::clamp(v, -32768.0, 32767.0));
                    }
            }
            const Bytes src = bits == 8 ? fx::to8Bit(s) : fx::fromSamples16(s);
            expectSameAsPlain(pcm, f, src, std::to_string(ch) + "/" + std::to_string(bits));
        }
    }
}

// The 16-bit trials of two units at once (two stereo blocks, or two pairs of
// mono blocks) lane by lane against the plain trials of each block: where
// they report a unit done, its totals and codes are the plain ones; smooth
// sound up to two thirds of full scale is done; a full-scale click leaves
// the range and stops the run.
TEST_F(CodecFastEncoder, SixteenBitTrialsAreThePlainOnesWhereTheyRun) {
    struct Case {
        const char *name;
        double peak;
        int32_t click; // frame of a full-scale click in the second unit, or -1
        bool fDone;
    };
    const Case kCases[] = {{"near silence", 40, -1, true},
                           {"moderate", 9000, -1, true},
                           {"two thirds of full scale", 21000, -1, true},
                           {"a click early", 9000, 40, false},
                           {"a click late", 9000, 1900, false}};
    for (uint16_t ch : {1, 2}) {
        const auto pcm = fx::pcmFormat(ch, 44100, 16);
        const auto pcmMono = fx::pcmFormat(1, 44100, 16);
        const uint32_t nFrames = 2036;
        adpcmwaveformat_tag f = fx::adpcmFormatRaw(ch, 256, uint16_t(nFrames));
        adpcm_detail::EncodeParams p;
        ASSERT_TRUE(adpcm_detail::encodeParams(&pcm, fx::wfx(f), p));
        // The blocks: two stereo ones, or four mono ones; stream m of unit u
        // is channel m of block u, or mono block 2u + m.
        const uint32_t nBlocks = ch == 2 ? 2 : 4;
        for (const Case &c : kCases) {
            std::vector<int16_t> s(size_t(nFrames) * ch * nBlocks);
            for (size_t k = 0; k < s.size(); ++k)
                s[k] = int16_t(c.peak * (0.7 * std::sin(0.01 * double(k)) +
                                         0.3 * std::sin(0.137 * double(k) + 1)));
            if (c.click >= 0) s[size_t(nFrames) * 2 + size_t(c.click) * (ch == 2 ? 2 : 1)] = 32767;
            const Bytes src = fx::fromSamples16(s);
            auto sample = [&](uint32_t m, uint32_t k) { // stream m's frame k
                return ch == 2 ? s[(size_t(m / 2) * nFrames + k) * 2 + m % 2]
                               : s[size_t(m) * nFrames + k];
            };
            uint32_t aiFirst[4];
            int16_t aiSamp2[4], aiSamp1[4], aiFirstDelta[8][4];
            int32_t aiCoef[8][4];
            for (uint32_t m = 0; m < 4; ++m) {
                aiFirst[m] = ch == 2 ? (m / 2) * nFrames * 2 + m % 2 : m * nFrames;
                aiSamp2[m] = sample(m, 0);
                aiSamp1[m] = sample(m, 1);
                // Lane i is pair i from its estimate; lane 7 repeats lane 0.
                for (uint32_t i = 0; i < 8; ++i) {
                    const uint32_t iPair = i < 7 ? i : 0;
                    aiCoef[i][m] = adpcm_detail::packedPair(p.aiCoef1[iPair], p.aiCoef2[iPair]);
                    aiFirstDelta[i][m] = adpcmEncode4Bit_FirstDelta(
                        p.aiCoef1[iPair], p.aiCoef2[iPair], sample(m, 0), sample(m, 1),
                        sample(m, 2), sample(m, 3), sample(m, 4));
                }
            }
            // Tried on loud blocks too, the check on the way stops the run.
            for (bool fGood : {false, true})
                for (bool fTryLoud : {false, true}) {
                    const std::string at = std::string(c.name) + (ch == 2 ? ", stereo" : ", mono") +
                                           (fGood ? ", nearest" : ", truncating") +
                                           (fTryLoud ? ", tried loud" : "");
                    struct alignas(32) Codes {
                        uint8_t b[2 * adpcm_detail::CODE_BUFFER_BYTES];
                    };
                    const auto held = std::make_unique<Codes>();
                    const uint8_t *codes = held->b;
                    uint64_t total[4][8] = {};
                    const uint32_t done = adpcm_detail::narrowTrialsAvx2(
                        p, src.data(), ch, aiFirst, fGood, nFrames, aiSamp2, aiSamp1, aiCoef,
                        aiFirstDelta, total, held->b, fTryLoud);
                    ASSERT_EQ(done, c.fDone ? 3u : 8u) << at;
                    if (!c.fDone) continue;
                    for (uint32_t m = 0; m < 4; ++m) {
                        // The plain trials of stream m's block.
                        const uint32_t u = m / 2;
                        std::vector<int8_t> plain(size_t(nFrames - 2) * 2 * 7);
                        uint64_t plainTotal[2][7] = {};
                        uint32_t iChannel = ch == 2 ? m % 2 : 0;
                        if (ch == 2) {
                            adpcm_detail::trialsPlain(p, src.data() + size_t(u) * nFrames * 4,
                                                      nFrames, fGood, plain.data(), plainTotal);
                        } else {
                            adpcmwaveformat_tag fm = fx::adpcmFormatRaw(1, 256, uint16_t(nFrames));
                            adpcm_detail::EncodeParams pm;
                            ASSERT_TRUE(adpcm_detail::encodeParams(&pcmMono, fx::wfx(fm), pm));
                            adpcm_detail::trialsPlain(pm, src.data() + size_t(m) * nFrames * 2,
                                                      nFrames, fGood, plain.data(), plainTotal);
                        }
                        for (uint32_t i = 0; i < 7; ++i) {
                            ASSERT_EQ(total[m][i], plainTotal[iChannel][i])
                                << at << ", stream " << m << ", pair " << i;
                            for (uint32_t k = 2; k < nFrames; ++k)
                                ASSERT_EQ(
                                    int8_t(codes[u * adpcm_detail::CODE_BUFFER_BYTES +
                                                 adpcm_detail::codeOffset(2, k - 2, m % 2, i)]),
                                    plain[((k - 2) * 2 + iChannel) * 7 + i])
                                    << at << ", stream " << m << ", pair " << i << ", frame " << k;
                        }
                    }
                }
        }
    }
}

// The trials of a block lane by lane: every pair's codes and error total,
// whichever pair the block then keeps.
void expectSameTrials(const waveformat_extended_tag &pcm, const Bytes &src, uint32_t nFrames,
                      const std::string &at) {
    adpcmwaveformat_tag f = fx::adpcmFormatRaw(pcm.nChannels, 256, uint16_t(nFrames));
    adpcm_detail::EncodeParams p;
    ASSERT_TRUE(adpcm_detail::encodeParams(&pcm, fx::wfx(f), p));
    const size_t nCodes = size_t(nFrames > 2 ? nFrames - 2 : 0) * 2 * 7;
    for (bool fGood : {false, true}) {
        std::vector<int8_t> plain(nCodes), fast(nCodes);
        uint64_t plainTotal[2][7] = {}, fastTotal[2][7] = {};
        adpcm_detail::trialsPlain(p, src.data(), nFrames, fGood, plain.data(), plainTotal);
        adpcm_detail::trialsAvx2(p, src.data(), nFrames, fGood, fast.data(), fastTotal);
        for (uint32_t m = 0; m < pcm.nChannels; ++m) {
            for (uint32_t i = 0; i < 7; ++i) {
                ASSERT_EQ(fastTotal[m][i], plainTotal[m][i])
                    << at << (fGood ? ", nearest" : ", truncating") << ": pair " << i;
                for (size_t k = 0; k + 2 < nFrames; ++k)
                    ASSERT_EQ(fast[(k * 2 + m) * 7 + i], plain[(k * 2 + m) * 7 + i])
                        << at << (fGood ? ", nearest" : ", truncating") << ": pair " << i
                        << ", frame " << k + 2;
            }
        }
    }
}

// Blocks built so that one trial (the pair 2, -1) starts at a step right at
// one of the limits of the nearest code, or one off, and its first error
// wants a code past the limit: the first five frames fix the first step,
// frames 0 and 1 the prediction.
TEST_F(CodecFastEncoder, SameTrialsWhenTheFirstStepSitsOnALimit) {
    std::mt19937 rng(31337);
    const auto pcm = fx::pcmFormat(1, 11025, 16);
    for (int32_t iLimit : {10922, 13662, 16383, 20510, 27324}) {
        for (int32_t iStep = iLimit - 1; iStep <= iLimit + 1; ++iStep) {
            int built = 0;
            for (int attempt = 0; attempt < 4000 && built < 40; ++attempt) {
                // Prediction 2 * s1 - s0 = 98302; e2 = 98302 - s2 is the
                // first error; e3 and e4 make up the rest of 12 * step.
                const int32_t s0 = -32768, s1 = 32767;
                const int32_t e2 = 98302 - (int32_t(rng() % 65536) - 32768);
                const int32_t rest = 12 * iStep - e2 + int32_t(rng() % 12);
                if (rest < 0) continue;
                const int32_t s2 = 98302 - e2;
                const int32_t e3 = int32_t(rng() % uint32_t(rest + 1));
                const int32_t s3 = 2 * s2 - s1 + (rng() % 2 ? e3 : -e3);
                const int32_t e4 = rest - e3;
                const int32_t s4 = 2 * s3 - s2 + (rng() % 2 ? e4 : -e4);
                auto in16 = [](int32_t v) { return v >= -32768 && v <= 32767; };
                if (!in16(s3) || !in16(s4)) continue;
                const std::vector<int16_t> s = {int16_t(s0), int16_t(s1), int16_t(s2), int16_t(s3),
                                                int16_t(s4)};
                ASSERT_EQ(adpcmEncode4Bit_FirstDelta(512, -256, s[0], s[1], s[2], s[3], s[4]),
                          iStep);
                ++built;
                expectSameTrials(pcm, fx::fromSamples16(s), 5, "step " + std::to_string(iStep));
            }
            EXPECT_GE(built, 5) << "step " << iStep;
        }
    }
}

// Every trial of long loud blocks, where steps wander through the limits.
TEST_F(CodecFastEncoder, SameTrialsOnLoudBlocks) {
    std::mt19937 rng(2718);
    for (uint16_t ch : {1, 2}) {
        const auto pcm = fx::pcmFormat(ch, 44100, 16);
        for (int round = 0; round < 40; ++round) {
            const int kind = std::vector<int>{0, 1, 4, 6, 8, 9}[size_t(round) % 6];
            const uint32_t nFrames = 2000 + uint32_t(rng() % 50);
            const std::vector<int16_t> s = adversarial(kind, size_t(nFrames) * ch, rng);
            expectSameTrials(pcm, fx::fromSamples16(s), nFrames,
                             "channels " + std::to_string(ch) + " kind " + std::to_string(kind));
        }
    }
}

} // namespace
