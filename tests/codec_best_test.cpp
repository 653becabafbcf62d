// The searching encoder (quality "best"): its blocks have the layout of the
// plain encoder's, every decoder reads them alike (the step never passes
// 32767), it never loses to the nearest-code pass with the pair it writes,
// and its bytes do not depend on the number of threads.
#include "codec/adpcm.h"
#include "codec/adpcm_impl.h"
#include "convert/waveconv.h"
#include "morvante.h"
#include "support/codec_fixture.h"
#include "support/libtest.h"
#include "support/run.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using fx::Bytes;

namespace {

// Signals that drive the step as high as the format lets it go.
enum class Loud { Square, ClippedNoise, Sweep, Varied };

std::vector<int16_t> loudSignal(Loud kind, uint32_t nChannels, uint32_t nRate, uint32_t nFrames) {
    std::vector<int16_t> s(size_t(nFrames) * nChannels);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 40000);
    double phase = 0;
    for (uint32_t k = 0; k < nFrames; ++k) {
        const double t = double(k) / nRate;
        for (uint32_t m = 0; m < nChannels; ++m) {
            double v = 0;
            switch (kind) {
            case Loud::Square: // full scale, a few periods per block, the channels apart
                v = std::fmod(t * (150 + 70 * m), 1.0) < 0.5 ? 32767 : -32768;
                break;
            case Loud::ClippedNoise:
                v = noise(rng);
                break;
            case Loud::Sweep: // 50 Hz to half the rate, a little over full scale
                v = 36000 * std::sin(phase + m);
                break;
            case Loud::Varied:
                break;
            }
            s[size_t(k) * nChannels + m] = int16_t(std::lround(std::clamp(v, -32768.0, 32767.0)));
        }
        phase += 2 * M_PI * (50 + (nRate / 2 - 50) * double(k) / nFrames) / nRate;
    }
    if (kind == Loud::Varied) return fx::variedSignal(nChannels, nRate, nFrames, 3);
    return s;
}

const char *loudName(Loud kind) {
    switch (kind) {
    case Loud::Square:
        return "square";
    case Loud::ClippedNoise:
        return "clipped noise";
    case Loud::Sweep:
        return "sweep";
    default:
        return "varied";
    }
}

// The steps and samples of ADPCM blocks as a decoder that keeps the step in
// 64 bits decodes them, and the largest step it meets.
struct WideDecode {
    std::vector<int16_t> samples; // interleaved
    int64_t maxStep = 0;
};

WideDecode decodeWide(const adpcmwaveformat_tag &f, const Bytes &blocks, size_t nFrames) {
    const uint32_t ch = f.wfx.nChannels, align = f.wfx.nBlockAlign, spb = f.wSamplesPerBlock;
    WideDecode out;
    for (size_t at = 0; at < blocks.size() && out.samples.size() < nFrames * ch; at += align) {
        const uint8_t *b = blocks.data() + at;
        const size_t len = std::min<size_t>(align, blocks.size() - at);
        // Wide state: this decoder must not wrap where the real one would.
        const fx::BlockHeader hdr = fx::blockHeader(b, ch);
        int64_t c1[2], c2[2], d[2], s1[2], s2[2];
        for (uint32_t m = 0; m < ch; ++m) {
            c1[m] = hdr.c1[m];
            c2[m] = hdr.c2[m];
            d[m] = hdr.delta[m];
            s1[m] = hdr.s1[m];
            s2[m] = hdr.s2[m];
            out.maxStep = std::max(out.maxStep, d[m]);
        }
        for (uint32_t m = 0; m < ch; ++m)
            out.samples.push_back(int16_t(s2[m]));
        for (uint32_t m = 0; m < ch; ++m)
            out.samples.push_back(int16_t(s1[m]));
        const size_t codes = std::min<size_t>((len - 7 * ch) * 2, size_t(spb - 2) * ch);
        for (size_t i = 0; i < codes; ++i) {
            const uint32_t m = uint32_t(i % ch);
            const uint8_t byte = b[7 * ch + i / 2];
            const int64_t q = int8_t(uint8_t((i % 2 ? byte & 15 : byte >> 4) << 4)) >> 4;
            const int64_t p = (s1[m] * c1[m] + s2[m] * c2[m]) >> 8;
            const int64_t s = std::clamp<int64_t>(p + q * d[m], -32768, 32767);
            d[m] = std::max<int64_t>(16, (gaiP4[q & 15] * d[m]) >> 8); // no 16-bit wrap
            out.maxStep = std::max(out.maxStep, d[m]);
            s2[m] = s1[m];
            s1[m] = s;
            out.samples.push_back(int16_t(s));
        }
    }
    return out;
}

// The nearest-code pass written out with a division: every code
// round(error / step), limited to -8..7 and then to the codes whose next
// step stays at or below 32767. The squared error of frames 2 on.
uint64_t nearestReference(const std::vector<int32_t> &x, int32_t c1, int32_t c2, int32_t d) {
    int32_t s1 = x[1], s2 = x[0];
    uint64_t total = 0;
    for (size_t k = 2; k < x.size(); ++k) {
        const int32_t p = (s1 * c1 + s2 * c2) >> 8;
        int32_t q = int32_t(std::clamp<long>(std::lround(double(x[k] - p) / d), -8, 7));
        while (((gaiP4[q & 15] * d) >> 8) > 32767)
            q += q < 0 ? 1 : -1;
        const int32_t s = std::clamp(p + q * d, -32768, 32767);
        total += uint64_t(int64_t(x[k] - s) * (x[k] - s));
        d = std::max(16, (gaiP4[q & 15] * d) >> 8);
        s2 = s1;
        s1 = s;
    }
    return total;
}

TEST(CodecBest, NearestCodeIsTheRoundedQuotientForEveryStep) {
    // The code changes only where |e| + step / 2 reaches a multiple of the
    // step; both sides of every such point, for every step the format
    // allows, pin the whole function down (it never decreases in |e|).
    for (int32_t d = 16; d <= 32767; ++d) {
        for (int32_t k = 0; k <= 9; ++k) {
            const int32_t at = k * d - (d >> 1);
            for (int32_t a : {at - 1, at, at + 1}) {
                if (a < 0) continue;
                for (int32_t e : {a, -a}) {
                    const long want = std::clamp<long>(std::lround(double(e) / d), -8, 7);
                    ASSERT_EQ(adpcm_detail::adpcmNearestCode(e, d), want) << e << " / " << d;
                }
            }
        }
    }
    // Errors far past the codes' reach.
    EXPECT_EQ(adpcm_detail::adpcmNearestCode(131070, 16), 7);
    EXPECT_EQ(adpcm_detail::adpcmNearestCode(-131070, 16), -8);
    EXPECT_EQ(adpcm_detail::adpcmNearestCode(-131070, 32767), -4);
}

// The AVX2 kernels and the plain ones give the same trace and totals, so
// the bytes do not depend on the processor.
TEST(CodecBest, KernelsAgree) {
    if (!adpcm_detail::haveAvx2()) GTEST_SKIP() << "no AVX2 here";
    using adpcm_detail::TrellisPaths;
    struct Input {
        const char *name;
        std::vector<int16_t> s;
    } inputs[] = {
        {"varied", fx::variedSignal(1, 22050, 6000, 11)},
        {"square", loudSignal(Loud::Square, 1, 11025, 6000)},
        {"clipped noise", loudSignal(Loud::ClippedNoise, 1, 11025, 6000)},
        {"sweep", loudSignal(Loud::Sweep, 1, 44100, 6000)},
        // Quiet noise: most candidates share a merge bin, so most samples
        // keep fewer than 8 paths.
        {"quiet noise",
         [] {
             std::mt19937 rng(5);
             std::uniform_int_distribution<int> u(-24, 24);
             std::vector<int16_t> v(4000);
             for (int16_t &x : v)
                 x = int16_t(u(rng));
             return v;
         }()},
        {"silence, then a click",
         [] {
             std::vector<int16_t> v(3000, 0);
             v[1500] = 20000;
             return v;
         }()},
    };
    for (const Input &in : inputs) {
        SCOPED_TRACE(in.name);
        const std::vector<int32_t> x(in.s.begin(), in.s.end());
        const uint32_t n = uint32_t(x.size());
        // Four searches side by side, as a stereo block runs them: two pairs
        // on the input and two on the input reversed in time.
        const std::vector<int32_t> xr(x.rbegin(), x.rend());
        const int32_t *xs[4] = {x.data(), x.data(), xr.data(), xr.data()};
        const int32_t c1[4] = {gaiCoef1[0], gaiCoef1[6], gaiCoef1[1], gaiCoef1[4]};
        const int32_t c2[4] = {gaiCoef2[0], gaiCoef2[6], gaiCoef2[1], gaiCoef2[4]};
        TrellisPaths start[4];
        // Live and dead slots in both halves of the paths.
        constexpr uint32_t K = adpcm_detail::TRELLIS_PATHS;
        static_assert(K == 16);
        const int32_t steps[K] = {16,   100, 1000, 5000,  16000, 300, 40, 0,
                                  2000, 70,  0,    12000, 500,   0,   0,  0};
        for (uint32_t k = 0; k < 4; ++k) {
            TrellisPaths &p = start[k];
            for (uint32_t j = 0; j < K; ++j) {
                p.s1[j] = xs[k][1];
                p.s2[j] = xs[k][0];
                p.d[j] = steps[j] ? steps[j] : 16;
                p.cost[j] = steps[j] ? j * 1000 : adpcm_detail::TRELLIS_DEAD;
            }
        }
        // Every count of searches the kernels take, each search alike.
        for (uint32_t nSearches = 1; nSearches <= 4; ++nSearches) {
            SCOPED_TRACE(nSearches);
            std::vector<uint8_t> plain[4], avx2[4];
            for (auto *v : {plain, avx2})
                for (uint32_t k = 0; k < nSearches; ++k)
                    v[k].assign(size_t(n) * K, 0xEE);
            uint8_t *tp[4], *ta[4];
            for (uint32_t k = 0; k < nSearches; ++k) {
                tp[k] = plain[k].data();
                ta[k] = avx2[k].data();
            }
            adpcm_detail::trellisSearchPlain(xs, n, c1, c2, start, tp, nSearches);
            adpcm_detail::trellisSearchAvx2(xs, n, c1, c2, start, ta, nSearches);
            for (uint32_t k = 0; k < nSearches; ++k)
                EXPECT_EQ(plain[k], avx2[k]) << "search " << k;
        }

        // The nearest-code passes, one sequence and two side by side (the
        // input and its reversal), each from its own first steps.
        int16_t d0[14];
        for (int i = 0; i < 14; ++i)
            d0[i] = int16_t(16 + 1100 * i);
        for (uint32_t nSeq = 1; nSeq <= 2; ++nSeq) {
            SCOPED_TRACE(nSeq);
            const int32_t *seq[2] = {x.data(), xr.data()};
            uint64_t totals[14];
            adpcm_detail::nearestPassesAvx2(seq, nSeq, n, gaiCoef1, gaiCoef2, d0, totals);
            for (uint32_t m = 0; m < nSeq; ++m)
                for (int i = 0; i < 7; ++i)
                    EXPECT_EQ(totals[m * 7 + i],
                              adpcm_detail::adpcmNearestPass(seq[m], n, gaiCoef1[i], gaiCoef2[i],
                                                             d0[m * 7 + i], nullptr))
                        << "sequence " << m << ", pair " << i;
        }
    }
}

struct LoudCase {
    Loud kind;
    uint16_t channels;
    uint32_t rate;
};

class CodecBestLoud : public ::testing::TestWithParam<LoudCase> {};

// Every block keeps the step at or below 32767, so a decoder that wraps the
// step at 16 bits (ours) and one that does not read the same samples; and
// each block's error is at most the nearest-code pass's with its pair.
// The same holds for the offline search, on a few blocks (it is slow).
TEST_P(CodecBestLoud, StepStaysInSixteenBitsAndNearestCodeNeverWins) {
    const LoudCase c = GetParam();
    const auto f = fx::adpcmFormat(c.channels, c.rate);
    const struct {
        const char *name;
        CONVERTPROC proc;
        uint32_t nFrames;
    } encoders[] = {{"best", adpcmEncode4BitBest, c.rate}, // a second
                    {"max", adpcmEncode4BitMax, 2 * f.wSamplesPerBlock + 101u}};
    for (const auto &e : encoders) {
        SCOPED_TRACE(e.name);
        const uint32_t nFrames = e.nFrames;
        const std::vector<int16_t> s = loudSignal(c.kind, c.channels, c.rate, nFrames);
        const auto pcm = fx::pcmFormat(c.channels, c.rate, 16);
        const Bytes blocks = fx::encode(pcm, f, fx::fromSamples16(s), e.proc);
        ASSERT_FALSE(blocks.empty());

        const WideDecode wide = decodeWide(f, blocks, nFrames);
        EXPECT_LE(wide.maxStep, 32767) << loudName(c.kind);
        EXPECT_GT(wide.maxStep, 8000) << loudName(c.kind) << ": the signal should push the step";
        const std::vector<int16_t> ours = fx::toSamples16(fx::decode(f, blocks));
        ASSERT_EQ(ours.size(), wide.samples.size());
        EXPECT_EQ(ours, wide.samples) << loudName(c.kind);

        const uint32_t spb = f.wSamplesPerBlock, ch = c.channels;
        for (size_t blk = 0; blk * spb < nFrames; ++blk) {
            const uint8_t *b = blocks.data() + blk * f.wfx.nBlockAlign;
            const size_t n = std::min<size_t>(spb, nFrames - blk * spb);
            for (uint32_t m = 0; m < ch; ++m) {
                std::vector<int32_t> x(n);
                uint64_t best = 0;
                for (size_t k = 0; k < n; ++k) {
                    const size_t i = (blk * spb + k) * ch + m;
                    x[k] = s[i];
                    if (k >= 2) best += uint64_t(int64_t(ours[i] - s[i]) * (ours[i] - s[i]));
                }
                const uint32_t pair = b[m];
                ASSERT_LT(pair, 7u);
                const int32_t est = adpcmEncode4Bit_FirstDelta(
                    gaiCoef1[pair], gaiCoef2[pair], int16_t(x[0]), int16_t(x[1]), int16_t(x[2]),
                    int16_t(x[3]), int16_t(x[4]));
                EXPECT_LE(best, nearestReference(x, gaiCoef1[pair], gaiCoef2[pair], est))
                    << loudName(c.kind) << ", block " << blk << ", channel " << m;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CodecBestLoud,
    ::testing::Values(LoudCase{Loud::Square, 1, 11025}, LoudCase{Loud::Square, 2, 44100},
                      LoudCase{Loud::ClippedNoise, 1, 22050},
                      LoudCase{Loud::ClippedNoise, 2, 11025}, LoudCase{Loud::Sweep, 1, 44100},
                      LoudCase{Loud::Sweep, 2, 22050}, LoudCase{Loud::Varied, 2, 22050}));

// Stereo blocks where one channel or both are digital silence: the silent
// ones decode to silence exactly, and the other channel is still searched
// (its error at most its nearest-code pass's), whichever channel it is.
TEST(CodecBest, SilentChannelsDecodeToSilence) {
    const auto pcm = fx::pcmFormat(2, 22050, 16);
    const auto f = fx::adpcmFormat(2, 22050);
    const uint32_t spb = f.wSamplesPerBlock, nBlocks = 5, nFrames = nBlocks * spb;
    // Per block, which channels are silent: left, right, both, neither, left.
    const bool silent[nBlocks][2] = {
        {true, false}, {false, true}, {true, true}, {false, false}, {true, false}};
    std::vector<int16_t> s = fx::variedSignal(2, 22050, nFrames, 5);
    for (uint32_t k = 0; k < nFrames; ++k)
        for (uint32_t m = 0; m < 2; ++m)
            if (silent[k / spb][m]) s[size_t(k) * 2 + m] = 0;
    const Bytes blocks = fx::encode(pcm, f, fx::fromSamples16(s), adpcmEncode4BitBest);
    ASSERT_EQ(blocks.size(), size_t(nBlocks) * f.wfx.nBlockAlign);
    const std::vector<int16_t> ours = fx::toSamples16(fx::decode(f, blocks));
    ASSERT_EQ(ours.size(), s.size());
    for (uint32_t blk = 0; blk < nBlocks; ++blk)
        for (uint32_t m = 0; m < 2; ++m) {
            SCOPED_TRACE(testing::Message() << "block " << blk << ", channel " << m);
            std::vector<int32_t> x(spb);
            uint64_t err = 0;
            for (uint32_t k = 0; k < spb; ++k) {
                const size_t i = (size_t(blk) * spb + k) * 2 + m;
                x[k] = s[i];
                err += uint64_t(int64_t(ours[i] - s[i]) * (ours[i] - s[i]));
            }
            if (silent[blk][m]) {
                EXPECT_EQ(err, 0u);
                continue;
            }
            const uint32_t pair = blocks[size_t(blk) * f.wfx.nBlockAlign + m];
            ASSERT_LT(pair, 7u);
            const int32_t est = adpcmEncode4Bit_FirstDelta(
                gaiCoef1[pair], gaiCoef2[pair], int16_t(x[0]), int16_t(x[1]), int16_t(x[2]),
                int16_t(x[3]), int16_t(x[4]));
            EXPECT_GT(err, 0u);
            EXPECT_LT(err, nearestReference(x, gaiCoef1[pair], gaiCoef2[pair], est));
        }
}

// The shapes of the plain encoder: the same sizes, headers samples and frame
// counts for 8-bit sources, short last blocks of any length, odd mono tails.
TEST(CodecBest, BlocksHaveThePlainEncodersShape) {
    struct Shape {
        uint16_t channels, bits;
        uint32_t frames;
    } shapes[] = {
        {1, 16, 500 * 3 + 77}, // odd mono tail: its last code in a byte of its own
        {1, 8, 500 + 3},       // one code
        {1, 8, 500 * 2 + 1},   // a one-frame block
        {2, 8, 500 + 4},       // fewer frames than the first step's estimate reads
        {2, 16, 500 + 2},      // a header only
        {1, 16, 4},
    };
    for (const Shape &sh : shapes) {
        SCOPED_TRACE(testing::Message()
                     << sh.channels << " ch, " << sh.bits << " bits, " << sh.frames << " frames");
        const std::vector<int16_t> s = fx::variedSignal(sh.channels, 11025, sh.frames, 5);
        const Bytes src = sh.bits == 8 ? fx::to8Bit(s) : fx::fromSamples16(s);
        const auto pcm = fx::pcmFormat(sh.channels, 11025, sh.bits);
        const auto f = fx::adpcmFormat(sh.channels, 11025);
        const Bytes best = fx::encode(pcm, f, src, adpcmEncode4BitBest);
        const Bytes plain = fx::encode(pcm, f, src, adpcmEncode4Bit);
        ASSERT_EQ(best.size(), plain.size());
        // The header samples are the source's own, so they match.
        for (size_t at = 0; at < best.size(); at += f.wfx.nBlockAlign) {
            for (uint32_t i = 3 * sh.channels; i < 7u * sh.channels; ++i) {
                EXPECT_EQ(best[at + i], plain[at + i]) << "block at " << at;
            }
        }
        if (sh.channels == 1 && sh.frames % 500 > 2 && sh.frames % 500 % 2 == 1) {
            EXPECT_EQ(best.back() & 0x0F, 0) << "the odd code's byte has a zero low nibble";
        }
        // Decoded, the best is at least as close to the source overall.
        const Bytes ref = sh.bits == 8 ? fx::fromSamples16([&] {
            std::vector<int16_t> r(s.size());
            for (size_t i = 0; i < s.size(); ++i)
                r[i] = pcm8To16(src[i]);
            return r;
        }())
                                       : src;
        auto error = [&](const Bytes &blocks) {
            const std::vector<int16_t> d = fx::toSamples16(fx::decode(f, blocks));
            const std::vector<int16_t> r = fx::toSamples16(ref);
            EXPECT_GE(d.size(), r.size());
            uint64_t e = 0;
            for (size_t i = 0; i < std::min(d.size(), r.size()); ++i)
                e += uint64_t(int64_t(d[i] - r[i]) * (d[i] - r[i]));
            return e;
        };
        EXPECT_LE(error(best), error(plain));
    }
}

// A block that ends in silence after sound (as a full last block is
// filled) is searched over its sound alone: its header and the codes of its
// sound are those of the sound coded as a short block of its own, in mono
// and stereo.
TEST(CodecBest, SilenceAfterSoundIsNotSearched) {
    for (uint16_t ch : {1, 2}) {
        SCOPED_TRACE(testing::Message() << ch << " channel(s)");
        const auto pcm = fx::pcmFormat(ch, 22050, 16);
        const auto f = fx::adpcmFormat(ch, 22050);
        const uint32_t spb = f.wSamplesPerBlock, nSound = spb / 2 + 1;
        std::vector<int16_t> s = fx::variedSignal(ch, 22050, spb, 11);
        std::fill(s.begin() + size_t(nSound) * ch, s.end(), int16_t(0));
        const Bytes full = fx::encode(pcm, f, fx::fromSamples16(s), adpcmEncode4BitBest);
        s.resize(size_t(nSound) * ch);
        const Bytes sound = fx::encode(pcm, f, fx::fromSamples16(s), adpcmEncode4BitBest);
        ASSERT_EQ(full.size(), f.wfx.nBlockAlign);
        ASSERT_EQ(sound.size(), adpcmBlockBytes(nSound, ch));
        // The header, and the whole bytes of the sound's codes.
        const size_t cbSame = 7u * ch + (size_t(nSound - 2) * ch) / 2;
        EXPECT_TRUE(std::equal(sound.begin(), sound.begin() + cbSame, full.begin()));
    }
}

class CodecBestFiles : public LibraryTest {
  protected:
    void TearDown() override {
        WaveConvSetWorkers(-1);
        LibraryTest::TearDown();
    }
    std::string encodeBest(const std::string &src, const std::string &name,
                           int32_t iQuality = MORVANTE_QUALITY_BEST) {
        MorvanteEncodeOptions o{};
        o.cbStruct = sizeof o;
        o.iQuality = iQuality;
        o.fFullLastBlock = 1;
        const std::string out = tmp.file(name);
        EXPECT_EQ(MorvanteEncodeFile(src.c_str(), out.c_str(), &o), MORVANTE_ERR_NONE)
            << MorvanteGetErrorReason();
        return out;
    }
    static Bytes dataOf(const std::string &path) {
        const fx::ParsedRiff r = fx::parseRiff(fx::readFile(path));
        const fx::ParsedChunk *d = r.find("data");
        return d ? d->data : Bytes{};
    }
    std::string writeSource(Loud kind, uint16_t channels, uint32_t rate, uint32_t frames,
                            uint16_t bits = 16) {
        const std::vector<int16_t> s = loudSignal(kind, channels, rate, frames);
        const Bytes data = bits == 8 ? fx::to8Bit(s) : fx::fromSamples16(s);
        return tmp.write(std::string("src-") + loudName(kind) + std::to_string(channels) +
                             std::to_string(bits) + ".wav",
                         fx::wave({fx::chunk("fmt ", fx::fmtPcm(channels, rate, bits)),
                                   fx::chunk("data", data)}));
    }
};

// sox and libsndfile decode the best and max modes' files to our very
// samples, on the signals that take the step highest (max on shorter ones:
// it is slow).
TEST_F(CodecBestFiles, SoxAndLibsndfileDecodeAsWeDo) {
    if (!fx::havePeers({"sox", "sndfile-convert"})) return;
    const struct {
        Loud kind;
        uint16_t channels, bits;
        uint32_t rate;
    } cases[] = {{Loud::Square, 1, 16, 22050},       {Loud::Square, 2, 16, 44100},
                 {Loud::ClippedNoise, 1, 16, 11025}, {Loud::ClippedNoise, 2, 8, 22050},
                 {Loud::Sweep, 1, 16, 44100},        {Loud::Sweep, 2, 16, 11025}};
    for (int32_t iQuality : {MORVANTE_QUALITY_BEST, MORVANTE_QUALITY_MAX})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(loudName(c.kind)) +
                         (iQuality == MORVANTE_QUALITY_MAX ? ", max" : ", best"));
            const uint32_t nFrames =
                iQuality == MORVANTE_QUALITY_MAX ? c.rate / 16 + 333 : c.rate + 333;
            const std::string src = writeSource(c.kind, c.channels, c.rate, nFrames, c.bits);
            const std::string adpcm = encodeBest(src, "best.wav", iQuality);
            const std::string ours = tmp.file("ours.wav");
            MorvanteDecodeOptions d{};
            d.cbStruct = sizeof d;
            ASSERT_EQ(MorvanteDecodeFile(adpcm.c_str(), ours.c_str(), &d), MORVANTE_ERR_NONE);
            const Bytes mine = dataOf(ours);
            ASSERT_FALSE(mine.empty());

            const std::string raw = tmp.file("sox.raw");
            auto r = fx::run("sox " + fx::shq(adpcm) + " -t raw -e signed -b 16 " + fx::shq(raw));
            ASSERT_EQ(r.status, 0) << r.err;
            const Bytes viaSox = fx::readFile(raw);
            ASSERT_LE(viaSox.size(), mine.size()); // sox stops at the frame count
            EXPECT_EQ(viaSox, Bytes(mine.begin(), mine.begin() + long(viaSox.size())));

            const std::string viaSndfile = tmp.file("sndfile.wav");
            r = fx::run("sndfile-convert -pcm16 " + fx::shq(adpcm) + " " + fx::shq(viaSndfile));
            ASSERT_EQ(r.status, 0) << r.err;
            const Bytes theirs = dataOf(viaSndfile);
            ASSERT_GT(theirs.size(), size_t(nFrames - 333) * c.channels * 2);
            ASSERT_LE(theirs.size(), mine.size());
            EXPECT_EQ(theirs, Bytes(mine.begin(), mine.begin() + long(theirs.size())));
        }
}

// The blocks run on the worker pool; the file is the same at any count.
TEST_F(CodecBestFiles, SameBytesAtAnyThreadCount) {
    for (int32_t iQuality : {MORVANTE_QUALITY_BEST, MORVANTE_QUALITY_MAX}) {
        const bool fMax = iQuality == MORVANTE_QUALITY_MAX;
        SCOPED_TRACE(fMax ? "max" : "best");
        const std::string src =
            writeSource(Loud::Varied, 2, 22050, fMax ? 22050 / 8 + 17 : 22050 * 6 + 17);
        Bytes first;
        for (int workers : {0, 1, 3, 7}) {
            WaveConvSetWorkers(workers);
            const Bytes b =
                fx::readFile(encodeBest(src, "w" + std::to_string(workers) + ".wav", iQuality));
            if (first.empty())
                first = b;
            else
                EXPECT_EQ(b, first) << workers << " workers";
        }
        // And not the export's bytes, nor the other search's: the mode is
        // really chosen.
        const std::string plain = tmp.file("plain.wav");
        ASSERT_EQ(CONVERT2ADPCM(0, src.c_str(), plain.c_str()), MORVANTE_ERR_NONE);
        EXPECT_NE(dataOf(plain), dataOf(tmp.file("w0.wav")));
        if (fMax) {
            EXPECT_NE(dataOf(encodeBest(src, "best.wav")), dataOf(tmp.file("w0.wav")));
        }
    }
}

// The wider inputs (a 24-bit source here) take the mode as well.
TEST_F(CodecBestFiles, WideInputIsSearchedToo) {
    const std::vector<int16_t> s = fx::variedSignal(1, 48000, 48000, 9);
    Bytes d24;
    for (int16_t v : s) {
        d24.push_back(0);
        d24.push_back(uint8_t(v));
        d24.push_back(uint8_t(uint16_t(v) >> 8));
    }
    const std::string w24 = tmp.write(
        "w24.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 48000, 24)), fx::chunk("data", d24)}));
    const std::string w16 =
        tmp.write("w16.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 48000, 16)),
                                       fx::chunk("data", fx::fromSamples16(s))}));
    const Bytes a = dataOf(encodeBest(w24, "a.wav")), b = dataOf(encodeBest(w16, "b.wav"));
    EXPECT_EQ(a, b);
    const auto pcm = fx::pcmFormat(1, 48000, 16);
    adpcmwaveformat_tag f{};
    ASSERT_TRUE(adpcmBuildEncodeHeader(1, 48000, 0, &f));
    Bytes padded = fx::fromSamples16(s);
    padded.resize((48000 / f.wSamplesPerBlock + 1) * size_t(f.wSamplesPerBlock) * 2, 0);
    EXPECT_EQ(a, fx::encode(pcm, f, padded, adpcmEncode4BitBest));
}

TEST_F(CodecBestFiles, ToolTakesQualityMax) {
    const std::string src = writeSource(Loud::Sweep, 1, 22050, 1500);
    const std::string a = tmp.file("a.wav");
    auto r = fx::run(fx::shq(MORVANTE_CLI_PATH) + " encode " + fx::shq(src) + " " + fx::shq(a) +
                     " --quality max");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dataOf(a), dataOf(encodeBest(src, "lib.wav", MORVANTE_QUALITY_MAX)));
    EXPECT_NE(dataOf(a), dataOf(encodeBest(src, "best.wav")));
}

TEST_F(CodecBestFiles, ToolTakesQualityBest) {
    const std::string src = writeSource(Loud::Sweep, 1, 22050, 30000);
    const std::string cli = MORVANTE_CLI_PATH;
    const std::string a = tmp.file("a.wav"), b = tmp.file("b.wav");
    auto r =
        fx::run(fx::shq(cli) + " encode " + fx::shq(src) + " " + fx::shq(a) + " --quality best");
    ASSERT_EQ(r.status, 0) << r.err;
    r = fx::run(fx::shq(cli) + " encode " + fx::shq(src) + " " + fx::shq(b) + " --quality compat");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dataOf(a), dataOf(encodeBest(src, "lib.wav")));
    EXPECT_NE(dataOf(a), dataOf(b));
    r = fx::run(fx::shq(cli) + " encode " + fx::shq(src) + " " + fx::shq(b) + " --quality finest");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("--quality"), std::string::npos) << r.err;
}

} // namespace
