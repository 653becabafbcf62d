// The shape shared by every sample converter.
#pragma once

#include <cstdint>

#include "platform/waveformat.h"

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
