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
constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr uint16_t WAVE_FORMAT_IMA_ADPCM = 0x11;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// The extensible record: the 18-byte header with cbSize of at least 22, then
// the valid bits, the channel mask and a 16-byte sub-format GUID whose first
// two bytes are an ordinary format tag when the rest is the base GUID below.
constexpr size_t WAVE_EXTENSIBLE_SIZE = 40;
inline constexpr uint8_t kWaveSubFormatBase[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The sub-format tag of an extensible record of cbRecord bytes (WAVE_FORMAT_PCM,
// WAVE_FORMAT_IEEE_FLOAT, ...), or 0 when the record is not extensible, is
// cut short, or names a sub-format outside the base GUID.
inline uint16_t waveSubFormat(const waveformat_extended_tag *lpwfx, size_t cbRecord) {
    if (!lpwfx || lpwfx->wFormatTag != WAVE_FORMAT_EXTENSIBLE || lpwfx->cbSize < 22 ||
        cbRecord < WAVE_EXTENSIBLE_SIZE)
        return 0;
    const auto *guid = reinterpret_cast<const uint8_t *>(lpwfx) + 24;
    for (size_t i = 0; i < sizeof kWaveSubFormatBase; ++i)
        if (guid[2 + i] != kWaveSubFormatBase[i]) return 0;
    return uint16_t(guid[0] | guid[1] << 8);
}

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
