// G.711 companded samples (mu-law, tag 7; A-law, tag 6) expanded to 16-bit
// linear samples, as every reader of telephony WAVE files expands them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t WAVE_FORMAT_ALAW = 6;
constexpr uint16_t WAVE_FORMAT_MULAW = 7;

// The 16-bit value of one companded byte: mu-law gives -32124..32124, A-law
// -32256..32256 (the 14- and 13-bit linear values, scaled to 16 bits).
int16_t g711MulawTo16(uint8_t u);
int16_t g711AlawTo16(uint8_t a);

// Expands n bytes at pSrc into n samples at pDst (fAlaw: A-law, else mu-law).
void g711Expand(bool fAlaw, const uint8_t *pSrc, int16_t *pDst, size_t n);
