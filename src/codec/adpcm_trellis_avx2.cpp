// The searching encoder's trellis in AVX2 registers.
//
// The 16 paths kept at a sample sit in the 32-bit lanes of two registers,
// so one instruction extends eight of them with the same choice of code
// (nearest, next nearest): four registers of candidate keys. The 16
// smallest keys among the 32 are found by a sorting network laid out so
// that most comparisons are between registers or within a half of one
// (lane permutes are slow on some processors). Keys carry the candidate's
// number, so for each of the 16 its parent's state and codes are fetched
// by lane permutes, and its sample, next step and merge bin are worked out
// again from them. Those whose bin a smaller key has are dropped by
// comparing every lane with every earlier one (turns within each half of
// the register and the halves swapped), and the rest, moved together in
// order, are the next paths.
//
// The arithmetic and every tie are those of the plain kernel in
// adpcm_trellis.cpp, so the two write the same bytes. The nearest code is
// counted as the number of multiples k * step (k = 1..8) that |e| + step / 2
// reaches: the rounded quotient without a division.
//
// Every function here carries the avx2 target attribute (compile-time
// constants aside), the entry points that only pick a template too, so the
// file is reached only where haveAvx2() is true; and adpcm_avx2.h comes after
// every other include, so no inline code of those headers is compiled with
// AVX2 instructions that would then run on older processors.
#include <cstdint>
#include <cstring>

#include "codec/adpcm_impl.h"

#include "codec/adpcm_avx2.h"

using namespace adpcm_detail;

namespace {

// The largest step after which code q still keeps the next step at or below
// 32767 (the limit of every code with a smaller factor too).
constexpr int32_t maxStepFor(int32_t q) {
    return ((32767 << 8) + 255) / gaiP4[q & 15];
}

// Constant registers read from memory: built in code, the compiler would
// make each one again from a general register wherever it runs short of
// vector registers, which costs a lane-crossing broadcast each time.
template <int32_t v> struct Splat {
    alignas(32) static constexpr int32_t a[8] = {v, v, v, v, v, v, v, v};
};
// A load the compiler cannot turn back into a constant to rebuild.
MV_AVX2 MV_INLINE __m256i loadConst(const int32_t *p) {
    __m256i r;
    asm("vmovdqa %1, %0" : "=x"(r) : "m"(*reinterpret_cast<const __m256i *>(p)));
    return r;
}
template <int32_t v> MV_AVX2 MV_INLINE __m256i splat() {
    return loadConst(Splat<v>::a);
}
template <int32_t a0, int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5, int32_t a6,
          int32_t a7>
struct Vec {
    alignas(32) static constexpr int32_t a[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
};
template <int32_t a0, int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5, int32_t a6,
          int32_t a7>
MV_AVX2 MV_INLINE __m256i vec() {
    return loadConst(Vec<a0, a1, a2, a3, a4, a5, a6, a7>::a);
}
MV_AVX2 MV_INLINE __m256i laneIndex() {
    return vec<0, 1, 2, 3, 4, 5, 6, 7>();
}

// Compare-exchange of every lane with lane ^ j (j = 1, 2, 4); lanes whose
// bit in mMax is set take the larger key. The halves are swapped whole for
// j = 4, which is quicker than a lane permute.
template <int j, int mMax> MV_AVX2 MV_INLINE __m256i exchange(__m256i v) {
    __m256i t;
    if constexpr (j == 1)
        t = _mm256_shuffle_epi32(v, 0xB1);
    else if constexpr (j == 2)
        t = _mm256_shuffle_epi32(v, 0x4E);
    else
        t = _mm256_permute2x128_si256(v, v, 1);
    return _mm256_blend_epi32(_mm256_min_epu32(v, t), _mm256_max_epu32(v, t), mMax);
}

// Ascending in every lane: lo takes the smaller of a and b, hi the larger.
MV_AVX2 MV_INLINE void order(__m256i &lo, __m256i &hi) {
    const __m256i m = _mm256_min_epu32(lo, hi);
    hi = _mm256_max_epu32(lo, hi);
    lo = m;
}

// r[k] against r[3 - k] turned by the shuffle sh: lanes of mMax take the
// larger, the others the smaller.
template <int sh, int mMax> MV_AVX2 MV_INLINE void across(__m256i *r) {
    __m256i t[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k)
        t[k] = _mm256_shuffle_epi32(r[3 - k], sh);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k)
        r[k] = _mm256_blend_epi32(_mm256_min_epu32(r[k], t[k]), _mm256_max_epu32(r[k], t[k]), mMax);
}

// The columns of four (lane i of r[0..3]) in order after a merge: distance
// 2, then 1.
MV_AVX2 MV_INLINE void cleanColumns(__m256i *r) {
    order(r[0], r[2]);
    order(r[1], r[3]);
    order(r[0], r[1]);
    order(r[2], r[3]);
}

// The 16 smallest of the 32 keys in k, ascending: lo the smallest 8, hi the
// next. A network laid out so that most of its comparisons are between
// registers (no shuffle at all) or within a half (a cheap one). Each half
// of the registers is sorted as 16 keys, element 4 * lane + register:
// columns of four first, then columns merged in pairs and the pairs in
// pairs. The lower 16 of the two sorted halves are
// then merged in two registers, the halves of the first holding registers 0
// and 2 of the columns, of the second 1 and 3.
MV_AVX2 MV_INLINE void smallest16(const __m256i *k, __m256i &lo, __m256i &hi) {
    __m256i r[4] = {k[0], k[1], k[2], k[3]};
    order(r[0], r[2]);
    order(r[1], r[3]);
    order(r[0], r[1]);
    order(r[2], r[3]);
    order(r[1], r[2]);
    // Column 2i against 2i + 1 reversed, then in order: runs of 8.
    across<0xB1, 0xAA>(r);
    cleanColumns(r);
    // Pairs 0-1 against 2-3 reversed, then in order: runs of 16.
    across<0x1B, 0xCC>(r);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
        r[i] = exchange<1, 0xAA>(r[i]);
    cleanColumns(r);
    // The lower half's run against the upper's reversed: the 16 smallest.
    __m256i m02 =
        _mm256_min_epu32(_mm256_permute2x128_si256(r[0], r[2], 0x20),
                         _mm256_shuffle_epi32(_mm256_permute2x128_si256(r[3], r[1], 0x31), 0x1B));
    __m256i m13 =
        _mm256_min_epu32(_mm256_permute2x128_si256(r[1], r[3], 0x20),
                         _mm256_shuffle_epi32(_mm256_permute2x128_si256(r[2], r[0], 0x31), 0x1B));
    // Element 4 * lane + 2 * half (+ 1 in m13): distances 8, 4, 2, 1.
    m02 = exchange<2, 0xCC>(m02);
    m13 = exchange<2, 0xCC>(m13);
    m02 = exchange<1, 0xAA>(m02);
    m13 = exchange<1, 0xAA>(m13);
    m02 = exchange<4, 0xF0>(m02);
    m13 = exchange<4, 0xF0>(m13);
    order(m02, m13);
    // Half h holds elements 2h, 2h + 1, 4 + 2h, 5 + 2h (and 8 more above):
    // interleaved, then the quarters in order.
    lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi32(m02, m13), 0xD8);
    hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi32(m02, m13), 0xD8);
}

// Registers a and b in lane order, the lanes of desc taking them the other
// way round.
template <int desc> MV_AVX2 MV_INLINE void orderLanes(__m256i &a, __m256i &b) {
    const __m256i mn = _mm256_min_epu32(a, b), mx = _mm256_max_epu32(a, b);
    a = _mm256_blend_epi32(mn, mx, desc);
    b = _mm256_blend_epi32(mx, mn, desc);
}

// The 16 keys of a and b sorted, for a sample whose paths all sit in slots
// 0-7 (the candidates of slots 8-15 are dead, and the 16 smallest of the 32
// are these): a bitonic network on element 2 * lane + register, so that
// the comparisons of neighbours are between the two registers.
MV_AVX2 MV_INLINE void sort16(__m256i a, __m256i b, __m256i &lo, __m256i &hi) {
    orderLanes<0xAA>(a, b); // runs of 2
    a = exchange<1, 0x66>(a);
    b = exchange<1, 0x66>(b);
    orderLanes<0xCC>(a, b); // runs of 4
    a = exchange<2, 0x3C>(a);
    b = exchange<2, 0x3C>(b);
    a = exchange<1, 0x5A>(a);
    b = exchange<1, 0x5A>(b);
    orderLanes<0xF0>(a, b); // runs of 8
    a = exchange<4, 0xF0>(a);
    b = exchange<4, 0xF0>(b);
    a = exchange<2, 0xCC>(a);
    b = exchange<2, 0xCC>(b);
    a = exchange<1, 0xAA>(a);
    b = exchange<1, 0xAA>(b);
    order(a, b);
    // Lane i of a and b are elements 2i and 2i + 1.
    const __m256i u = _mm256_unpacklo_epi32(a, b), v = _mm256_unpackhi_epi32(a, b);
    lo = _mm256_permute2x128_si256(u, v, 0x20);
    hi = _mm256_permute2x128_si256(u, v, 0x31);
}

struct Lanes {
    __m256i s12;  // latest sample in the low, the one before in the high 16 bits
    __m256i d;    // the step; dead lanes hold 16
    __m256i cost; // relative cost; TRELLIS_DEAD for no path
};

// The 16 paths of a search: slots 0-7 and 8-15.
struct Paths {
    Lanes h[2];
};

// The step after code q at step d: the factor by the code's magnitude, 0
// to 3 sharing the first (|q| - 1, at least 0, picks it).
MV_AVX2 MV_INLINE __m256i stepAfterCode(__m256i q, __m256i d) {
    static_assert(gaiP4[0] == gaiP4[1] && gaiP4[15] == gaiP4[1] && gaiP4[14] == gaiP4[2] &&
                      gaiP4[13] == gaiP4[3] && gaiP4[12] == gaiP4[4] && gaiP4[11] == gaiP4[5] &&
                      gaiP4[10] == gaiP4[6] && gaiP4[9] == gaiP4[7],
                  "the factor depends on the code's magnitude alone");
    const __m256i byMagnitude =
        vec<gaiP4[1], gaiP4[2], gaiP4[3], gaiP4[4], gaiP4[5], gaiP4[6], gaiP4[7], gaiP4[8]>();
    // |q| - 1 in the low 16 bits, saturated at 0 (as the high 16 bits are).
    const __m256i m = _mm256_subs_epu16(_mm256_abs_epi32(q), splat<1>());
    const __m256i f = _mm256_permutevar8x32_epi32(byMagnitude, m);
    return _mm256_max_epi32(_mm256_srai_epi32(_mm256_mullo_epi32(f, d), 8), splat<16>());
}

// The candidates of every path for the next sample, register i holding
// numbers 8i to 8i + 7: the nearest codes of slots 0-7 and 8-15, then the
// next nearest ones. Only their keys are kept, and per path (slots 0-7,
// 8-15) its step in bits 0-15 and its two codes, the nearest in bits 24-27
// and the next nearest in 28-31: the sample, the next step and the merge
// bin are worked out again for the candidates the keys choose, which holds
// far fewer registers through the sorting than keeping them all would.
struct Expansion {
    __m256i key[4], codes[2];
};

// out: all ones in the lanes without this candidate (a dead path), which
// makes their key TRELLIS_DEAD.
MV_AVX2 MV_INLINE __m256i candidate(const Lanes &p, __m256i vx, __m256i u, __m256i out,
                                    __m256i number) {
    const __m256i vCap = splat<int32_t(TRELLIS_COST_CAP)>();
    const __m256i s = _mm256_max_epi32(_mm256_min_epi32(u, splat<32767>()), splat<-32768>());
    const __m256i e = _mm256_sub_epi32(vx, s);
    const __m256i sq = _mm256_mullo_epi32(e, e); // below 2^32 as unsigned
    __m256i cost = _mm256_add_epi32(p.cost, _mm256_min_epu32(sq, vCap));
    cost = _mm256_min_epu32(cost, vCap);
    const __m256i key = _mm256_or_si256(_mm256_slli_epi32(cost, 5), number);
    return _mm256_or_si256(key, out);
}

// The nearest code of error e at step d within the range that keeps the
// next step at or below 32767, and that range.
MV_AVX2 MV_INLINE __m256i nearestInRange(__m256i d, __m256i e, __m256i &lo, __m256i &hi) {
    // The nearest code: multiples of the step that |e| + step / 2 reaches,
    // summed as a tree to keep the chain short.
    const __m256i n = _mm256_add_epi32(_mm256_abs_epi32(e), _mm256_srli_epi32(d, 1));
    const __m256i d1 = d, d2 = _mm256_add_epi32(d1, d1), d3 = _mm256_add_epi32(d2, d1),
                  d4 = _mm256_add_epi32(d2, d2), d5 = _mm256_add_epi32(d4, d1),
                  d6 = _mm256_add_epi32(d4, d2), d7 = _mm256_add_epi32(d4, d3),
                  d8 = _mm256_add_epi32(d4, d4);
    // cmpgt gives -1 where the multiple is past n: 8 plus their sum is the
    // count of multiples reached.
    const __m256i g = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_cmpgt_epi32(d1, n), _mm256_cmpgt_epi32(d2, n)),
                         _mm256_add_epi32(_mm256_cmpgt_epi32(d3, n), _mm256_cmpgt_epi32(d4, n))),
        _mm256_add_epi32(_mm256_add_epi32(_mm256_cmpgt_epi32(d5, n), _mm256_cmpgt_epi32(d6, n)),
                         _mm256_add_epi32(_mm256_cmpgt_epi32(d7, n), _mm256_cmpgt_epi32(d8, n))));
    const __m256i count = _mm256_add_epi32(g, splat<8>());
    const __m256i neg = _mm256_cmpgt_epi32(_mm256_setzero_si256(), e);
    __m256i q0 = _mm256_blendv_epi8(_mm256_min_epi32(count, splat<7>()),
                                    _mm256_sub_epi32(_mm256_setzero_si256(), count), neg);
    // The codes that keep the next step at or below 32767: all of them up to
    // the smallest of the limits, which most steps are below.
    hi = splat<7>();
    lo = splat<-8>();
    static_assert(maxStepFor(-8) < maxStepFor(7));
    if (!_mm256_movemask_epi8(_mm256_cmpgt_epi32(d, splat<maxStepFor(-8)>())))
        return _mm256_max_epi32(_mm256_min_epi32(q0, hi), lo);
#pragma GCC unroll 8
    for (int q = 7; q > 3; --q) {
        hi = _mm256_add_epi32(hi, _mm256_cmpgt_epi32(d, _mm256_set1_epi32(maxStepFor(q))));
    }
#pragma GCC unroll 8
    for (int q = -8; q < -3; ++q) {
        lo = _mm256_sub_epi32(lo, _mm256_cmpgt_epi32(d, _mm256_set1_epi32(maxStepFor(q))));
    }
    return _mm256_max_epi32(_mm256_min_epi32(q0, hi), lo);
}

MV_AVX2 MV_INLINE void expandHalf(const Lanes &p, __m256i vx, __m256i vCoef, int h, Expansion &x) {
    const __m256i dead = _mm256_cmpeq_epi32(p.cost, splat<int32_t(TRELLIS_DEAD)>());
    const __m256i pred = _mm256_srai_epi32(_mm256_madd_epi16(p.s12, vCoef), 8);
    __m256i lo, hi;
    const __m256i q0 = nearestInRange(p.d, _mm256_sub_epi32(vx, pred), lo, hi);
    const __m256i u0 = _mm256_add_epi32(pred, _mm256_mullo_epi32(q0, p.d));
    // The next nearest code: on the side of the rest x - u0, 1 above where
    // it is 0, and on the other side where that one is outside the range
    // (the nearest code is within it, and so is its other neighbour).
    const __m256i below = _mm256_cmpgt_epi32(u0, vx);
    const __m256i one = splat<1>();
    const __m256i up = _mm256_add_epi32(q0, one), down = _mm256_sub_epi32(q0, one);
    const __m256i lane = laneIndex();
    x.key[h] = candidate(p, vx, u0, dead, h ? _mm256_add_epi32(lane, splat<8>()) : lane);
    const __m256i useDown =
        _mm256_blendv_epi8(_mm256_cmpgt_epi32(up, hi),
                           _mm256_andnot_si256(_mm256_cmpgt_epi32(lo, down), below), below);
    const __m256i q1 = _mm256_blendv_epi8(up, down, useDown);
    const __m256i u1 =
        _mm256_blendv_epi8(_mm256_add_epi32(u0, p.d), _mm256_sub_epi32(u0, p.d), useDown);
    x.key[2 + h] =
        candidate(p, vx, u1, dead, _mm256_add_epi32(lane, h ? splat<24>() : splat<16>()));
    x.codes[h] = _mm256_or_si256(_mm256_or_si256(p.d, _mm256_slli_epi32(q1, 28)),
                                 _mm256_srli_epi32(_mm256_slli_epi32(q0, 28), 4));
}

// fHalf: the paths all sit in slots 0-7, and slots 8-15 give no candidates.
template <bool fHalf>
MV_AVX2 MV_INLINE Expansion expand(const Paths &p, __m256i vx, __m256i vCoef) {
    Expansion x;
    expandHalf(p.h[0], vx, vCoef, 0, x);
    if constexpr (!fHalf) expandHalf(p.h[1], vx, vCoef, 1, x);
    return x;
}

// Lane permutations that move the lanes of a mask to the front, in order,
// each written twice: eight lanes read from entry o on are the permutation
// turned by o lanes.
struct CompactTable {
    alignas(32) int32_t perm[256][16];
    constexpr CompactTable() : perm{} {
        for (int m = 0; m < 256; ++m) {
            int n = 0;
            for (int i = 0; i < 8; ++i)
                if (m & (1 << i)) perm[m][n++] = i;
            for (; n < 8; ++n)
                perm[m][n] = 0;
            for (int i = 0; i < 8; ++i)
                perm[m][8 + i] = perm[m][i];
        }
    }
};
alignas(32) constexpr CompactTable kCompact;

// Lanes turned within each half: lane i takes lane i - r of its half.
template <int r> MV_AVX2 MV_INLINE __m256i turn(__m256i v) {
    if constexpr (r == 1)
        return _mm256_shuffle_epi32(v, 0x93);
    else if constexpr (r == 2)
        return _mm256_shuffle_epi32(v, 0x4E);
    else
        return _mm256_shuffle_epi32(v, 0x39);
}

// Arrangement r of v: turned within each half by r, or, for r = 4 to 7,
// with the halves swapped (given) and turned by r - 4.
template <int r> MV_AVX2 MV_INLINE __m256i arrange(__m256i v, __m256i swapped) {
    if constexpr (r == 0)
        return v;
    else if constexpr (r == 4)
        return swapped;
    else if constexpr (r < 4)
        return turn<r>(v);
    else
        return turn<r - 4>(swapped);
}

// The lanes i whose partner in arrangement r (1 to 7) comes before them:
// within a half where i mod 4 >= r, and every lane of the lower half before
// those of the upper.
template <int r> MV_AVX2 MV_INLINE __m256i earlier() {
    if constexpr (r == 1)
        return vec<0, -1, -1, -1, 0, -1, -1, -1>();
    else if constexpr (r == 2)
        return vec<0, 0, -1, -1, 0, 0, -1, -1>();
    else if constexpr (r == 3)
        return vec<0, 0, 0, -1, 0, 0, 0, -1>();
    else
        return vec<0, 0, 0, 0, -1, -1, -1, -1>();
}

// Arrangement r of the lower 8 bins against them and against the upper 8
// (all of which come after them).
template <int r>
MV_AVX2 MV_INLINE void againstLower(__m256i lo, __m256i swLo, __m256i hi, __m256i &dupLo,
                                    __m256i &dupHi) {
    const __m256i a = arrange<r>(lo, swLo);
    dupHi = _mm256_or_si256(dupHi, _mm256_cmpeq_epi32(hi, a));
    if constexpr (r > 0)
        dupLo = _mm256_or_si256(dupLo, _mm256_and_si256(_mm256_cmpeq_epi32(lo, a), earlier<r>()));
}

// Arrangement r of the upper 8 bins against them.
template <int r> MV_AVX2 MV_INLINE void againstUpper(__m256i hi, __m256i swHi, __m256i &dupHi) {
    dupHi = _mm256_or_si256(
        dupHi, _mm256_and_si256(_mm256_cmpeq_epi32(hi, arrange<r>(hi, swHi)), earlier<r>()));
}

// The lanes of the 16 bins (lo the first 8 in order of key, hi the next)
// whose value an earlier lane holds: every lane is compared with every
// other through the eight arrangements of each register, one at a time so
// that few registers are held.
MV_AVX2 MV_INLINE void repeats(__m256i lo, __m256i hi, __m256i &dupLo, __m256i &dupHi) {
    const __m256i swLo = _mm256_permute2x128_si256(lo, lo, 1);
    const __m256i swHi = _mm256_permute2x128_si256(hi, hi, 1);
    dupLo = dupHi = _mm256_setzero_si256();
    againstLower<0>(lo, swLo, hi, dupLo, dupHi);
    againstLower<1>(lo, swLo, hi, dupLo, dupHi);
    againstLower<2>(lo, swLo, hi, dupLo, dupHi);
    againstLower<3>(lo, swLo, hi, dupLo, dupHi);
    againstLower<4>(lo, swLo, hi, dupLo, dupHi);
    againstLower<5>(lo, swLo, hi, dupLo, dupHi);
    againstLower<6>(lo, swLo, hi, dupLo, dupHi);
    againstLower<7>(lo, swLo, hi, dupLo, dupHi);
    againstUpper<1>(hi, swHi, dupHi);
    againstUpper<2>(hi, swHi, dupHi);
    againstUpper<3>(hi, swHi, dupHi);
    againstUpper<4>(hi, swHi, dupHi);
    againstUpper<5>(hi, swHi, dupHi);
    againstUpper<6>(hi, swHi, dupHi);
    againstUpper<7>(hi, swHi, dupHi);
}

// The chosen candidate of each slot, 0-7 and 8-15: its key (for the cost
// and the parent), latest samples, and next step with its code above
// (dq: the step in the low 16 bits, the code in the high ones); live where
// a path is kept.
struct Choice {
    __m256i key[2], s12[2], dq[2], live[2];
    __m256i base; // the cheapest cost, in every lane
};

// One field of the kept candidates in their slots: f[0] the lower 8 by
// key, f[1] the upper 8.
MV_AVX2 MV_INLINE void place(const __m256i *f, __m256i permLo, __m256i permHi, __m256i fromLo,
                             __m256i *out) {
    const __m256i moved = _mm256_permutevar8x32_epi32(f[1], permHi);
    out[0] = _mm256_blendv_epi8(moved, _mm256_permutevar8x32_epi32(f[0], permLo), fromLo);
    out[1] = moved;
}

// The 16 smallest keys of the 32 in order; of them the ones whose bin no
// smaller key has, in order. Dead keys are never kept, so their bins do not
// matter.
template <bool fHalf>
MV_AVX2 MV_INLINE Choice choose(const Paths &p, const Expansion &x, __m256i vCoef) {
    const __m256i vDead = splat<int32_t(TRELLIS_DEAD)>();
    __m256i key[2];
    if constexpr (fHalf)
        sort16(x.key[0], x.key[2], key[0], key[1]);
    else
        smallest16(x.key, key[0], key[1]);
    // Their states, next steps and merge bins (mergeBin in adpcm_trellis.cpp:
    // the next prediction shifted by the step's exponent less 2, which the
    // float conversion gives exactly, above the step / 4).
    __m256i s12[2], dq[2], bin[2];
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        // The parent (slot: the number's bits 0-3, bit 3 choosing the
        // register) and the code (bit 4: the next nearest).
        __m256i s12p = _mm256_permutevar8x32_epi32(p.h[0].s12, key[h]);
        __m256i codes = _mm256_permutevar8x32_epi32(x.codes[0], key[h]);
        if constexpr (!fHalf) {
            const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(key[h], 28));
            s12p = _mm256_castps_si256(_mm256_blendv_ps(
                _mm256_castsi256_ps(s12p),
                _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(p.h[1].s12, key[h])), upper));
            codes = _mm256_castps_si256(_mm256_blendv_ps(
                _mm256_castsi256_ps(codes),
                _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(x.codes[1], key[h])), upper));
        }
        // The nearest code's nibble moved up 4 to the top, the next nearest
        // one's left there.
        const __m256i q = _mm256_srai_epi32(
            _mm256_sllv_epi32(codes, _mm256_andnot_si256(_mm256_srli_epi32(key[h], 2), splat<4>())),
            28);
        const __m256i dp = _mm256_blend_epi16(codes, _mm256_setzero_si256(), 0xAA);
        const __m256i pred = _mm256_srai_epi32(_mm256_madd_epi16(s12p, vCoef), 8);
        const __m256i sample = _mm256_max_epi32(
            _mm256_min_epi32(_mm256_add_epi32(pred, _mm256_mullo_epi32(q, dp)), splat<32767>()),
            splat<-32768>());
        s12[h] = _mm256_blend_epi16(sample, _mm256_slli_epi32(s12p, 16), 0xAA);
        const __m256i d = stepAfterCode(q, dp);
        dq[h] = _mm256_blend_epi16(d, _mm256_slli_epi32(q, 16), 0xAA);
        const __m256i pNext = _mm256_srai_epi32(_mm256_madd_epi16(s12[h], vCoef), 8);
        const __m256i l = _mm256_sub_epi32(
            _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(d)), 23), splat<129>());
        bin[h] = _mm256_or_si256(_mm256_slli_epi32(_mm256_srav_epi32(pNext, l), 13),
                                 _mm256_srli_epi32(d, 2));
    }
    __m256i dupLo, dupHi;
    repeats(bin[0], bin[1], dupLo, dupHi);
    const __m256i dropLo = _mm256_or_si256(dupLo, _mm256_cmpeq_epi32(key[0], vDead));
    const __m256i dropHi = _mm256_or_si256(dupHi, _mm256_cmpeq_epi32(key[1], vDead));
    const int keepLo = ~_mm256_movemask_ps(_mm256_castsi256_ps(dropLo)) & 0xFF;
    const int keepHi = ~_mm256_movemask_ps(_mm256_castsi256_ps(dropHi)) & 0xFF;
    // The kept of the lower 8 to the front, the kept of the upper 8 after
    // them: turned by the count of the lower's, those that pass slot 7 come
    // round to the front of slots 8-15.
    const int nLo = __builtin_popcount(keepLo); // at least 1: the smallest key is live
    const int nKept = nLo + __builtin_popcount(keepHi);
    const __m256i permLo =
        _mm256_load_si256(reinterpret_cast<const __m256i *>(kCompact.perm[keepLo]));
    const __m256i permHi =
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kCompact.perm[keepHi] + 8 - nLo));
    const __m256i lane = laneIndex();
    const __m256i fromLo = _mm256_cmpgt_epi32(_mm256_set1_epi32(nLo), lane);
    const __m256i vKept = _mm256_set1_epi32(nKept);
    Choice ch;
    ch.live[0] = _mm256_cmpgt_epi32(vKept, lane);
    ch.live[1] = _mm256_cmpgt_epi32(vKept, _mm256_add_epi32(lane, splat<8>()));
    ch.base = _mm256_srli_epi32(_mm256_broadcastd_epi32(_mm256_castsi256_si128(key[0])), 5);
    place(key, permLo, permHi, fromLo, ch.key);
    place(s12, permLo, permHi, fromLo, ch.s12);
    place(dq, permLo, permHi, fromLo, ch.dq);
    return ch;
}

// The chosen candidates become the paths; their trace bytes are written.
MV_AVX2 MV_INLINE void commit(Paths &p, const Choice &ch, uint8_t *pTrace) {
    __m256i tr[2];
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        const __m256i live = ch.live[h];
        // Costs relative to the cheapest.
        const __m256i cost = _mm256_sub_epi32(_mm256_srli_epi32(ch.key[h], 5), ch.base);
        p.h[h].cost = _mm256_or_si256(cost, _mm256_xor_si256(live, splat<-1>()));
        p.h[h].s12 = _mm256_and_si256(ch.s12[h], live);
        p.h[h].d = _mm256_blendv_epi8(
            splat<16>(), _mm256_blend_epi16(ch.dq[h], _mm256_setzero_si256(), 0xAA), live);
        tr[h] = _mm256_and_si256(
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(ch.key[h], splat<15>()), 4),
                            _mm256_and_si256(_mm256_srli_epi32(ch.dq[h], 16), splat<15>())),
            live);
    }
    // Words: slots 0-3, 8-11 | 4-7, 12-15; put in order, then bytes.
    const __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(tr[0], tr[1]), 0xD8);
    const __m256i b = _mm256_packus_epi16(w, w);
    const __m128i all =
        _mm_unpacklo_epi64(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(pTrace), all);
}

// One sample of every search, one search after another: the searches are
// independent chains, so the processor overlaps one's work with the next's.
template <uint32_t nSearches>
MV_AVX2 MV_INLINE void stepAll(Paths *p, const __m256i *vx, const __m256i *vCoef,
                               uint8_t *const *pTrace, size_t at) {
#pragma GCC unroll 8
    for (uint32_t k = 0; k < nSearches; ++k) {
        // Where no more than 8 paths were kept (quiet passages, mostly),
        // half the candidates are dead: the step without them is cheaper.
        const __m256i deadUpper =
            _mm256_cmpeq_epi32(p[k].h[1].cost, splat<int32_t(TRELLIS_DEAD)>());
        if (_mm256_movemask_ps(_mm256_castsi256_ps(deadUpper)) == 0xFF) {
            const Expansion x = expand<true>(p[k], vx[k], vCoef[k]);
            commit(p[k], choose<true>(p[k], x, vCoef[k]), pTrace[k] + at);
        } else {
            const Expansion x = expand<false>(p[k], vx[k], vCoef[k]);
            commit(p[k], choose<false>(p[k], x, vCoef[k]), pTrace[k] + at);
        }
    }
}

template <uint32_t nSearches>
MV_AVX2 MV_INLINE void searchAll(const int32_t *const *x, uint32_t n, Paths *p,
                                 const __m256i *vCoef, uint8_t *const *pTrace) {
    for (uint32_t t = 0; t + ADPCM_HEADER_FRAMES < n; ++t) {
        __m256i vx[nSearches];
#pragma GCC unroll 8
        for (uint32_t k = 0; k < nSearches; ++k)
            vx[k] = _mm256_set1_epi32(x[k][t + ADPCM_HEADER_FRAMES]);
        stepAll<nSearches>(p, vx, vCoef, pTrace, size_t(t) * TRELLIS_PATHS);
    }
}

} // namespace

MV_AVX2 void adpcm_detail::trellisSearchAvx2(const int32_t *const *x, uint32_t n, const int32_t *c1,
                                             const int32_t *c2, const TrellisPaths *start,
                                             uint8_t *const *pTrace, uint32_t nSearches) {
    // Zeroed so that the unused ones are defined too.
    Paths p[TRELLIS_MAX_SEARCHES] = {};
    __m256i vCoef[TRELLIS_MAX_SEARCHES] = {};
#pragma GCC unroll 8
    for (uint32_t k = 0; k < nSearches; ++k) {
        alignas(32) int32_t s12[TRELLIS_PATHS], d[TRELLIS_PATHS];
        for (uint32_t i = 0; i < TRELLIS_PATHS; ++i) {
            const bool dead = start[k].cost[i] == TRELLIS_DEAD;
            s12[i] = dead ? 0
                          : int32_t((uint32_t(start[k].s1[i]) & 0xFFFF) | uint32_t(start[k].s2[i])
                                                                              << 16);
            d[i] = dead ? 16 : start[k].d[i];
        }
        for (int h = 0; h < 2; ++h) {
            p[k].h[h].s12 = _mm256_load_si256(reinterpret_cast<const __m256i *>(s12 + 8 * h));
            p[k].h[h].d = _mm256_load_si256(reinterpret_cast<const __m256i *>(d + 8 * h));
            p[k].h[h].cost =
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(start[k].cost + 8 * h));
        }
        vCoef[k] = _mm256_set1_epi32(int32_t((uint32_t(c1[k]) & 0xFFFF) | uint32_t(c2[k]) << 16));
    }
    switch (nSearches) {
    case 1:
        searchAll<1>(x, n, p, vCoef, pTrace);
        break;
    case 2:
        searchAll<2>(x, n, p, vCoef, pTrace);
        break;
    case 3:
        searchAll<3>(x, n, p, vCoef, pTrace);
        break;
    default:
        searchAll<4>(x, n, p, vCoef, pTrace);
        break;
    }
}

namespace {

// One sample of the nearest-code passes of every sequence.
template <uint32_t nSeq>
MV_AVX2 MV_INLINE void nearestStep(Lanes *p, const __m256i *vx, __m256i vCoef, __m256i *sumLo,
                                   __m256i *sumHi) {
#pragma GCC unroll 8
    for (uint32_t m = 0; m < nSeq; ++m) {
        const __m256i pred = _mm256_srai_epi32(_mm256_madd_epi16(p[m].s12, vCoef), 8);
        __m256i lo, hi;
        const __m256i q = nearestInRange(p[m].d, _mm256_sub_epi32(vx[m], pred), lo, hi);
        const __m256i s =
            _mm256_max_epi32(_mm256_min_epi32(_mm256_add_epi32(pred, _mm256_mullo_epi32(q, p[m].d)),
                                              _mm256_set1_epi32(32767)),
                             _mm256_set1_epi32(-32768));
        const __m256i e = _mm256_sub_epi32(vx[m], s);
        const __m256i sq = _mm256_mullo_epi32(e, e); // below 2^32 as unsigned
        sumLo[m] = _mm256_add_epi64(sumLo[m], _mm256_unpacklo_epi32(sq, _mm256_setzero_si256()));
        sumHi[m] = _mm256_add_epi64(sumHi[m], _mm256_unpackhi_epi32(sq, _mm256_setzero_si256()));
        p[m].d = stepAfterCode(q, p[m].d);
        p[m].s12 = _mm256_or_si256(_mm256_and_si256(s, _mm256_set1_epi32(0xFFFF)),
                                   _mm256_slli_epi32(p[m].s12, 16));
    }
}

template <uint32_t nSeq>
MV_AVX2 MV_INLINE void nearestAll(const int32_t *const *x, uint32_t n, Lanes *p, __m256i vCoef,
                                  __m256i *sumLo, __m256i *sumHi) {
    for (uint32_t k = ADPCM_HEADER_FRAMES; k < n; ++k) {
        __m256i vx[nSeq];
#pragma GCC unroll 8
        for (uint32_t m = 0; m < nSeq; ++m)
            vx[m] = _mm256_set1_epi32(x[m][k]);
        nearestStep<nSeq>(p, vx, vCoef, sumLo, sumHi);
    }
}

} // namespace

MV_AVX2 void adpcm_detail::nearestPassesAvx2(const int32_t *const *x, uint32_t nSeq, uint32_t n,
                                             const int16_t *c1, const int16_t *c2,
                                             const int16_t *d0, uint64_t *totals) {
    alignas(32) int32_t coef[8];
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t k = i < ADPCM_NUM_COEF ? i : 0; // lane 7 idles on pair 0
        coef[i] = int32_t((uint32_t(uint16_t(c1[k]))) | uint32_t(uint16_t(c2[k])) << 16);
    }
    const __m256i vCoef = _mm256_load_si256(reinterpret_cast<const __m256i *>(coef));
    Lanes p[2] = {};
    __m256i sumLo[2] = {}, sumHi[2] = {};
#pragma GCC unroll 8
    for (uint32_t m = 0; m < nSeq; ++m) {
        alignas(32) int32_t s12[8], d[8];
        for (uint32_t i = 0; i < 8; ++i) {
            const uint32_t k = i < ADPCM_NUM_COEF ? i : 0;
            s12[i] = int32_t((uint32_t(x[m][1]) & 0xFFFF) | uint32_t(x[m][0]) << 16);
            d[i] = d0[m * ADPCM_NUM_COEF + k];
        }
        p[m] = {_mm256_load_si256(reinterpret_cast<const __m256i *>(s12)),
                _mm256_load_si256(reinterpret_cast<const __m256i *>(d)), _mm256_setzero_si256()};
        sumLo[m] = sumHi[m] = _mm256_setzero_si256();
    }
    if (nSeq > 1)
        nearestAll<2>(x, n, p, vCoef, sumLo, sumHi);
    else
        nearestAll<1>(x, n, p, vCoef, sumLo, sumHi);
#pragma GCC unroll 8
    for (uint32_t m = 0; m < nSeq; ++m) {
        // unpacklo holds lanes 0, 1, 4, 5; unpackhi lanes 2, 3, 6, 7.
        alignas(32) uint64_t lo4[4], hi4[4];
        _mm256_store_si256(reinterpret_cast<__m256i *>(lo4), sumLo[m]);
        _mm256_store_si256(reinterpret_cast<__m256i *>(hi4), sumHi[m]);
        const uint64_t all[8] = {lo4[0], lo4[1], hi4[0], hi4[1], lo4[2], lo4[3], hi4[2], hi4[3]};
        for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i)
            totals[m * ADPCM_NUM_COEF + i] = all[i];
    }
}
