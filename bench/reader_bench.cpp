// The sample reader's speed against the decoding conversion's: frames per
// second (items/s) of reading a whole file, 30 s of 44100 Hz stereo, through
// a reader (from memory and from a file, as 16-bit integers and as floats)
// and through MorvanteDecodeFile, which writes a PCM file of the same frames.
// The files lie in /dev/shm where the system has it, so that the disk plays
// no part. Wall-clock time throughout: the conversion decodes on the worker
// pool, the reader on the calling thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_support.h"
#include "morvante.h"
#include "support/codec_fixture.h"

namespace {

constexpr uint32_t RATE = 44100;
constexpr uint32_t SECONDS = 30;
constexpr uint32_t FRAMES = RATE * SECONDS;

void put16(fx::Bytes &b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(fx::Bytes &b, uint32_t v) {
    put16(b, uint16_t(v));
    put16(b, uint16_t(v >> 16));
}
void putId(fx::Bytes &b, const char *id) {
    for (int k = 0; k < 4; ++k)
        b.push_back(uint8_t(id[k]));
}

// A RIFF WAVE file of one format record and data (and "fact" for ADPCM).
fx::Bytes waveFile(const void *fmt, uint32_t cbFmt, const fx::Bytes &data, uint32_t fact) {
    fx::Bytes b;
    putId(b, "RIFF");
    put32(b, 0);
    putId(b, "WAVE");
    putId(b, "fmt ");
    put32(b, cbFmt);
    const auto *p = static_cast<const uint8_t *>(fmt);
    b.insert(b.end(), p, p + cbFmt);
    if (fact) {
        putId(b, "fact");
        put32(b, 4);
        put32(b, fact);
    }
    putId(b, "data");
    put32(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() % 2) b.push_back(0);
    const uint32_t riff = uint32_t(b.size() - 8);
    std::memcpy(b.data() + 4, &riff, 4);
    return b;
}

struct Files {
    fx::Bytes adpcm, pcm24;
    std::string dir, adpcmPath, pcm24Path, outPath;
    Files() {
        const auto pcm = fx::pcmFormat(2, RATE, 16);
        const auto fmt = fx::adpcmFormat(2, RATE);
        const fx::Bytes samples = fx::fromSamples16(fx::variedSignal(2, RATE, FRAMES, 5));
        adpcm = waveFile(&fmt, sizeof fmt, fx::encode(pcm, fmt, samples), FRAMES);
        // 24-bit samples: the 16-bit ones with a low byte of their own.
        fx::Bytes wide;
        for (size_t i = 0; i + 1 < samples.size(); i += 2)
            wide.insert(wide.end(), {uint8_t(i * 37), samples[i], samples[i + 1]});
        auto f24 = fx::pcmFormat(2, RATE, 24);
        pcm24 = waveFile(&f24, 16, wide, 0);
        dir = bench::scratchFolder();
        adpcmPath = dir + "/adpcm.wav";
        pcm24Path = dir + "/pcm24.wav";
        outPath = dir + "/out.wav";
        std::ofstream(adpcmPath, std::ios::binary)
            .write(reinterpret_cast<const char *>(adpcm.data()), std::streamsize(adpcm.size()));
        std::ofstream(pcm24Path, std::ios::binary)
            .write(reinterpret_cast<const char *>(pcm24.data()), std::streamsize(pcm24.size()));
    }
    ~Files() {
        ::unlink(adpcmPath.c_str());
        ::unlink(pcm24Path.c_str());
        ::unlink(outPath.c_str());
        ::rmdir(dir.c_str());
    }
};

const Files &files() {
    static Files f;
    return f;
}

// Reads the whole file, nFrames a call.
template <class T>
void readAll(benchmark::State &state, const fx::Bytes *pMemory, const std::string &path) {
    std::vector<T> buf(size_t(4096) * 2);
    uint64_t frames = 0;
    for (auto _ : state) {
        MorvanteReader *r = nullptr;
        const int32_t e = pMemory ? MorvanteReaderOpenMemory(pMemory->data(), pMemory->size(), &r)
                                  : MorvanteReaderOpen(path.c_str(), &r);
        if (e != MORVANTE_ERR_NONE) {
            state.SkipWithError("the reader did not open");
            return;
        }
        int64_t n;
        do {
            if constexpr (std::is_same_v<T, float>)
                n = MorvanteReaderReadFloat(r, buf.data(), 4096);
            else
                n = MorvanteReaderRead(r, buf.data(), 4096);
            frames += uint64_t(std::max<int64_t>(n, 0));
        } while (n > 0);
        benchmark::DoNotOptimize(buf.data());
        MorvanteReaderClose(r);
    }
    state.SetItemsProcessed(int64_t(frames));
}

void BM_Reader_AdpcmStereo_Memory(benchmark::State &s) {
    readAll<int16_t>(s, &files().adpcm, {});
}
void BM_Reader_AdpcmStereo_File(benchmark::State &s) {
    readAll<int16_t>(s, nullptr, files().adpcmPath);
}
void BM_Reader_AdpcmStereo_Float(benchmark::State &s) {
    readAll<float>(s, &files().adpcm, {});
}
void BM_Reader_Pcm24Stereo_Memory(benchmark::State &s) {
    readAll<int16_t>(s, &files().pcm24, {});
}

// The decoding conversion of the same file to a 16-bit PCM file, cut at
// "fact" as the reader is.
void BM_Conversion_AdpcmStereo_Decode(benchmark::State &state) {
    MorvanteDecodeOptions o{};
    o.cbStruct = sizeof o;
    o.fCutAtFact = 1;
    bench::timeConversion(state, FRAMES, [&] {
        return MorvanteDecodeFile(files().adpcmPath.c_str(), files().outPath.c_str(), &o);
    });
}

} // namespace

BENCHMARK(BM_Reader_AdpcmStereo_Memory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reader_AdpcmStereo_File)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reader_AdpcmStereo_Float)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reader_Pcm24Stereo_Memory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conversion_AdpcmStereo_Decode)->Unit(benchmark::kMillisecond)->UseRealTime();
