// What the codec's AVX2 kernels share: the target attribute their functions
// carry and the forced inlining of their small helpers. Include it in a
// kernel file after every other header, so that no inline code those define
// is compiled with AVX2 instructions that older processors would then run.
// The kernels are reached only where haveAvx2() (adpcm_encode.cpp, the one
// place that asks the processor) is true.
#pragma once

#include <immintrin.h>

#define MV_AVX2 __attribute__((target("avx2")))
#define MV_INLINE inline __attribute__((always_inline))
