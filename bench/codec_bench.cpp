// Encoder and decoder throughput on 16-bit stereo 44100 Hz material, one
// block per call as the conversion pipeline runs them. Bytes processed are
// PCM bytes (read by the encoder, written by the decoder).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "codec/adpcm.h"
#include "codec/adpcm_impl.h"
#include "support/codec_fixture.h"

namespace {

constexpr uint32_t RATE = 44100;
constexpr uint32_t SECONDS = 4;

struct Material {
    waveformat_extended_tag pcm;
    adpcmwaveformat_tag adpcm;
    cfx::Bytes samples; // PCM, whole blocks
    cfx::Bytes blocks;  // the same, encoded
};

const Material &material(uint16_t nChannels) {
    static Material m[2];
    Material &x = m[nChannels - 1];
    if (x.samples.empty()) {
        x.pcm = cfx::pcmFormat(nChannels, RATE, 16);
        x.adpcm = cfx::adpcmFormat(nChannels, RATE);
        const uint32_t nBlocks = RATE * SECONDS / x.adpcm.wSamplesPerBlock;
        x.samples = cfx::fromSamples16(
            cfx::variedSignal(nChannels, RATE, nBlocks * x.adpcm.wSamplesPerBlock, 99));
        x.blocks = cfx::encode(x.pcm, x.adpcm, x.samples);
    }
    return x;
}

// The cost of one frame (one sample per channel): time_per_frame from the
// CPU time, tsc_per_frame from the time-stamp counter (cycles at the
// processor's nominal rate, where it has one).
void perFrame(benchmark::State &state, size_t nFramesPerIteration, uint64_t tscTotal) {
    const double frames = double(state.iterations()) * double(nFramesPerIteration);
    state.counters["time_per_frame"] = benchmark::Counter(
        double(nFramesPerIteration),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    if (tscTotal) state.counters["tsc_per_frame"] = double(tscTotal) / frames;
}

inline uint64_t tsc() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return 0;
#endif
}

// nBlocks blocks per call: 1 as the one-block-per-step pipeline calls the
// encoder, more as a caller that hands it a run of blocks.
void encodeBlocks(benchmark::State &state, CONVERTPROC proc, uint16_t nChannels,
                  uint32_t nBlocks = 1) {
    const Material &m = material(nChannels);
    const uint32_t cbUnit = nBlocks * m.adpcm.wSamplesPerBlock * m.pcm.nBlockAlign;
    std::vector<uint8_t> dst(size_t(nBlocks) * m.adpcm.wfx.nBlockAlign);
    uint64_t tscTotal = 0;
    for (auto _ : state) {
        const uint64_t t0 = tsc();
        for (size_t pos = 0; pos < m.samples.size(); pos += cbUnit) {
            const uint32_t cb = uint32_t(std::min<size_t>(cbUnit, m.samples.size() - pos));
            benchmark::DoNotOptimize(
                proc(&m.pcm, m.samples.data() + pos, &m.adpcm.wfx, dst.data(), cb));
            benchmark::ClobberMemory();
        }
        tscTotal += tsc() - t0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.samples.size()));
    perFrame(state, m.samples.size() / m.pcm.nBlockAlign, tscTotal);
}

void decodeBlocks(benchmark::State &state, uint16_t nChannels, uint16_t wBits) {
    const Material &m = material(nChannels);
    waveformat_extended_tag pcm{};
    adpcmBuildFormatHeader(&m.adpcm.wfx, &pcm, int16_t(wBits));
    const uint32_t cbUnit = m.adpcm.wfx.nBlockAlign;
    std::vector<uint8_t> dst(m.adpcm.wSamplesPerBlock * pcm.nBlockAlign);
    int64_t written = 0;
    for (auto _ : state) {
        for (size_t pos = 0; pos < m.blocks.size(); pos += cbUnit) {
            written +=
                adpcmDecode4Bit(&m.adpcm.wfx, m.blocks.data() + pos, &pcm, dst.data(), cbUnit);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(written);
}

void BM_Encode_Stereo16(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4Bit, 2);
}
void BM_Encode_Mono16(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4Bit, 1);
}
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
void BM_Encode_Mono16_Run16(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4Bit, 1, 16);
}
void BM_EncodeGood_Mono16_Run16(benchmark::State &s) {
    encodeBlocks(s, adpcmEncode4BitGood, 1, 16);
}
void BM_Decode_Stereo16(benchmark::State &s) {
    decodeBlocks(s, 2, 16);
}
void BM_Decode_Mono16(benchmark::State &s) {
    decodeBlocks(s, 1, 16);
}
void BM_Decode_Stereo8(benchmark::State &s) {
    decodeBlocks(s, 2, 8);
}

} // namespace

BENCHMARK(BM_Encode_Stereo16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Mono16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePlain_Stereo16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeGood_Stereo16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeGood_Mono16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePlainGood_Stereo16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Mono16_Run16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeGood_Mono16_Run16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Stereo16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Mono16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Stereo8)->Unit(benchmark::kMillisecond);
