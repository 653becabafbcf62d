// PCM format validation and the PCM-to-PCM converter.
#pragma once

#include <cstdint>

#include "platform/waveformat.h"

// An 8-bit sample (unsigned, 128 the silence) as a 16-bit one.
constexpr int16_t pcm8To16(uint8_t b) {
    return int16_t((int32_t(b) - 128) * 256);
}

// Non-zero (1) when the record is a PCM format the ADPCM encoder accepts:
// 8 or 16 bits, 1 or 2 channels, 11025, 22050 or 44100 samples per second.
// Reads only the tag, channels, rate and sample size. Null gives 0.
int16_t pcmIsValidFormat(const waveformat_extended_tag *lpwfx);

// Converter (a CONVERTPROC) between PCM formats of 1 or 2 channels: sample
// size 8 <-> 16 bits, mono <-> stereo (stereo to mono keeps the left
// channel), and rates that are integer multiples of each other (frames are
// repeated or every Nth kept). Both records are read as pcmwaveformat_tag.
// Returns the bytes written; 0 for more than 2 or no channels and for a rate
// of 0. The destination must hold the frames the rate ratio yields.
uint32_t pcmtopcm(const waveformat_extended_tag *lpwfPCMSrc, const uint8_t *hpSrc,
                  const waveformat_extended_tag *lpwfPCMDst, uint8_t *hpDst, uint32_t dwSrcLen);

// The sample kinds reduced to 16 bits before encoding.
enum class PcmWide : uint8_t {
    None,    // 8 or 16-bit integer: encoded as it is
    Int24,   // signed, little-endian, 3 bytes
    Int32,   // signed, little-endian, 4 bytes (also 24 valid bits in 4)
    Float32, // IEEE, little-endian
    Float64,
};

// Bytes of one sample of a kind other than None.
constexpr uint32_t pcmWideBytes(PcmWide k) {
    return k == PcmWide::Int24 ? 3 : k == PcmWide::Float64 ? 8 : 4;
}

// Rewrites the cbBuf bytes of kind k at pBuf, in place, as 16-bit signed
// little-endian samples; returns their bytes (a trailing part sample is
// dropped). Integers are rounded to the nearest 16-bit step, halves upward
// ((v + half) >> shift), and clipped at 32767. Floats take 1.0 as 32768, the
// scale that gives a 16-bit sample back from s / 32768 exactly, round the
// same way and clip to -32768..32767; NaN is 0.
uint32_t pcmReduceTo16(PcmWide k, uint8_t *pBuf, uint32_t cbBuf);

// One float sample (1.0 full scale) as pcmReduceTo16 reduces it.
int16_t pcmFloatTo16(double x);
