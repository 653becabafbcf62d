// The encoders' entries and what their variants share: the reading of the
// formats, the first step of a block, the good mode's trial sets and the
// one check of the processor. The variants themselves: adpcm_plain.cpp (the
// plain compat and good encoders, the reference of the rest),
// adpcm_avx2.cpp and adpcm_avx2_narrow.cpp (the same two in AVX2 lanes of 32
// and 16 bits), adpcm_trellis.cpp (the searching encoder and its plain
// kernel), adpcm_trellis_avx2.cpp (its AVX2 kernels) and adpcm_max.cpp (the
// offline search).
#include "codec/adpcm.h"

#include "codec/adpcm_impl.h"

using namespace adpcm_detail;

int16_t adpcmEncode4Bit_FirstDelta(int16_t iCoef1, int16_t iCoef2, int16_t iP5, int16_t iP4,
                                   int16_t iP3, int16_t iP2, int16_t iP1) {
    // Predictions from the input samples themselves; each error is at most
    // 131070, so the 32-bit total cannot overflow and the quotient fits in
    // 16 bits.
    int32_t lTotal = 0;
    int32_t lPrediction = (int32_t(iCoef1) * iP4 + int32_t(iCoef2) * iP5) >> 8;
    int32_t lError = lPrediction - iP3;
    lTotal += lError < 0 ? -lError : lError;
    lPrediction = (int32_t(iCoef1) * iP3 + int32_t(iCoef2) * iP4) >> 8;
    lError = lPrediction - iP2;
    lTotal += lError < 0 ? -lError : lError;
    lPrediction = (int32_t(iCoef1) * iP2 + int32_t(iCoef2) * iP3) >> 8;
    lError = lPrediction - iP1;
    lTotal += lError < 0 ? -lError : lError;
    int32_t iRtn = lTotal / 12;
    if (iRtn < 16) iRtn = 16;
    return int16_t(iRtn);
}

bool adpcm_detail::encodeParams(const waveformat_extended_tag *lpwfPCM,
                                const waveformat_extended_tag *lpwfADPCM, EncodeParams &p) {
    const uint32_t nChannels = lpwfPCM->nChannels;
    // The per-channel state holds two channels; any other count would have
    // no frame size that fits it.
    if (nChannels != 1 && nChannels != 2) return false;
    const auto *lpwf = reinterpret_cast<const adpcmwaveformat_tag *>(lpwfADPCM);
    // A block of no frames codes nothing.
    if (lpwf->wSamplesPerBlock == 0) return false;
    p.nChannels = nChannels;
    p.f16Bit = lpwfPCM->wBitsPerSample != 8;
    p.cbSample = (p.f16Bit ? 2 : 1) * nChannels;
    p.wSamplesPerBlock = lpwf->wSamplesPerBlock;
    for (int k = 0; k < ADPCM_NUM_COEF; ++k) {
        p.aiCoef1[k] = lpwf->aCoef[k].iCoef1;
        p.aiCoef2[k] = lpwf->aCoef[k].iCoef2;
    }
    return true;
}

void adpcm_detail::goodFirstSet(const int16_t aiEstimate[ADPCM_NUM_COEF], TrialSet &first) {
    for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i) {
        first.abPair[i] = uint8_t(i);
        first.aiDelta[i] = aiEstimate[i];
    }
    first.abPair[7] = 5;
    first.aiDelta[7] = int16_t(aiEstimate[5] > 16383 ? 32767 : 2 * aiEstimate[5]);
}

bool adpcm_detail::goodSecondSet(const TrialSet &first, const uint64_t adwFirst[8],
                                 uint32_t nFrames, TrialSet &second) {
    if (nFrames <= ADPCM_HEADER_FRAMES) return false;
    const uint32_t iLeast = goodChoice(adwFirst, nullptr);
    if (adwFirst[iLeast] <= GOOD_SECOND_SET_ERROR * (nFrames - ADPCM_HEADER_FRAMES)) return false;
    // The two pairs of least error from their own estimates (lanes 0-6),
    // ties to the lower.
    uint32_t iBest = 0, iNext = 1;
    if (adwFirst[1] < adwFirst[0]) iBest = 1, iNext = 0;
    for (uint32_t i = 2; i < ADPCM_NUM_COEF; ++i) {
        if (adwFirst[i] < adwFirst[iBest])
            iNext = iBest, iBest = i;
        else if (adwFirst[i] < adwFirst[iNext])
            iNext = i;
    }
    // The best from about 1.41, 2, 2.83 and 4 times its estimate, the next
    // from 1.41, 2, 2.83 and 0.71 times its own (x/128): on real recordings
    // the estimate is more often too small than too large, and a loud
    // attack (as in a sound effect) wants a step larger still.
    static constexpr int32_t aiScale[8] = {181, 256, 362, 512, 181, 256, 362, 91};
    for (uint32_t k = 0; k < 8; ++k) {
        const uint32_t i = k < 4 ? iBest : iNext;
        const int32_t d = (int32_t(first.aiDelta[i]) * aiScale[k]) >> 7;
        second.abPair[k] = uint8_t(i);
        second.aiDelta[k] = int16_t(d < 16 ? 16 : d > 32767 ? 32767 : d);
    }
    return true;
}

uint32_t adpcm_detail::goodChoice(const uint64_t *const apTotal[GOOD_SETS]) {
    uint32_t iBest = 0;
    for (uint32_t s = 0; s < GOOD_SETS; ++s) {
        if (!apTotal[s]) continue;
        for (uint32_t i = 0; i < 8; ++i)
            if (apTotal[s][i] < apTotal[iBest / 8][iBest % 8]) iBest = 8 * s + i;
    }
    return iBest;
}

bool adpcm_detail::goodThirdSet(const TrialSet set[2], const uint64_t *const apTotal[GOOD_SETS],
                                uint32_t nFrames, TrialSet &third) {
    if (nFrames <= ADPCM_HEADER_FRAMES) return false;
    const uint64_t *const apFirstTwo[GOOD_SETS] = {apTotal[0], apTotal[1], nullptr};
    const uint32_t iLeast = goodChoice(apFirstTwo);
    if (apTotal[iLeast / 8][iLeast % 8] <= GOOD_THIRD_SET_ERROR * (nFrames - ADPCM_HEADER_FRAMES))
        return false;
    // The kept trial's pair from 2^(k/8) times its first step, k = -4..-1
    // and 1..4 (x/128).
    static constexpr int32_t aiScale[8] = {91, 99, 108, 117, 140, 152, 166, 181};
    const TrialSet &kept = set[iLeast / 8];
    for (uint32_t k = 0; k < 8; ++k) {
        const int32_t d = (int32_t(kept.aiDelta[iLeast % 8]) * aiScale[k]) >> 7;
        third.abPair[k] = kept.abPair[iLeast % 8];
        third.aiDelta[k] = int16_t(d < 16 ? 16 : d > 32767 ? 32767 : d);
    }
    return true;
}

// The one place that asks the processor: every encoder variant picks its
// kernels by this, and it is asked once per process.
bool adpcm_detail::haveAvx2() {
    static const bool fAvx2 = __builtin_cpu_supports("avx2");
    return fAvx2;
}

uint32_t adpcmEncode4Bit(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                         const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                         uint32_t dwSrcLen) {
    if (haveAvx2()) return encodeAvx2(lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
    return encodePlain(lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
}

uint32_t adpcmEncode4BitGood(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                             const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                             uint32_t dwSrcLen) {
    if (haveAvx2()) return encodeAvx2Good(lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
    return encodePlainGood(lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
}

CONVERTPROC adpcmEncoderFor(uint32_t iQuality) {
    switch (iQuality) {
    case 0:
        return adpcmEncode4Bit;
    case 1:
        return adpcmEncode4BitGood;
    case 2:
        return adpcmEncode4BitBest;
    case 3:
        return adpcmEncode4BitMax;
    default:
        return nullptr;
    }
}
