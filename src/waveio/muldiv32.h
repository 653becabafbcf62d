// Multiply then divide without losing bits of the product.
#pragma once

#include <cstdint>

// n * m / d with an exact 64-bit product, truncated. A zero divisor, or a
// quotient that does not fit in 32 bits, gives 0: file headers can carry a
// zero rate or block size, and that must never trap.
uint32_t MULDIV32(uint32_t n, uint32_t m, uint32_t d);
