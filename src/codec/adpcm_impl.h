// Pieces of the ADPCM codec shared by its encoder variants and its decoder
// and reached by the tests and benchmarks; not part of the library interface.
#pragma once

#include <cstdint>

#include "codec/adpcm.h"
#include "codec/pcm.h"
#include "platform/le.h"

namespace adpcm_detail {

// The header of a block: each field for every channel before the next field.
// For n channels, channel m (0 or 1), each value little-endian:
//
//   offset   size  field
//   m        1     predictor: index of the block's coefficient pair
//   n + 2m   2     delta: the first step, signed
//   3n + 2m  2     sample 1: frame 1, signed
//   5n + 2m  2     sample 2: frame 0, signed
//
// adpcmHeaderBytes(n) in all; the codes of frames 2 on follow. Read here and
// written here only.
struct BlockHeader {
    uint8_t abPredictor[2];
    int16_t aiDelta[2];
    int16_t aiSamp1[2];
    int16_t aiSamp2[2];
};
static_assert(adpcmHeaderBytes(1) == 1 + 2 + 2 + 2, "the fields fill the header");

inline void readBlockHeader(const uint8_t *p, uint32_t nChannels, BlockHeader &h) {
    for (uint32_t m = 0; m < nChannels; ++m) {
        h.abPredictor[m] = p[m];
        h.aiDelta[m] = int16_t(le16(p + nChannels + 2 * m));
        h.aiSamp1[m] = int16_t(le16(p + 3 * nChannels + 2 * m));
        h.aiSamp2[m] = int16_t(le16(p + 5 * nChannels + 2 * m));
    }
}

inline void writeBlockHeader(uint8_t *p, uint32_t nChannels, const BlockHeader &h) {
    for (uint32_t m = 0; m < nChannels; ++m) {
        p[m] = h.abPredictor[m];
        putLe16(p + nChannels + 2 * m, uint16_t(h.aiDelta[m]));
        putLe16(p + 3 * nChannels + 2 * m, uint16_t(h.aiSamp1[m]));
        putLe16(p + 5 * nChannels + 2 * m, uint16_t(h.aiSamp2[m]));
    }
}

// The codes of a block after its header, fed one at a time in frame order,
// channels interleaved: two to a byte, the earlier in the high nibble. A
// block with an odd number of codes (in mono) ends with one pending, which
// finish() writes in a byte of its own with a zero low nibble, or the block's
// last sample would be lost.
class NibbleWriter {
  public:
    explicit NibbleWriter(uint8_t *hp) : hpNext_(hp), hpStart_(hp) {}
    void put(int32_t iCode) {
        const uint32_t uNibble = uint32_t(iCode) & 15;
        if (fPending_)
            *hpNext_++ = uint8_t(uHigh_ | uNibble);
        else
            uHigh_ = uNibble << 4;
        fPending_ = !fPending_;
    }
    // Writes the pending code, if any; the bytes written in all.
    uint32_t finish() {
        if (fPending_) *hpNext_++ = uint8_t(uHigh_);
        fPending_ = false;
        return uint32_t(hpNext_ - hpStart_);
    }

  private:
    uint8_t *hpNext_;
    uint8_t *hpStart_;
    uint32_t uHigh_ = 0;
    bool fPending_ = false;
};

// Sample i of a PCM buffer of 16-bit or 8-bit samples as a 16-bit value.
inline int32_t pcmSample(const uint8_t *hp, uint32_t i, bool f16Bit) {
    return f16Bit ? int16_t(le16(hp + 2 * i)) : pcm8To16(hp[i]);
}

// The step that follows a code: the adaptation factor times the old step,
// floored by 256, wrapped to 16 bits, then held at 16 or more.
inline int16_t nextDelta(int32_t iCode, int32_t iDelta) {
    int16_t iNew = int16_t((gaiP4[iCode & 15] * iDelta) >> 8);
    return iNew < 16 ? int16_t(16) : iNew;
}

// The encoder's view of one call's source and destination formats.
struct EncodeParams {
    uint32_t nChannels; // 1 or 2
    uint32_t cbSample;  // bytes per frame: 1, 2 or 4
    bool f16Bit;        // 16-bit source samples (else 8-bit unsigned)
    uint32_t wSamplesPerBlock;
    int16_t aiCoef1[ADPCM_NUM_COEF];
    int16_t aiCoef2[ADPCM_NUM_COEF];
};

// Reads the formats; false when the channel count is not 1 or 2, or a block
// holds no frames.
bool encodeParams(const waveformat_extended_tag *lpwfPCM, const waveformat_extended_tag *lpwfADPCM,
                  EncodeParams &p);

// Codes the source block after block: code(hpBlock, nBlockFrames, hpOut) codes
// one block of spb frames (fewer for a short last one) into hpOut and gives
// the bytes it wrote. The total written.
template <class CodeBlock>
uint32_t encodeBlockByBlock(const EncodeParams &p, const uint8_t *hpSrc, uint32_t dwSrcLen,
                            uint8_t *hpDst, CodeBlock code) {
    const uint32_t spb = p.wSamplesPerBlock;
    uint32_t dwInputPos = 0, dwTotalConverted = 0;
    while (dwInputPos < dwSrcLen) {
        const uint32_t nAvailable = (dwSrcLen - dwInputPos) / p.cbSample;
        const uint32_t nBlockFrames = nAvailable < spb ? nAvailable : spb;
        if (nBlockFrames == 0) break;
        dwTotalConverted += code(hpSrc + dwInputPos, nBlockFrames, hpDst + dwTotalConverted);
        dwInputPos += nBlockFrames * p.cbSample;
    }
    return dwTotalConverted;
}

// Writes a coded block: its header, then each frame's codes channel by
// channel. The bytes written.
inline uint32_t writeCodedBlock(uint8_t *hpOut, uint32_t nChannels, const BlockHeader &header,
                                const int8_t *const *apCodes, uint32_t nBlockFrames) {
    writeBlockHeader(hpOut, nChannels, header);
    const uint32_t cbHeader = adpcmHeaderBytes(nChannels);
    NibbleWriter w(hpOut + cbHeader);
    for (uint32_t k = 0; k + ADPCM_HEADER_FRAMES < nBlockFrames; ++k)
        for (uint32_t m = 0; m < nChannels; ++m)
            w.put(apCodes[m][k]);
    return cbHeader + w.finish();
}

// Source sample of a frame as a signed 16-bit value; frames at or past
// nFrames (the missing frames of a short last block) read as 0.
inline int32_t blockSample(const EncodeParams &p, const uint8_t *hpBlock, uint32_t nFrames,
                           uint32_t iFrame, uint32_t iChannel) {
    if (iFrame >= nFrames) return 0;
    return pcmSample(hpBlock, iFrame * p.nChannels + iChannel, p.f16Bit);
}

// A pair's coefficients in one 32-bit word, as the AVX2 kernels' multiply-add
// takes them: c1 in the low half, c2 in the high.
constexpr int32_t packedPair(int16_t iCoef1, int16_t iCoef2) {
    return int32_t(uint32_t(uint16_t(iCoef1)) | uint32_t(uint16_t(iCoef2)) << 16);
}

// One set of eight trials of a stream (a channel of a block): lane i codes
// with pair abPair[i] from first step aiDelta[i].
struct TrialSet {
    uint8_t abPair[8];
    int16_t aiDelta[8];
};

// The good encoder's search of a stream. The first set is the seven pairs,
// pair i from its own estimate of the first step (aiEstimate[i]) in lane i,
// and pair 5 again from twice its estimate in lane 7 (that lane would idle
// otherwise). Where the least error of the first set stays large
// (goodSecondSet), a second set tries the two pairs that did best from
// other first steps: a different first step sends the block's steps down
// another path, and where the error is large that often pays. The second
// set goes only where it counts, as the pooled error of a file is ruled by
// its loud, hard blocks; the threshold is a mean squared error per frame.
// Measured on real recordings (bench/quality.py --real): at 100000 the
// second set ran on the loud blocks only and good fell behind sox on 68 of
// 99 files, by up to 0.25 dB (0.83 with a full last block); at 1000 on
// three long-block files still, by up to 0.03 dB; at 300 on none, at about
// 0.7 of the speed.
constexpr uint64_t GOOD_SECOND_SET_ERROR = 300;
void goodFirstSet(const int16_t aiEstimate[ADPCM_NUM_COEF], TrialSet &first);
// The frames of a block whose error the good encoder's choice and the
// searching encoder's search weigh: all nFrames, but for a block that ends
// in silence (every channel 0, as the silence a conversion fills a full last
// block with) after at least one coded frame of sound, only the frames up
// to the last sound. Otherwise the trial that codes the silence best wins,
// however it codes the sound. Such a block is coded by the plain good
// encoder on every processor.
inline uint32_t goodWeighedFrames(const EncodeParams &p, const uint8_t *hpBlock, uint32_t nFrames) {
    uint32_t n = nFrames;
    while (n > ADPCM_HEADER_FRAMES) {
        bool fSilent = true;
        for (uint32_t m = 0; m < p.nChannels; ++m)
            fSilent &= pcmSample(hpBlock, (n - 1) * p.nChannels + m, p.f16Bit) == 0;
        if (!fSilent) break;
        --n;
    }
    return n > ADPCM_HEADER_FRAMES ? n : nFrames;
}
// Whether the stream needs the second set after the first one's totals
// adwFirst (nFrames frames in the block); if so fills second.
bool goodSecondSet(const TrialSet &first, const uint64_t adwFirst[8], uint32_t nFrames,
                   TrialSet &second);
// Where even the best trial of the first two sets leaves the error very
// large (goodThirdSet), a third set tries the pair kept so far again from
// first steps close around its own: on loud, clipped blocks (an explosion's,
// say) the error hangs closely on the first step, and finer steps there win
// what the coarse ones miss. Such blocks are few, so this costs little
// time; the threshold is a mean squared error per frame. Measured on real
// recordings (bench/quality.py --real): without it good was below sox on one
// clipped sound effect by 0.008 dB.
constexpr uint64_t GOOD_THIRD_SET_ERROR = 100000;
constexpr uint32_t GOOD_SETS = 3;
// The trial kept: the lane of least total, set s's lane i numbered 8 s + i
// and the earlier sets before the later (apTotal[s] null where set s did not
// run), ties to the lower.
uint32_t goodChoice(const uint64_t *const apTotal[GOOD_SETS]);
inline uint32_t goodChoice(const uint64_t adwFirst[8], const uint64_t *adwSecond) {
    const uint64_t *const apTotal[GOOD_SETS] = {adwFirst, adwSecond, nullptr};
    return goodChoice(apTotal);
}
// Whether the stream needs the third set after the first two sets' totals
// (apTotal[1] null where the second did not run); if so fills third.
bool goodThirdSet(const TrialSet set[2], const uint64_t *const apTotal[GOOD_SETS], uint32_t nFrames,
                  TrialSet &third);
// Decoders that divide the prediction by 256 rounding toward zero, where
// the format shifts it (flooring), predict 1 higher wherever the sum is
// negative and not a multiple of 256; only the pairs whose coefficients are
// not multiples of 256 ever give such sums. Mostly that difference stays
// within a few hundred, but pair 5's filter rings slowly near its lowest
// frequencies, and where a loud block's sample is clamped at full scale in
// one decoder and not in the other, each clamp kicks that ringing: on
// clipped sound effects the two decoders then part by up to 25,000. So the
// good and best encoders decode a loud block's chosen codes both ways and
// pass over a choice whose samples part by more than DRIFT_LIMIT (the next
// best one takes its place; the pairs without such sums always qualify).
// Measured on real recordings (bench/quality.py --real): the differences
// fell from up to 25,126 to under 1,000 on every file, at no more than
// 0.02 dB on any file. A block is loud where a sample reaches DRIFT_LOUD:
// quieter blocks stay far from the clamps.
constexpr int32_t DRIFT_LIMIT = 1000;
constexpr int32_t DRIFT_LOUD = 28672;
// The searching encoder gives up less error to stay within DRIFT_LIMIT, as
// the clamps its search uses are more often worth it: where the cheapest
// choice within the limit costs more than 1/64 more error than the
// cheapest of all (0.07 dB on the block), it keeps the cheapest choice
// within this bound instead. Measured on real recordings: with the limit
// alone one clipped sound effect lost 0.36 dB, and with this bound none
// lost anything.
constexpr int32_t BEST_DRIFT_BOUND = 4 * DRIFT_LIMIT;
constexpr bool pairDrifts(int32_t iCoef1, int32_t iCoef2) {
    return ((iCoef1 | iCoef2) & 255) != 0;
}
// Both decoders along one stream's codes, from its header: take(code) for
// each code in turn; most is the largest difference of their samples.
struct DriftMeter {
    int32_t c1, c2, d;
    int32_t s1, s2; // the format's decoder
    int32_t t1, t2; // the one that rounds toward zero
    int32_t most = 0;
    DriftMeter(int32_t iCoef1, int32_t iCoef2, int32_t iDelta, int32_t iSamp1, int32_t iSamp2)
        : c1(iCoef1), c2(iCoef2), d(iDelta), s1(iSamp1), s2(iSamp2), t1(iSamp1), t2(iSamp2) {}
    void take(int32_t q) {
        auto clamp = [](int32_t v) { return v > 32767 ? 32767 : v < -32768 ? -32768 : v; };
        const int32_t s = clamp(((s1 * c1 + s2 * c2) >> 8) + q * d);
        const int32_t t = clamp((t1 * c1 + t2 * c2) / 256 + q * d);
        const int32_t a = s > t ? s - t : t - s;
        most = a > most ? a : most;
        d = nextDelta(q, d);
        s2 = s1;
        s1 = s;
        t2 = t1;
        t1 = t;
    }
};
// Whether a block of nFrames frames is loud: a sample of any of its
// channels reaches DRIFT_LOUD.
inline bool loudBlock(const EncodeParams &p, const uint8_t *hpBlock, uint32_t nFrames) {
    for (uint32_t i = 0; i < nFrames * p.nChannels; ++i) {
        const int32_t v = pcmSample(hpBlock, i, p.f16Bit);
        if (v >= DRIFT_LOUD || v <= -DRIFT_LOUD) return true;
    }
    return false;
}
// The same in AVX2 registers. Call only where haveAvx2() is true.
bool loudBlockAvx2(const EncodeParams &p, const uint8_t *hpBlock, uint32_t nFrames);
// goodChoice, on a loud block, passing over the trials whose codes drift
// (drift(iSet, iLane) > DRIFT_LIMIT, asked only of trials with a pair that
// drifts at all, in order of their totals). The totals of the trials
// passed over are set to the largest value.
template <class Drift>
uint32_t goodChoiceUndrifted(const TrialSet set[GOOD_SETS], const EncodeParams &p,
                             uint64_t *const apTotal[GOOD_SETS], Drift drift) {
    for (;;) {
        const uint32_t iLane = goodChoice(apTotal);
        const uint32_t iPair = set[iLane / 8].abPair[iLane % 8];
        if (!pairDrifts(p.aiCoef1[iPair], p.aiCoef2[iPair]) ||
            drift(iLane / 8, iLane % 8) <= DRIFT_LIMIT)
            return iLane;
        apTotal[iLane / 8][iLane % 8] = UINT64_MAX;
    }
}

// The plain encoder: seven full trial encodings per channel and a final
// encoding pass, each step written out as the arithmetic says. It is the
// reference the fast variants are tested against and the fallback where none
// of them runs.
uint32_t encodePlain(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                     const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst, uint32_t dwSrcLen);
// The same with the nearest code (see adpcmEncode4BitGood): the reference
// of the "good" mode.
uint32_t encodePlainGood(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                         const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                         uint32_t dwSrcLen);

// The AVX2 encoder: the seven trials of a channel run side by side in the
// lanes of one register and keep their codes, so the chosen trial's codes are
// packed without a final pass. Call only where haveAvx2() is true.
uint32_t encodeAvx2(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                    const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst, uint32_t dwSrcLen);
uint32_t encodeAvx2Good(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                        const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                        uint32_t dwSrcLen);
bool haveAvx2();

// Every trial of one block, for the tests that hold the kernels to the plain
// encoders lane by lane: for channel m and pair i, the code of frame k (2 to
// nFrames - 1) in aiCodes[((k - 2) * 2 + m) * 7 + i] and the error total in
// adwTotal[m][i], as the block's choice of pair ranks them. fGood: the
// nearest-code quantiser. nFrames at most 2050 (and the block's first five
// frames readable).
void trialsPlain(const EncodeParams &p, const uint8_t *hpBlock, uint32_t nFrames, bool fGood,
                 int8_t *aiCodes, uint64_t adwTotal[2][7]);
void trialsAvx2(const EncodeParams &p, const uint8_t *hpBlock, uint32_t nFrames, bool fGood,
                int8_t *aiCodes, uint64_t adwTotal[2][7]);
// The AVX2 encoders' packing of a stereo block's kept codes, for the test
// that holds it to packing one code at a time: aiCodes[(k * 2 + m) * 8 + i]
// is frame k's code (-8..7) of channel m in lane i; writes nCoded bytes
// (at most 2048), the left channel's lane iLeftLane in the high nibble and
// the right one's lane iRightLane in the low. Call only where haveAvx2() is
// true.
void packStereoAvx2(const int8_t *aiCodes, uint32_t nCoded, uint32_t iLeftLane, uint32_t iRightLane,
                    uint8_t *hp);
// The same for a mono block coded alone (nStreams 1, nCoded at most 4096)
// or beside another (nStreams 2, nCoded at most 2048):
// aiCodes[(k * nStreams + m) * 8 + i] is frame k's code of stream m in lane
// i; writes stream iStream's codes of lane iLane two to a byte, the earlier
// in the high nibble, an odd last one in a byte of its own with a zero low
// nibble.
void packMonoAvx2(const int8_t *aiCodes, uint32_t nStreams, uint32_t nCoded, uint32_t iStream,
                  uint32_t iLane, uint8_t *hp);
// Room for the kept codes of one block: 8 bytes (one per lane) per channel
// and frame. Blocks of the headers built here need at most 2034 x 16 bytes;
// a longer block is left to the plain encoder.
constexpr uint32_t CODE_BUFFER_BYTES = 32768;

// The kept codes, a byte per stream, frame and lane, in groups of 32 bytes:
// a group holds four rows (a row is one stream's eight lanes in one frame),
// the frames of one group one after another and, within a frame, stream 0
// before stream 1, so a group covers 4 / nStreams frames. Lanes 0-3 of
// every row lie in the group's first 16 bytes, lanes 4-7 in its last, as
// two packs leave them: packs_epi32 of rows r0 and r1, then packs_epi16 of
// that with packs_epi32 of r2 and r3, puts row r's lane i at byte
// 16 (i / 4) + 4 r + i % 4.
constexpr uint32_t codeOffset(uint32_t nStreams, uint32_t iFrame, uint32_t iStream,
                              uint32_t iLane) {
    const uint32_t nFramesPerGroup = 4 / nStreams;
    return 32 * (iFrame / nFramesPerGroup) + 16 * (iLane >> 2) +
           4 * (nStreams * (iFrame % nFramesPerGroup) + iStream) + (iLane & 3);
}

// The AVX2 trials (see runTrials in adpcm_avx2.cpp) of four streams at
// once, lane i of stream m with the pair aiCoef[i][m] (see packedPair) from
// first step aiFirstDelta[i][m], two streams to a register of 16-bit lanes
// (p gives the source's sample width): stream m's frame k is
// sample k * kStride + aiFirst[m] of hpBlock (a stereo block's channels, or
// mono blocks side by side), the streams 2r and 2r + 1 of register r being
// two streams runTrials would run together. Where every prediction and
// error of a register's blocks stayed within the range where 16 bits are
// exact, bit r of the result is set and those streams' totals in adwTotal
// and codes at abCodes + r * CODE_BUFFER_BYTES are runTrials'; a register
// that left the range stops the run and sets bit r + 2 (and no bit 0 or 1),
// as does, before the run, a register whose samples come near full scale
// (unless fTryLoud, with which the tests reach the check on the way).
// At most 2050 frames; abCodes aligned to 32 bytes. Call only where haveAvx2()
// is true.
uint32_t narrowTrialsAvx2(const EncodeParams &p, const uint8_t *hpBlock, uint32_t kStride,
                          const uint32_t aiFirst[4], bool fGood, uint32_t nFrames,
                          const int16_t aiSamp2[4], const int16_t aiSamp1[4],
                          const int32_t aiCoef[8][4], const int16_t aiFirstDelta[8][4],
                          uint64_t adwTotal[4][8], uint8_t *abCodes, bool fTryLoud = false);
// The AVX2 encoders' code magnitude, for the test that holds it to the
// division: q[i] = min(floor(a[i] / d[i]), 8) for a[i] in 0..2^24 - 1 and
// d[i] in 16..32767. n a multiple of 8. Call only where haveAvx2() is true.
void quotientsAvx2(const int32_t *a, const int32_t *d, int32_t *q, uint32_t n);
// The nearest-code pass of the searching encoder for one pair (c1, c2) and
// one channel: x[0..n) the channel's input samples, frames 0 and 1 the
// header's; each code of frames 2 on is round(error / step), halves away
// from zero, limited to -8..7 and to the codes that keep the next step at or
// below 32767, from first step d0. Returns the squared error of frames 2 on
// and fills pCodes (n - 2 codes, -8..7) unless it is null.
uint64_t adpcmNearestPass(const int32_t *x, uint32_t n, int32_t c1, int32_t c2, int32_t d0,
                          int8_t *pCodes);

// The searching encoder's trellis kernels. The paths kept after a sample
// are TRELLIS_PATHS slots in order of key, each with the decoder's state and
// its cost relative to the cheapest path kept the sample before (the
// arithmetic is described in adpcm_trellis.cpp); TRELLIS_DEAD: no path. A
// kernel runs nSearches (1 to TRELLIS_MAX_SEARCHES) searches side by side,
// search k with coefficients c1[k] and c2[k], from the paths start[k] over
// the samples x[k][2..n), and writes
// TRELLIS_PATHS bytes per sample to pTrace[k]: per slot its parent's slot
// (high nibble) and its code's nibble, 0 for a slot without a path. The
// kernels write the same bytes; the AVX2 one runs where haveAvx2() is true.
constexpr uint32_t TRELLIS_PATHS = 16;
constexpr uint32_t TRELLIS_COST_CAP = (1u << 27) - 1;
constexpr uint32_t TRELLIS_DEAD = UINT32_MAX;
constexpr uint32_t TRELLIS_WEIGHED = 16; // candidates weighed for merging per sample
struct TrellisPaths {
    int32_t s1[TRELLIS_PATHS], s2[TRELLIS_PATHS], d[TRELLIS_PATHS];
    uint32_t cost[TRELLIS_PATHS];
};
constexpr uint32_t TRELLIS_MAX_SEARCHES = 4;
void trellisSearchPlain(const int32_t *const *x, uint32_t n, const int32_t *c1, const int32_t *c2,
                        const TrellisPaths *start, uint8_t *const *pTrace, uint32_t nSearches);
void trellisSearchAvx2(const int32_t *const *x, uint32_t n, const int32_t *c1, const int32_t *c2,
                       const TrellisPaths *start, uint8_t *const *pTrace, uint32_t nSearches);

// The nearest-code passes of all seven pairs at once, for nSeq (1 or 2)
// sequences x[m][0..n) side by side: pair i of sequence m from first step
// d0[m * 7 + i], its squared error in totals[m * 7 + i], adpcmNearestPass's
// for each. Call only where haveAvx2() is true.
void nearestPassesAvx2(const int32_t *const *x, uint32_t nSeq, uint32_t n, const int16_t *c1,
                       const int16_t *c2, const int16_t *d0, uint64_t *totals);

// The nearest code for error e at step d (16..32767): round(e / d), halves
// away from zero, limited to -8..7, found by a multiplication.
int32_t adpcmNearestCode(int32_t e, int32_t d);

// The decoder one sample at a time, without vector registers. The library's
// decoder uses SSE2 registers where the processor has them (every x86-64
// does); this one is its reference in the tests and the decoder elsewhere.
uint32_t decodePlain(const waveformat_extended_tag *lpwfADPCM, const uint8_t *hpSrc,
                     const waveformat_extended_tag *lpwfPCM, uint8_t *hpDst, uint32_t dwSrcLen);

} // namespace adpcm_detail
