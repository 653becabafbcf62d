// Formats, signals and converter calls for the codec tests and benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codec/adpcm.h"
#include "codec/pcm.h"

namespace fx {

using Bytes = std::vector<uint8_t>;

inline waveformat_extended_tag pcmFormat(uint16_t nChannels, uint32_t nRate, uint16_t wBits) {
    waveformat_extended_tag f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = nChannels;
    f.nSamplesPerSec = nRate;
    f.nBlockAlign = uint16_t(nChannels * (wBits / 8));
    f.nAvgBytesPerSec = nRate * f.nBlockAlign;
    f.wBitsPerSample = wBits;
    return f;
}

// The ADPCM header built for a PCM source of this rate and channel count.
inline adpcmwaveformat_tag adpcmFormat(uint16_t nChannels, uint32_t nRate) {
    adpcmwaveformat_tag f{};
    waveformat_extended_tag src = pcmFormat(nChannels, nRate, 16);
    adpcmBuildFormatHeader(&src, &f.wfx, 16);
    return f;
}

// A standard-coefficient ADPCM record with any block geometry.
inline adpcmwaveformat_tag adpcmFormatRaw(uint16_t nChannels, uint16_t nBlockAlign,
                                          uint16_t wSamplesPerBlock) {
    adpcmwaveformat_tag f = adpcmFormat(nChannels, 22050);
    f.wfx.nBlockAlign = nBlockAlign;
    f.wSamplesPerBlock = wSamplesPerBlock;
    return f;
}

// A block's header as a decoder reads it, per channel: the pair's
// coefficients, the step and the two header samples (s2 the first frame).
struct BlockHeader {
    int32_t c1[2], c2[2], delta[2], s1[2], s2[2];
};
inline BlockHeader blockHeader(const uint8_t *b, uint32_t ch) {
    BlockHeader h{};
    for (uint32_t m = 0; m < ch; ++m) {
        h.c1[m] = gaiCoef1[b[m]];
        h.c2[m] = gaiCoef2[b[m]];
        h.delta[m] = int16_t(b[ch + 2 * m] | b[ch + 2 * m + 1] << 8);
        h.s1[m] = int16_t(b[3 * ch + 2 * m] | b[3 * ch + 2 * m + 1] << 8);
        h.s2[m] = int16_t(b[5 * ch + 2 * m] | b[5 * ch + 2 * m + 1] << 8);
    }
    return h;
}

inline const waveformat_extended_tag *wfx(const adpcmwaveformat_tag &f) {
    return &f.wfx;
}

// Bytes an encoding of cbPcm source bytes can take: a full block per
// started block (for any block geometry, not only the standard ones).
inline size_t encodedCapacity(const waveformat_extended_tag &pcm, const adpcmwaveformat_tag &f,
                              size_t cbPcm) {
    if (f.wSamplesPerBlock == 0) return 0;
    const size_t nFrames = cbPcm / pcm.nBlockAlign;
    const size_t nBlocks = (nFrames + f.wSamplesPerBlock - 1) / f.wSamplesPerBlock;
    const size_t cbBlock = 7u * pcm.nChannels + size_t(f.wSamplesPerBlock) * pcm.nChannels / 2;
    return nBlocks * std::max<size_t>(cbBlock, f.wfx.nBlockAlign);
}

// Encodes the whole source in one call.
inline Bytes encode(const waveformat_extended_tag &pcm, const adpcmwaveformat_tag &f,
                    const Bytes &src, CONVERTPROC proc = adpcmEncode4Bit) {
    Bytes dst(encodedCapacity(pcm, f, src.size()) + 64, 0xEE);
    const uint32_t n = proc(&pcm, src.data(), &f.wfx, dst.data(), uint32_t(src.size()));
    dst.resize(n);
    return dst;
}

// Decodes one block per call, as the conversion pipeline does, and
// concatenates the output.
inline Bytes decode(const adpcmwaveformat_tag &f, const Bytes &src, uint16_t wBits = 16) {
    waveformat_extended_tag pcm{};
    adpcmBuildFormatHeader(&f.wfx, &pcm, int16_t(wBits));
    Bytes out;
    Bytes buf(size_t(f.wSamplesPerBlock) * pcm.nBlockAlign);
    for (size_t pos = 0; pos < src.size(); pos += f.wfx.nBlockAlign) {
        const size_t n = std::min<size_t>(f.wfx.nBlockAlign, src.size() - pos);
        const uint32_t got =
            adpcmDecode4Bit(&f.wfx, src.data() + pos, &pcm, buf.data(), uint32_t(n));
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    return out;
}

inline std::vector<int16_t> toSamples16(const Bytes &b) {
    std::vector<int16_t> s(b.size() / 2);
    if (!s.empty()) std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

inline Bytes fromSamples16(const std::vector<int16_t> &s) {
    Bytes b(s.size() * 2);
    if (!b.empty()) std::memcpy(b.data(), s.data(), b.size());
    return b;
}

// 16-bit samples as the 8-bit unsigned bytes of the same level.
inline Bytes to8Bit(const std::vector<int16_t> &s) {
    Bytes b(s.size());
    for (size_t i = 0; i < s.size(); ++i)
        b[i] = uint8_t((s[i] >> 8) + 128);
    return b;
}

// A few seconds' worth of varied material per channel, interleaved: tones
// and a chirp, white noise, silence, full-scale square waves and alternating
// extremes, each section a fraction of a second long.
inline std::vector<int16_t> variedSignal(uint32_t nChannels, uint32_t nRate, uint32_t nFrames,
                                         uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int16_t> s(size_t(nFrames) * nChannels);
    const uint32_t section = nRate / 4;
    for (uint32_t k = 0; k < nFrames; ++k) {
        const double t = double(k) / nRate;
        for (uint32_t m = 0; m < nChannels; ++m) {
            double v = 0;
            switch ((k / section + m) % 7) {
            case 0:
                v = 12000 * std::sin(2 * M_PI * 440 * t) + 6000 * std::sin(2 * M_PI * 3100 * t);
                break;
            case 1:
                v = double(int32_t(rng() % 65536) - 32768);
                break;
            case 2:
                v = 0;
                break;
            case 3:
                v = ((k / 37) % 2) ? 32767 : -32768;
                break;
            case 4:
                v = 30000 * std::sin(2 * M_PI * (100 + 4000 * t) * t);
                break;
            case 5:
                v = (k % 2) ? 32767 : -32768;
                break;
            case 6:
                v = double(int32_t(rng() % 2001) - 1000) + 8000 * std::sin(2 * M_PI * 55 * t);
                break;
            }
            if (v > 32767) v = 32767;
            if (v < -32768) v = -32768;
            s[size_t(k) * nChannels + m] = int16_t(std::lrint(v));
        }
    }
    return s;
}

} // namespace fx

namespace fx {
inline Bytes cat2(const Bytes &a, const Bytes &b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}
} // namespace fx
