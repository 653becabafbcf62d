/*
 * Scales a 32-bit count by a ratio.
 */
#include "waveio/muldiv32.h"

uint32_t MULDIV32(uint32_t n, uint32_t m, uint32_t d) {
    if (d == 0) return 0;
    // Widening n first keeps the product from wrapping at 32 bits.
    const uint64_t q = uint64_t(n) * m / d;
    return q > UINT32_MAX ? 0 : uint32_t(q);
}
