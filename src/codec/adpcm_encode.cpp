// The encoder's entry and what its variants share: the reading of the
// formats and the first step of a block. The variants themselves are in
// adpcm_plain.cpp and adpcm_avx2.cpp.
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

uint32_t adpcmEncode4Bit(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                         const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                         uint32_t dwSrcLen) {
    static const bool fAvx2 = haveAvx2();
    if (fAvx2) return encodeAvx2(lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
    return encodePlain(lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
}

uint32_t adpcmEncode4BitGood(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                             const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                             uint32_t dwSrcLen) {
    static const bool fAvx2 = haveAvx2();
    if (fAvx2) return encodeAvx2Good(lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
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
    default:
        return nullptr;
    }
}
