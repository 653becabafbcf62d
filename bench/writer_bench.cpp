// The sample writer's speed against the encoding conversion's: frames per
// second (items/s) of 30 s of 44100 Hz stereo encoded to ADPCM (good), once
// written from memory through a writer (a file in /dev/shm, and memory), once
// converted from a 16-bit PCM file of the same samples by
// MorvanteEncodeFile. Wall-clock time: both encode on the worker pool.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_support.h"
#include "morvante.h"
#include "support/codec_fixture.h"

namespace {

constexpr uint32_t RATE = 44100;
constexpr uint32_t FRAMES = RATE * 30;

struct Sound {
    std::vector<int16_t> samples = fx::variedSignal(2, RATE, FRAMES, 5);
    std::string dir, pcmPath, outPath;
    Sound() {
        dir = bench::scratchFolder();
        pcmPath = dir + "/pcm.wav";
        outPath = dir + "/out.wav";
        MorvanteWriteFormat f;
        MorvanteWriteFormatInit(&f);
        f.nSamplesPerSec = RATE;
        f.nChannels = 2;
        f.iEncoding = MORVANTE_ENCODING_PCM16;
        MorvanteWriter *w = nullptr;
        if (MorvanteWriterOpen(pcmPath.c_str(), &f, &w) != MORVANTE_ERR_NONE ||
            MorvanteWriterWrite(w, samples.data(), FRAMES) != FRAMES ||
            MorvanteWriterClose(w, nullptr, nullptr) != MORVANTE_ERR_NONE)
            std::abort();
    }
    ~Sound() {
        ::unlink(pcmPath.c_str());
        ::unlink(outPath.c_str());
        ::rmdir(dir.c_str());
    }
};

const Sound &sound() {
    static Sound s;
    return s;
}

// Writes every frame, 4096 a call, into a file or memory.
void writeAll(benchmark::State &state, bool toMemory) {
    const Sound &s = sound();
    MorvanteWriteFormat f;
    MorvanteWriteFormatInit(&f);
    f.nSamplesPerSec = RATE;
    f.nChannels = 2;
    for (auto _ : state) {
        MorvanteWriter *w = nullptr;
        const int32_t e = toMemory ? MorvanteWriterOpenMemory(&f, &w)
                                   : MorvanteWriterOpen(s.outPath.c_str(), &f, &w);
        if (e != MORVANTE_ERR_NONE) {
            state.SkipWithError("the writer did not open");
            return;
        }
        for (uint32_t at = 0; at < FRAMES; at += 4096) {
            const uint32_t n = std::min<uint32_t>(4096, FRAMES - at);
            MorvanteWriterWrite(w, s.samples.data() + size_t(at) * 2, n);
        }
        void *p = nullptr;
        uint64_t cb = 0;
        if (MorvanteWriterClose(w, toMemory ? &p : nullptr, toMemory ? &cb : nullptr) !=
            MORVANTE_ERR_NONE) {
            state.SkipWithError("the writer failed");
            return;
        }
        MorvanteFree(p);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * FRAMES);
}

void BM_Writer_AdpcmStereo_File(benchmark::State &s) {
    writeAll(s, false);
}
void BM_Writer_AdpcmStereo_Memory(benchmark::State &s) {
    writeAll(s, true);
}

void BM_Conversion_AdpcmStereo_Encode(benchmark::State &state) {
    MorvanteEncodeOptions o;
    MorvanteEncodeOptionsInit(&o);
    bench::timeConversion(state, FRAMES, [&] {
        return MorvanteEncodeFile(sound().pcmPath.c_str(), sound().outPath.c_str(), &o);
    });
}

} // namespace

BENCHMARK(BM_Writer_AdpcmStereo_File)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Writer_AdpcmStereo_Memory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conversion_AdpcmStereo_Encode)->Unit(benchmark::kMillisecond)->UseRealTime();
