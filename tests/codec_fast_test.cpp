// The fast encoder against the plain one: the same bytes for every input,
// random and adversarial, in every format and block geometry.
#include <gtest/gtest.h>

#include <random>

#include "codec/adpcm_impl.h"
#include "support/codec_fixture.h"

namespace {

using cfx::Bytes;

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

void expectSameAsPlain(const waveformat_extended_tag &pcm, const adpcmwaveformat_tag &f,
                       const Bytes &src, const std::string &at) {
    const Bytes plain = cfx::encode(pcm, f, src, adpcm_detail::encodePlain);
    const Bytes fast = cfx::encode(pcm, f, src, adpcm_detail::encodeAvx2);
    ASSERT_EQ(fast.size(), plain.size()) << at;
    for (size_t i = 0; i < plain.size(); ++i)
        ASSERT_EQ(fast[i], plain[i]) << at << ": first difference at byte " << i;
    // The dispatcher picks the fast one here.
    ASSERT_EQ(cfx::encode(pcm, f, src), plain) << at;
}

class CodecFastEncoder : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!adpcm_detail::haveAvx2())
            GTEST_SKIP() << "this processor has no AVX2: only the plain encoder runs here";
    }
};

TEST_F(CodecFastEncoder, SameBytesInEveryStandardFormat) {
    std::mt19937 rng(12345);
    for (uint32_t rate : {11025u, 22050u, 44100u}) {
        for (uint16_t ch : {1, 2}) {
            for (uint16_t bits : {8, 16}) {
                const auto pcm = cfx::pcmFormat(ch, rate, bits);
                const auto f = cfx::adpcmFormat(ch, rate);
                const size_t nFrames = 2 * f.wSamplesPerBlock + 37;
                for (int kind = 0; kind < NUM_KINDS; ++kind) {
                    const std::vector<int16_t> s = adversarial(kind, nFrames * ch, rng);
                    const Bytes src = bits == 8 ? cfx::to8Bit(s) : cfx::fromSamples16(s);
                    expectSameAsPlain(pcm, f, src,
                                      std::to_string(rate) + "/" + std::to_string(ch) + "/" +
                                          std::to_string(bits) + " kind " + std::to_string(kind));
                }
                const Bytes varied = cfx::fromSamples16(
                    cfx::variedSignal(ch, rate, uint32_t(rate * 1.3), rate * ch));
                if (bits == 16) expectSameAsPlain(pcm, f, varied, "varied " + std::to_string(rate));
            }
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
            const auto pcm = cfx::pcmFormat(ch, 22050, 16);
            const auto f = cfx::adpcmFormatRaw(ch, 2048, spb);
            for (int kind : {0, 1, 3, 4, 5}) {
                for (size_t nFrames : {size_t(0), size_t(1), size_t(spb) + 3, size_t(2 * spb)}) {
                    std::vector<int16_t> s = adversarial(kind, nFrames * ch, rng);
                    Bytes src = cfx::fromSamples16(s);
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
        const auto pcm = cfx::pcmFormat(ch, 11025, bits);
        const auto f = cfx::adpcmFormatRaw(ch, 256, spb);
        const std::vector<int16_t> s = adversarial(int(rng() % NUM_KINDS), (rng() % 90) * ch, rng);
        const Bytes src = bits == 8 ? cfx::to8Bit(s) : cfx::fromSamples16(s);
        expectSameAsPlain(pcm, f, src, "round " + std::to_string(round));
    }
}

} // namespace
