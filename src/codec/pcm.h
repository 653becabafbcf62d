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
