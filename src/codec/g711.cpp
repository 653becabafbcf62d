#include "codec/g711.h"

#include <array>

namespace {

// Mu-law: the byte is stored inverted; its low four bits are the mantissa,
// the next three the segment. The bias of 0x84 (33 << 2) makes every segment
// start where the one below ends.
constexpr int16_t mulaw(uint8_t u) {
    u = uint8_t(~u);
    int32_t t = ((int32_t(u) & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return int16_t((u & 0x80) ? 0x84 - t : t - 0x84);
}

// A-law: every other bit is stored inverted (0x55); segment 0 is linear,
// each one above it twice the step of the one below. A set top bit is a
// positive sample.
constexpr int16_t alaw(uint8_t a) {
    a ^= 0x55;
    int32_t t = (int32_t(a) & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return int16_t((a & 0x80) ? t : -t);
}

template <int16_t (*F)(uint8_t)> constexpr std::array<int16_t, 256> table() {
    std::array<int16_t, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[size_t(i)] = F(uint8_t(i));
    return t;
}

constexpr std::array<int16_t, 256> kMulaw = table<mulaw>();
constexpr std::array<int16_t, 256> kAlaw = table<alaw>();

static_assert(kMulaw[0x00] == -32124 && kMulaw[0x80] == 32124 && kMulaw[0xFF] == 0 &&
              kMulaw[0x7F] == 0);
static_assert(kAlaw[0x55] == -8 && kAlaw[0xD5] == 8 && kAlaw[0x2A] == -32256 &&
              kAlaw[0xAA] == 32256);

} // namespace

int16_t g711MulawTo16(uint8_t u) {
    return kMulaw[u];
}

int16_t g711AlawTo16(uint8_t a) {
    return kAlaw[a];
}

void g711Expand(bool fAlaw, const uint8_t *pSrc, int16_t *pDst, size_t n) {
    const int16_t *t = fAlaw ? kAlaw.data() : kMulaw.data();
    for (size_t i = 0; i < n; ++i)
        pDst[i] = t[pSrc[i]];
}
