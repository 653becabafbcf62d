// IMA (DVI) 4-bit ADPCM blocks of WAVE files (tag 0x11), decoded to 16-bit
// samples. A block holds, per channel, a 4-byte header (the first sample as
// a signed 16-bit value, the step index, a reserved byte), then the codes in
// groups of 4 bytes per channel in turn, each group 8 codes of its channel,
// the low nibble first.
#pragma once

#include <cstdint>

// Bytes of one channel's header, and of one channel's group of 8 codes.
constexpr uint32_t IMA_HEADER_BYTES = 4;
constexpr uint32_t IMA_GROUP_BYTES = 4;

// The frames cb bytes of a block hold: the header's, and 8 for each whole
// group of every channel; 0 when the header does not fit.
uint32_t imaBlockFrames(uint32_t cb, uint32_t nChannels);

// Decodes the first nFrames frames (at most imaBlockFrames(cb, nChannels))
// of the block at pSrc into pDst, channels interleaved. A header's step
// index past the table's end is taken as its last.
void imaDecodeBlock(const uint8_t *pSrc, uint32_t cb, uint32_t nChannels, uint32_t nFrames,
                    int16_t *pDst);
