// The wave format records as they lie in a file's "fmt " chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// The 18-byte wave format header.
struct waveformat_extended_tag {
    uint16_t wFormatTag; // 1 = PCM, 2 = ADPCM
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign; // bytes per frame (PCM) or per block (ADPCM)
    uint16_t wBitsPerSample;
    uint16_t cbSize; // count of format-specific bytes that follow
};

// The first five fields (14 bytes).
struct WAVEFORMAT {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
};

// WAVEFORMAT followed by the sample size: the 16-byte "fmt " of a PCM file.
struct pcmwaveformat_tag {
    WAVEFORMAT wf;
    uint16_t wBitsPerSample;
};

#pragma pack(pop)

static_assert(sizeof(waveformat_extended_tag) == 18);
static_assert(sizeof(WAVEFORMAT) == 14);
static_assert(sizeof(pcmwaveformat_tag) == 16);

constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_ADPCM = 2;

// The shape shared by every sample converter.
// One call converts one piece of sample data held in memory: source format,
// source bytes, destination format, destination buffer, source length in
// bytes. The result is the number of bytes written from the destination's
// first byte on; 0 means nothing was produced. A converter keeps no state
// between calls and starts a new unit at the first source byte. ADPCM formats
// are passed as their longer adpcmwaveformat_tag, PCM formats may be the
// 16-byte pcmwaveformat_tag (cbSize is never read for them).
using CONVERTPROC = uint32_t (*)(const waveformat_extended_tag *lpwfSrc, const uint8_t *hpSrc,
                                 const waveformat_extended_tag *lpwfDst, uint8_t *hpDst,
                                 uint32_t dwSrcLen);
