/*
 * Decodes blocks of IMA ADPCM, 4-bit codes that each give a difference from the previous sample,
 * into interleaved 16-bit samples. A block opens with one header per channel, holding its first
 * sample and step index, followed by groups of eight codes that alternate between channels. Each
 * channel is decoded in its own pass from its header, so no state passes between blocks.
 */
#include "codec/imaadpcm.h"

#include <algorithm>

namespace {

constexpr int16_t kStep[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr int kLastStep = 88;

// How a code moves the step index: its three magnitude bits say how far.
constexpr int8_t kIndexMove[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

struct Channel {
    int32_t sample;
    int index;

    // Bit 8 of the code is the sign. From sample 0 and index 0 (step 7), code 7 gives 0 + 7 + 3 +
    // 1 = 11 and moves the index to 8, step 16.
    int16_t next(unsigned code) {
        const int32_t step = kStep[index];
        // The difference is (code's magnitude + 1/2) steps / 4, summed from
        // the shifted step so that every decoder gets the same truncations.
        int32_t diff = step >> 3;
        if (code & 4) diff += step;
        if (code & 2) diff += step >> 1;
        if (code & 1) diff += step >> 2;
        sample = std::clamp<int32_t>(code & 8 ? sample - diff : sample + diff, -32768, 32767);
        index = std::clamp(index + kIndexMove[code & 7], 0, kLastStep);
        return int16_t(sample);
    }
};

} // namespace

uint32_t imaBlockFrames(uint32_t cb, uint32_t nChannels) {
    // The zero test also guards the division below.
    if (nChannels == 0 || cb < IMA_HEADER_BYTES * nChannels) return 0;
    const uint32_t groups = (cb - IMA_HEADER_BYTES * nChannels) / (IMA_GROUP_BYTES * nChannels);
    // The 1 is the header's sample; a trailing partial group is dropped.
    return 1 + 8 * groups;
}

void imaDecodeBlock(const uint8_t *pSrc, uint32_t cb, uint32_t nChannels, uint32_t nFrames,
                    int16_t *pDst) {
    // Capped so that a short block is not read past cb; pDst needs room for nFrames * nChannels
    // samples.
    nFrames = std::min(nFrames, imaBlockFrames(cb, nChannels));
    if (nFrames == 0) return;
    for (uint32_t c = 0; c < nChannels; ++c) {
        const uint8_t *h = pSrc + IMA_HEADER_BYTES * c;
        pDst[c] = int16_t(uint16_t(h[0] | h[1] << 8));
    }
    const uint8_t *codes = pSrc + IMA_HEADER_BYTES * nChannels;
    const uint32_t stride = IMA_GROUP_BYTES * nChannels;
    for (uint32_t c = 0; c < nChannels; ++c) {
        const uint8_t *h = pSrc + IMA_HEADER_BYTES * c;
        // The index byte can exceed 88, so it is capped before it reaches kStep.
        Channel ch{int16_t(uint16_t(h[0] | h[1] << 8)), std::min<int>(h[2], kLastStep)};
        // Frame 1 + 8g + k takes code k of group g of the channel.
        for (uint32_t f = 1; f < nFrames; ++f) {
            const uint32_t g = (f - 1) / 8, k = (f - 1) % 8;
            const uint8_t b = codes[g * stride + IMA_GROUP_BYTES * c + k / 2];
            // The low nibble comes first: frame 10 is g = 1, k = 1, the high nibble of that
            // group's first byte.
            pDst[size_t(f) * nChannels + c] = ch.next(k & 1 ? b >> 4 : b & 0x0F);
        }
    }
}
