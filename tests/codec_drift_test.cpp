// Decoders that divide the prediction by 256 rounding toward zero, where the
// format floors it: on loud, clipped blocks the good and best encoders keep
// such a decoder's samples near the exact ones, where a choice by error
// alone lets them part by most of the range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/adpcm.h"
#include "codec/adpcm_impl.h"
#include "support/codec_fixture.h"
#include "support/fixture.h"
#include "support/run.h"

using fx::Bytes;

namespace {

constexpr uint32_t kRate = 22050;

// Blocks of a tone that swells from quiet to past full scale within the
// block and is clipped there, as a loud sound effect does: the choice of
// least error for them is pair 5 leaning on the clamps.
struct Swell {
    double dHz, dTop; // frequency, and the peak as a multiple of full scale
};
constexpr Swell kSwells[] = {{1224, 2.25}, {1224, 1.25}, {1232, 3.0}};

std::vector<int16_t> swellBlocks(uint32_t nFrames) {
    std::vector<int16_t> s;
    for (const Swell &w : kSwells)
        for (uint32_t k = 0; k < nFrames; ++k) {
            const double a = 1000 * std::exp(std::log(w.dTop * 32767 / 1000) * k / nFrames);
            const double v = a * std::sin(2 * M_PI * w.dHz * k / kRate);
            s.push_back(int16_t(std::lround(std::clamp(v, -32768.0, 32767.0))));
        }
    return s;
}

// A mono block decoded the way those decoders do it, written here apart
// from the codec: the prediction divided by 256 toward zero.
std::vector<int32_t> decodeTruncating(const uint8_t *b, uint32_t cbBlock, uint32_t nFrames) {
    const fx::BlockHeader h = fx::blockHeader(b, 1);
    int32_t s1 = h.s1[0], s2 = h.s2[0], d = h.delta[0];
    std::vector<int32_t> out = {s2, s1};
    for (uint32_t k = 0; k + 2 < nFrames && 7 + k / 2 < cbBlock; ++k) {
        const uint32_t nibble = k % 2 ? b[7 + k / 2] & 15 : b[7 + k / 2] >> 4;
        const int32_t code = nibble >= 8 ? int32_t(nibble) - 16 : int32_t(nibble);
        const int32_t s = std::clamp((s1 * h.c1[0] + s2 * h.c2[0]) / 256 + code * d, -32768, 32767);
        d = std::max((gaiP4[nibble] * d) >> 8, 16);
        s2 = s1;
        s1 = s;
        out.push_back(s);
    }
    return out;
}

// The largest difference per block between our decoding of blocks and the
// truncating one.
std::vector<int32_t> driftPerBlock(const adpcmwaveformat_tag &f, const Bytes &blocks) {
    const std::vector<int16_t> ours = fx::toSamples16(fx::decode(f, blocks));
    const uint32_t align = f.wfx.nBlockAlign, spb = f.wSamplesPerBlock;
    std::vector<int32_t> most;
    for (size_t b = 0; b * align < blocks.size(); ++b) {
        const std::vector<int32_t> theirs =
            decodeTruncating(blocks.data() + b * align,
                             uint32_t(std::min<size_t>(align, blocks.size() - b * align)), spb);
        int32_t m = 0;
        for (size_t k = 0; k < theirs.size(); ++k)
            m = std::max(m, std::abs(theirs[k] - ours[b * spb + k]));
        most.push_back(m);
    }
    return most;
}

// What the good encoder would keep by error alone for one block (the
// trials as adpcmEncode4BitGood runs them: the first set, and the second
// where it asks for one), and how far that choice drifts.
int32_t driftOfLeastError(const int16_t *x16, uint32_t n) {
    std::vector<int32_t> x(x16, x16 + n);
    std::vector<int8_t> codes(n);
    int16_t aiEstimate[ADPCM_NUM_COEF];
    for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i)
        aiEstimate[i] = adpcmEncode4Bit_FirstDelta(gaiCoef1[i], gaiCoef2[i], x16[0], x16[1], x16[2],
                                                   x16[3], x16[4]);
    adpcm_detail::TrialSet set[2];
    uint64_t total[2][8];
    adpcm_detail::goodFirstSet(aiEstimate, set[0]);
    auto lane = [&](const adpcm_detail::TrialSet &t, uint32_t l) {
        return adpcm_detail::adpcmNearestPass(x.data(), n, gaiCoef1[t.abPair[l]],
                                              gaiCoef2[t.abPair[l]], t.aiDelta[l], codes.data());
    };
    for (uint32_t l = 0; l < 8; ++l)
        total[0][l] = lane(set[0], l);
    const bool fSecond = adpcm_detail::goodSecondSet(set[0], total[0], n, set[1]);
    if (fSecond)
        for (uint32_t l = 0; l < 8; ++l)
            total[1][l] = lane(set[1], l);
    const uint32_t kept = adpcm_detail::goodChoice(total[0], fSecond ? total[1] : nullptr);
    const adpcm_detail::TrialSet &t = set[kept / 8];
    lane(t, kept % 8);
    adpcm_detail::DriftMeter meter(gaiCoef1[t.abPair[kept % 8]], gaiCoef2[t.abPair[kept % 8]],
                                   t.aiDelta[kept % 8], x16[1], x16[0]);
    for (uint32_t k = 2; k < n; ++k)
        meter.take(codes[k - 2]);
    return meter.most;
}

TEST(CodecDrift, OnlyPairsWithFractionalCoefficientsDrift) {
    for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i)
        EXPECT_EQ(adpcm_detail::pairDrifts(gaiCoef1[i], gaiCoef2[i]), i >= 3) << "pair " << i;
    // Pair 5 from -1, 0: the sum -460 floors to -2 and truncates to -1.
    adpcm_detail::DriftMeter meter(gaiCoef1[5], gaiCoef2[5], 16, -1, 0);
    meter.take(0);
    EXPECT_EQ(meter.most, 1);
}

TEST(CodecDrift, LoudClippedBlocksStayNearTheTruncatingDecoder) {
    const adpcmwaveformat_tag f = fx::adpcmFormat(1, kRate);
    const uint32_t spb = f.wSamplesPerBlock;
    const std::vector<int16_t> s = swellBlocks(spb);
    const Bytes src = fx::fromSamples16(s);
    const waveformat_extended_tag pcm = fx::pcmFormat(1, kRate, 16);
    // The material is what the guard is for: every block's choice by error
    // alone drifts past the limit.
    for (size_t b = 0; b < std::size(kSwells); ++b)
        EXPECT_GT(driftOfLeastError(s.data() + b * spb, spb), 4 * adpcm_detail::DRIFT_LIMIT)
            << "block " << b;
    struct Mode {
        const char *name;
        CONVERTPROC proc;
        int32_t limit;
    };
    std::vector<Mode> modes = {
        {"good", adpcmEncode4BitGood, adpcm_detail::DRIFT_LIMIT},
        {"plain good", adpcm_detail::encodePlainGood, adpcm_detail::DRIFT_LIMIT},
        {"best", adpcmEncode4BitBest, adpcm_detail::BEST_DRIFT_BOUND}};
    if (adpcm_detail::haveAvx2())
        modes.push_back({"AVX2 good", adpcm_detail::encodeAvx2Good, adpcm_detail::DRIFT_LIMIT});
    const Bytes plain = fx::encode(pcm, f, src, adpcm_detail::encodePlainGood);
    for (const Mode &m : modes) {
        const Bytes blocks = fx::encode(pcm, f, src, m.proc);
        const std::vector<int32_t> most = driftPerBlock(f, blocks);
        ASSERT_EQ(most.size(), std::size(kSwells)) << m.name;
        for (size_t b = 0; b < most.size(); ++b)
            EXPECT_LE(most[b], m.limit) << m.name << ", block " << b;
        if (std::string(m.name).find("good") != std::string::npos) {
            EXPECT_EQ(blocks, plain) << m.name << " writes the plain encoder's bytes";
        }
    }
}

// ffmpeg's decoder is one that divides: it reads the good and best modes'
// loud blocks within the limit of ours.
TEST(CodecDrift, FfmpegDecodesLoudBlocksNearOurs) {
    if (!fx::havePeers({"ffmpeg"})) return;
    fx::TempDir dir;
    const adpcmwaveformat_tag f = fx::adpcmFormat(1, kRate);
    const std::vector<int16_t> s = swellBlocks(f.wSamplesPerBlock);
    const waveformat_extended_tag pcm = fx::pcmFormat(1, kRate, 16);
    struct Mode {
        const char *name;
        CONVERTPROC proc;
        int32_t limit;
    };
    for (const auto &[name, proc, limit] :
         {Mode{"good", adpcmEncode4BitGood, adpcm_detail::DRIFT_LIMIT},
          Mode{"best", adpcmEncode4BitBest, adpcm_detail::BEST_DRIFT_BOUND}}) {
        const Bytes blocks = fx::encode(pcm, f, fx::fromSamples16(s), proc);
        const Bytes fmt(reinterpret_cast<const uint8_t *>(&f),
                        reinterpret_cast<const uint8_t *>(&f) + sizeof f);
        const std::string in = dir.write(
            "drift.wav", fx::wave({fx::chunk("fmt ", fmt), fx::chunk("fact", fx::le32(s.size())),
                                   fx::chunk("data", blocks)}));
        const std::string out = dir.file("ffmpeg.raw");
        ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i " + fx::shq(in) + " -f s16le " +
                               fx::shq(out) + " 2>&1")
                                  .c_str()),
                  0)
            << name;
        const std::vector<int16_t> theirs = fx::toSamples16(fx::readFile(out));
        const std::vector<int16_t> ours = fx::toSamples16(fx::decode(f, blocks));
        ASSERT_EQ(theirs.size(), s.size()) << name;
        int32_t most = 0;
        for (size_t k = 0; k < theirs.size(); ++k)
            most = std::max(most, std::abs(int32_t(theirs[k]) - ours[k]));
        EXPECT_LE(most, limit) << name;
    }
}

} // namespace
