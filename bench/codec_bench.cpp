// Encoder and decoder throughput on 16-bit stereo 44100 Hz material, one
// block per call as the conversion pipeline runs them. Bytes processed are
// PCM bytes (read by the encoder, written by the decoder).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "codec/adpcm.h"
#include "codec/adpcm_impl.h"
#include "support/codec_fixture.h"

namespace {

// Measures codec functions over prepared material that is built once for each channel count and
// kind of signal, then shared by the benchmarks. Each BM_ function picks a codec function, channel
// count and call size and hands them to encodeBlocks, decodeEach or decodeBatched. Those fetch the
// material before the timed loop, so building it is never measured, and then walk all of it once
// per iteration. Each loop also reads two clocks of its own around that walk, and perFrame turns
// the sums into costs per frame, which compare across channel counts and sample widths where bytes
// per second do not.
constexpr uint32_t RATE = 44100;
constexpr uint32_t SECONDS = 4;

// The two headers describe the two buffers and go to the codec along with them, so all four
// members must come from the same build. An empty samples marks an entry that material() has not
// built yet.
struct Material {
    waveformat_extended_tag pcm;
    adpcmwaveformat_tag adpcm;
    fx::Bytes samples; // PCM, whole blocks
    fx::Bytes blocks;  // the same, encoded
};

// Plucked notes of a few partials each, a new chord every half second, with
// a little noise, peaking near -2 dBFS: the level and smoothness of music,
// where the adversarial material above is mostly full-scale noise, squares
// and silence.
std::vector<int16_t> musicSignal(uint32_t nChannels, uint32_t nFrames) {
    // The fixed seed gives the same signal in every run, so timings from different runs compare
    // like with like.
    std::mt19937 rng(7);
    std::vector<double> v(size_t(nFrames) * nChannels);
    const uint32_t chord = RATE / 2;
    for (uint32_t at = 0; at < nFrames; at += chord)
        for (int note = 0; note < 3; ++note) {
            // Semitone steps over three octaves from 110 Hz: a draw of 12 gives 220 Hz, the
            // highest draw, 35, about 831 Hz. It is drawn outside the channel loop so that both
            // channels play the same note.
            const double f = 110.0 * std::pow(2.0, double(rng() % 36) / 12);
            for (uint32_t m = 0; m < nChannels; ++m)
                for (uint32_t k = 0; k < chord && at + k < nFrames; ++k) {
                    const double t = double(k) / RATE;
                    // The channel number shifts the second partial's phase by a radian, so stereo
                    // channels are related but not identical. The decay leaves about 14% of the
                    // level (e^-2) when the next chord starts.
                    const double pluck = std::exp(-4 * t) * (std::sin(2 * M_PI * f * t) +
                                                             0.4 * std::sin(4 * M_PI * f * t + m) +
                                                             0.2 * std::sin(6 * M_PI * f * t));
                    // Adds to what the chord's other notes left there. The partials sum to at most
                    // 1.6, so three notes stay within 3 * 6500 * 1.6 = 31200, and the noise adds
                    // at most 100 more.
                    v[size_t(at + k) * nChannels + m] += 6500 * pluck;
                }
        }
    std::vector<int16_t> s(v.size());
    // The noise is drawn as 0 to 200 and made signed before 100 is taken off, which centres it on
    // zero. The clamp comes before the cast because converting an out-of-range double to int16_t
    // is undefined.
    for (size_t i = 0; i < v.size(); ++i)
        s[i] = int16_t(std::clamp(v[i] + double(int32_t(rng() % 201) - 100), -32768.0, 32767.0));
    return s;
}

// The values index the first dimension of the table in material(), so a further kind needs a
// larger table there.
enum class Kind { Varied, Music };

// Builds an entry on first use and returns a reference that stays valid until the program ends.
// The library may call a benchmark function several times while it settles the iteration count;
// the cache spares those calls the encoding. nChannels must be 1 or 2, as it indexes the table.
const Material &material(uint16_t nChannels, Kind kind = Kind::Varied) {
    static Material m[2][2];
    Material &x = m[int(kind)][nChannels - 1];
    if (x.samples.empty()) {
        x.pcm = fx::pcmFormat(nChannels, RATE, 16);
        x.adpcm = fx::adpcmFormat(nChannels, RATE);
        // The division drops a partial block at the end, so that every block is full. With 1000
        // frames a block, 176400 frames would give 176 blocks and 176000 frames.
        const uint32_t nBlocks = RATE * SECONDS / x.adpcm.wSamplesPerBlock;
        const uint32_t nFrames = nBlocks * x.adpcm.wSamplesPerBlock;
        x.samples =
            fx::fromSamples16(kind == Kind::Music ? musicSignal(nChannels, nFrames)
                                                  : fx::variedSignal(nChannels, RATE, nFrames, 99));
        x.blocks = fx::encode(x.pcm, x.adpcm, x.samples);
    }
    return x;
}

// Per frame (one sample per channel): nanoseconds and time-stamp counter ticks (the TSC runs
// at the processor's nominal clock, so on a machine without frequency
// scaling they are its cycles).
void perFrame(benchmark::State &state, uint64_t frames, uint64_t ticks, uint64_t ns) {
    // The values are already averages, so they are plain counters, not rates that the library
    // would divide by time again. Zero frames report 0 instead of dividing by zero.
    state.counters["ns/frame"] = frames ? double(ns) / double(frames) : 0.0;
    state.counters["tsc/frame"] = frames ? double(ticks) / double(frames) : 0.0;
}

// A steady clock does not go backwards, so the unsigned differences taken from it cannot wrap.
uint64_t nsNow() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

uint64_t ticksNow() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    // Both readings are then 0, so tsc/frame shows 0, which means no counter and not no cost.
    return 0;
#endif
}

// nBlocks blocks per call: 1 as the one-block-per-step pipeline calls the
// encoder, more as a caller that hands it a run of blocks.
void encodeBlocks(benchmark::State &state, CONVERTPROC proc, uint16_t nChannels,
                  uint32_t nBlocks = 1, Kind kind = Kind::Varied) {
    const Material &m = material(nChannels, kind);
    const uint32_t cbUnit = nBlocks * m.adpcm.wSamplesPerBlock * m.pcm.nBlockAlign;
    // Holds one call's output and is overwritten by the next, so the output of a whole pass is
    // never kept.
    std::vector<uint8_t> dst(size_t(nBlocks) * m.adpcm.wfx.nBlockAlign);
    uint64_t ticks = 0, ns = 0;
    for (auto _ : state) {
        const uint64_t t0 = ticksNow(), n0 = nsNow();
        for (size_t pos = 0; pos < m.samples.size(); pos += cbUnit) {
            // The last call takes what is left when the block count is no multiple of nBlocks: 40
            // blocks in runs of 16 go as 16, 16 and 8.
            const uint32_t cb = uint32_t(std::min<size_t>(cbUnit, m.samples.size() - pos));
            benchmark::DoNotOptimize(
                proc(&m.pcm, m.samples.data() + pos, &m.adpcm.wfx, dst.data(), cb));
            // Makes the compiler treat the bytes in dst as read, so that it cannot drop the
            // stores.
            benchmark::ClobberMemory();
        }
        ticks += ticksNow() - t0;
        ns += nsNow() - n0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.samples.size()));
    perFrame(state, uint64_t(state.iterations()) * (m.samples.size() / m.pcm.nBlockAlign), ticks,
             ns);
}

// One block per call, as playback and the reference loop run it.
void decodeEach(benchmark::State &state, uint16_t nChannels, uint16_t wBits) {
    const Material &m = material(nChannels);
    waveformat_extended_tag pcm{};
    // The output format is derived from the ADPCM header and wBits, and its nBlockAlign sizes dst
    // and later turns bytes into frames. The material itself was encoded from 16-bit samples
    // whatever wBits is.
    adpcmBuildFormatHeader(&m.adpcm.wfx, &pcm, int16_t(wBits));
    const uint32_t cbUnit = m.adpcm.wfx.nBlockAlign;
    std::vector<uint8_t> dst(m.adpcm.wSamplesPerBlock * pcm.nBlockAlign);
    uint64_t written = 0, ticks = 0, ns = 0;
    for (auto _ : state) {
        const uint64_t t0 = ticksNow(), n0 = nsNow();
        for (size_t pos = 0; pos < m.blocks.size(); pos += cbUnit) {
            // Sums the sizes the decoder returns over all iterations, so the totals below are not
            // multiplied by the iteration count as the encoder's are.
            written +=
                adpcmDecode4Bit(&m.adpcm.wfx, m.blocks.data() + pos, &pcm, dst.data(), cbUnit);
            benchmark::ClobberMemory();
        }
        ticks += ticksNow() - t0;
        ns += nsNow() - n0;
    }
    state.SetBytesProcessed(int64_t(written));
    perFrame(state, written / pcm.nBlockAlign, ticks, ns);
}

// Eight blocks per call side by side, as the conversion runs them.
void decodeBatched(benchmark::State &state, uint16_t nChannels, uint16_t wBits) {
    const Material &m = material(nChannels);
    waveformat_extended_tag pcm{};
    adpcmBuildFormatHeader(&m.adpcm.wfx, &pcm, int16_t(wBits));
    const uint32_t cbUnit = m.adpcm.wfx.nBlockAlign;
    // The distance in dst between the starts of neighbouring blocks' output, equal to a full
    // decoded block, so the blocks lie end to end.
    const uint32_t stride = m.adpcm.wSamplesPerBlock * pcm.nBlockAlign;
    constexpr uint32_t kBatch = 8;
    std::vector<uint8_t> dst(size_t(stride) * kBatch);
    uint32_t out[kBatch];
    uint64_t written = 0, ticks = 0, ns = 0;
    for (auto _ : state) {
        const uint64_t t0 = ticksNow(), n0 = nsNow();
        for (size_t pos = 0; pos < m.blocks.size(); pos += size_t(cbUnit) * kBatch) {
            const size_t n = std::min<size_t>(size_t(cbUnit) * kBatch, m.blocks.size() - pos);
            adpcmDecodeBlocks(&m.adpcm.wfx, m.blocks.data() + pos, &pcm, dst.data(), uint32_t(n),
                              stride, out);
            // Rounds up to the number of blocks in this batch: three blocks of 1000 bytes give
            // (3000 + 999) / 1000 = 3. A short last batch must not add the entries of out beyond
            // its own blocks.
            for (size_t i = 0; i < (n + cbUnit - 1) / cbUnit; ++i)
                written += out[i];
            benchmark::ClobberMemory();
        }
        ticks += ticksNow() - t0;
        ns += nsNow() - n0;
    }
    state.SetBytesProcessed(int64_t(written));
    perFrame(state, written / pcm.nBlockAlign, ticks, ns);
}

void BM_DecodeEach_Stereo16(benchmark::State &s) {
    decodeEach(s, 2, 16);
}
void BM_DecodeEach_Mono16(benchmark::State &s) {
    decodeEach(s, 1, 16);
}
void BM_DecodeEach_Stereo8(benchmark::State &s) {
    decodeEach(s, 2, 8);
}
void BM_DecodeBatched_Stereo16(benchmark::State &s) {
    decodeBatched(s, 2, 16);
}
void BM_DecodeBatched_Mono16(benchmark::State &s) {
    decodeBatched(s, 1, 16);
}
void BM_DecodeBatched_Stereo8(benchmark::State &s) {
    decodeBatched(s, 2, 8);
}
void BM_DecodeBatched_Mono8(benchmark::State &s) {
    decodeBatched(s, 1, 8);
}

void BM_Encode_Stereo16(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4Bit, 2);
}
void BM_Encode_Mono16(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4Bit, 1);
}
// Same material and call size as BM_Encode_Stereo16 with another function, so the difference
// between the two results is that of the encoders.
void BM_EncodePlain_Stereo16(benchmark::State &s) {
    encodeBlocks(s, adpcm_detail::encodePlain, 2);
}
void BM_EncodeGood_Stereo16(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4BitGood, 2);
}
void BM_EncodeGood_Mono16(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4BitGood, 1);
}
void BM_EncodePlainGood_Stereo16(benchmark::State &s) {
    encodeBlocks(s, adpcm_detail::encodePlainGood, 2);
}
void BM_EncodeBest_Stereo16(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4BitBest, 2);
}
void BM_EncodeBest_Mono16(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4BitBest, 1);
}
void BM_Encode_Mono16_Run16(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4Bit, 1, 16);
}
void BM_EncodeGood_Mono16_Run16(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4BitGood, 1, 16);
}
// Eight blocks a call, as the conversion's tasks hand them over.
void BM_Encode_Stereo16_Run8(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4Bit, 2, 8);
}
void BM_EncodeGood_Stereo16_Run8(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4BitGood, 2, 8);
}
// Differs from BM_Encode_Stereo16_Run8 in the signal alone, which shows how far the encoder's
// speed depends on its input.
void BM_Encode_Stereo16_Music_Run8(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4Bit, 2, 8, Kind::Music);
}
void BM_EncodeGood_Stereo16_Music_Run8(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4BitGood, 2, 8, Kind::Music);
}
void BM_Encode_Mono16_Music_Run16(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4Bit, 1, 16, Kind::Music);
}
void BM_EncodeGood_Mono16_Music_Run16(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4BitGood, 1, 16, Kind::Music);
}

} // namespace

// A benchmark runs only if it is registered here. The unit changes how the library prints times
// per iteration, which is one pass over the material; the per-frame counters are unaffected.
BENCHMARK(BM_Encode_Stereo16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Mono16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePlain_Stereo16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeGood_Stereo16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeGood_Mono16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePlainGood_Stereo16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Mono16_Run16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeBest_Stereo16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeBest_Mono16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeGood_Mono16_Run16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Stereo16_Run8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeGood_Stereo16_Run8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Stereo16_Music_Run8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeGood_Stereo16_Music_Run8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Mono16_Music_Run16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeGood_Mono16_Music_Run16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEach_Stereo16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEach_Mono16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEach_Stereo8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBatched_Stereo16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBatched_Mono16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBatched_Stereo8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBatched_Mono8)->Unit(benchmark::kMillisecond);
