// The plain ADPCM encoders. Every block is coded seven times to find the best
// coefficient pair per channel, then once more with that pair, one sample at
// a time. Kept simple on purpose: it is what the fast variants must match.
//
// Two quantisers share that structure: the truncating one of CONVERT2ADPCM,
// and the nearest-code one of the "good" mode, which also ranks the pairs by
// the exact squared error, never lets a code push the step past 16 bits and
// tries more first steps (goodFirstSet, goodSecondSet).
#include "codec/adpcm_impl.h"

using namespace adpcm_detail;

namespace {

// One channel's encoding state.
struct EncodeChannel {
    int32_t iCoef1, iCoef2;
    int16_t iDelta;
    int16_t iSamp1, iSamp2;
};

// Takes code iOutput for the sample predicted as lPrediction: the decoder's
// reconstruction (in lSamp) and its next step and state.
int32_t takeCode(EncodeChannel &c, int32_t lPrediction, int32_t iOutput, int32_t &lSamp) {
    lSamp = lPrediction + c.iDelta * iOutput;
    if (lSamp > 32767)
        lSamp = 32767;
    else if (lSamp < -32768)
        lSamp = -32768;
    c.iDelta = nextDelta(iOutput, c.iDelta);
    c.iSamp2 = c.iSamp1;
    c.iSamp1 = int16_t(lSamp);
    return iOutput;
}

// Codes one input sample; returns the code (-8 to 7) and the reconstruction.
int32_t encodeSample(EncodeChannel &c, int32_t x, int32_t &lSamp) {
    const int32_t lPrediction = (c.iSamp1 * c.iCoef1 + c.iSamp2 * c.iCoef2) >> 8;
    const int32_t lError = x - lPrediction;
    int32_t iOutput = lError / c.iDelta; // truncates toward zero
    if (iOutput > 7)
        iOutput = 7;
    else if (iOutput < -8)
        iOutput = -8;
    return takeCode(c, lPrediction, iOutput, lSamp);
}

// The same step with the nearest code: round(E / step), halves away from
// zero, limited to -8 to 7; then, while the code would take the next step
// past 32767 (where decoders that keep the step in 16 bits and those that do
// not part ways), the next code towards zero. Code 0 always shrinks the step.
int32_t encodeSampleNearest(EncodeChannel &c, int32_t x, int32_t &lSamp) {
    const int32_t lPrediction = (c.iSamp1 * c.iCoef1 + c.iSamp2 * c.iCoef2) >> 8;
    const int32_t lError = x - lPrediction;
    const int32_t lMagnitude = lError < 0 ? -lError : lError;
    int32_t iOutput = (2 * lMagnitude + c.iDelta) / (2 * c.iDelta);
    if (lError < 0) iOutput = -iOutput;
    if (iOutput > 7)
        iOutput = 7;
    else if (iOutput < -8)
        iOutput = -8;
    while ((gaiP4[iOutput & 15] * int32_t(c.iDelta)) >> 8 > 32767)
        iOutput += iOutput < 0 ? 1 : -1;
    return takeCode(c, lPrediction, iOutput, lSamp);
}

// What a trial adds up, per quantiser: (S - x)^2 / 128 in 32 bits for the
// truncating one, as CONVERT2ADPCM always has; the exact square in 64 bits
// for the nearest one, so that no total wraps in a long loud block.
template <bool fNearest> struct Quantiser;
template <> struct Quantiser<false> {
    using Total = uint32_t;
    static int32_t code(EncodeChannel &c, int32_t x, int32_t &lSamp) {
        return encodeSample(c, x, lSamp);
    }
    static Total cost(uint32_t u) { return (u * u) / 128; }
};
template <> struct Quantiser<true> {
    using Total = uint64_t;
    static int32_t code(EncodeChannel &c, int32_t x, int32_t &lSamp) {
        return encodeSampleNearest(c, x, lSamp);
    }
    static Total cost(uint32_t u) { return uint64_t(u) * u; }
};

template <bool fNearest>
uint32_t encodeWith(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                    const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst, uint32_t dwSrcLen) {
    using Q = Quantiser<fNearest>;
    EncodeParams p;
    if (!encodeParams(lpwfPCM, lpwfADPCM, p)) return 0;
    const uint32_t nChannels = p.nChannels;
    const uint32_t cbHeader = adpcmHeaderBytes(nChannels);

    uint32_t dwInputPos = 0;
    uint32_t dwTotalConverted = 0;
    while (dwInputPos < dwSrcLen) {
        const uint32_t nAvailable = (dwSrcLen - dwInputPos) / p.cbSample;
        const uint32_t nBlockFrames =
            nAvailable < p.wSamplesPerBlock ? nAvailable : p.wSamplesPerBlock;
        if (nBlockFrames == 0) break;
        const uint8_t *hpBlock = hpSrc + dwInputPos;
        auto sample = [&](uint32_t iFrame, uint32_t m) {
            return blockSample(p, hpBlock, nBlockFrames, iFrame, m);
        };

        // Trials: every pair on every channel, then the choice per channel.
        const uint32_t nWeighed =
            fNearest ? goodWeighedFrames(p, hpBlock, nBlockFrames) : nBlockFrames;
        const bool fLoud = fNearest && loudBlock(p, hpBlock, nBlockFrames);
        EncodeChannel ch[2];
        BlockHeader header;
        for (uint32_t m = 0; m < nChannels; ++m) {
            int16_t aiSamples[5];
            for (uint32_t k = 0; k < 5; ++k)
                aiSamples[k] = int16_t(sample(k, m));
            int16_t aiEstimate[ADPCM_NUM_COEF];
            for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i)
                aiEstimate[i] = adpcmEncode4Bit_FirstDelta(p.aiCoef1[i], p.aiCoef2[i], aiSamples[0],
                                                           aiSamples[1], aiSamples[2], aiSamples[3],
                                                           aiSamples[4]);
            auto trial = [&](uint32_t i, int16_t iDelta) {
                EncodeChannel c{p.aiCoef1[i], p.aiCoef2[i], iDelta, aiSamples[1], aiSamples[0]};
                typename Q::Total dwTotal = 0;
                for (uint32_t k = ADPCM_HEADER_FRAMES; k < nWeighed; ++k) {
                    const int32_t x = sample(k, m);
                    int32_t lSamp;
                    Q::code(c, x, lSamp);
                    const int32_t d = lSamp - x;
                    dwTotal += Q::cost(uint32_t(d < 0 ? -d : d));
                }
                return dwTotal;
            };
            uint32_t iBest = 0;
            int16_t iBestDelta = aiEstimate[0];
            if constexpr (fNearest) {
                // Eight trials, eight more where the error stays large, and
                // eight more again where it stays very large.
                TrialSet set[GOOD_SETS];
                uint64_t adwTotal[GOOD_SETS][8];
                uint64_t *apTotal[GOOD_SETS] = {adwTotal[0], nullptr, nullptr};
                goodFirstSet(aiEstimate, set[0]);
                for (uint32_t i = 0; i < 8; ++i)
                    adwTotal[0][i] = trial(set[0].abPair[i], set[0].aiDelta[i]);
                auto runSet = [&](uint32_t iSet) {
                    for (uint32_t i = 0; i < 8; ++i)
                        adwTotal[iSet][i] = trial(set[iSet].abPair[i], set[iSet].aiDelta[i]);
                    apTotal[iSet] = adwTotal[iSet];
                };
                if (goodSecondSet(set[0], adwTotal[0], nWeighed, set[1])) runSet(1);
                if (goodThirdSet(set, apTotal, nWeighed, set[2])) runSet(2);
                // On a loud block, a trial is coded again to see how far
                // the decoders that round toward zero drift along it.
                auto drift = [&](uint32_t iSet, uint32_t iLane) {
                    const uint32_t i = set[iSet].abPair[iLane];
                    EncodeChannel c{p.aiCoef1[i], p.aiCoef2[i], set[iSet].aiDelta[iLane],
                                    aiSamples[1], aiSamples[0]};
                    DriftMeter meter(c.iCoef1, c.iCoef2, c.iDelta, c.iSamp1, c.iSamp2);
                    for (uint32_t k = ADPCM_HEADER_FRAMES; k < nBlockFrames; ++k) {
                        int32_t lSamp;
                        meter.take(Q::code(c, sample(k, m), lSamp));
                    }
                    return meter.most;
                };
                const uint32_t iLane =
                    fLoud ? goodChoiceUndrifted(set, p, apTotal, drift) : goodChoice(apTotal);
                iBest = set[iLane / 8].abPair[iLane % 8];
                iBestDelta = set[iLane / 8].aiDelta[iLane % 8];
            } else {
                // The least total of the seven, ties to the lower index.
                typename Q::Total dwBest = trial(0, aiEstimate[0]);
                for (uint32_t i = 1; i < ADPCM_NUM_COEF; ++i) {
                    const typename Q::Total dwTotal = trial(i, aiEstimate[i]);
                    if (dwTotal < dwBest) dwBest = dwTotal, iBest = i, iBestDelta = aiEstimate[i];
                }
            }
            ch[m] = EncodeChannel{p.aiCoef1[iBest], p.aiCoef2[iBest], iBestDelta,
                                  int16_t(sample(1, m)), int16_t(sample(0, m))};
            header.abPredictor[m] = uint8_t(iBest);
            header.aiDelta[m] = ch[m].iDelta;
            header.aiSamp1[m] = ch[m].iSamp1;
            header.aiSamp2[m] = ch[m].iSamp2;
        }
        writeBlockHeader(hpDst + dwTotalConverted, nChannels, header);
        dwTotalConverted += cbHeader;

        NibbleWriter codes(hpDst + dwTotalConverted);
        for (uint32_t k = ADPCM_HEADER_FRAMES; k < nBlockFrames; ++k) {
            for (uint32_t m = 0; m < nChannels; ++m) {
                int32_t lSamp;
                codes.put(Q::code(ch[m], sample(k, m), lSamp));
            }
        }
        dwTotalConverted += codes.finish();

        dwInputPos += nBlockFrames * p.cbSample;
    }
    return dwTotalConverted;
}

} // namespace

uint32_t adpcm_detail::encodePlain(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                                   const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                                   uint32_t dwSrcLen) {
    return encodeWith<false>(lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
}

uint32_t adpcm_detail::encodePlainGood(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                                       const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                                       uint32_t dwSrcLen) {
    return encodeWith<true>(lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
}

namespace {
template <bool fNearest>
void trialsWith(const EncodeParams &p, const uint8_t *hpBlock, uint32_t nFrames, int8_t *aiCodes,
                uint64_t adwTotal[2][7]) {
    using Q = Quantiser<fNearest>;
    for (uint32_t m = 0; m < p.nChannels; ++m) {
        int16_t aiSamples[5];
        for (uint32_t k = 0; k < 5; ++k)
            aiSamples[k] = int16_t(blockSample(p, hpBlock, nFrames, k, m));
        for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i) {
            EncodeChannel c{p.aiCoef1[i], p.aiCoef2[i],
                            adpcmEncode4Bit_FirstDelta(p.aiCoef1[i], p.aiCoef2[i], aiSamples[0],
                                                       aiSamples[1], aiSamples[2], aiSamples[3],
                                                       aiSamples[4]),
                            aiSamples[1], aiSamples[0]};
            typename Q::Total total = 0;
            for (uint32_t k = ADPCM_HEADER_FRAMES; k < nFrames; ++k) {
                const int32_t x = blockSample(p, hpBlock, nFrames, k, m);
                int32_t lSamp;
                aiCodes[((k - 2) * 2 + m) * 7 + i] = int8_t(Q::code(c, x, lSamp));
                const int32_t d = lSamp - x;
                total += Q::cost(uint32_t(d < 0 ? -d : d));
            }
            adwTotal[m][i] = total;
        }
    }
}
} // namespace

void adpcm_detail::trialsPlain(const EncodeParams &p, const uint8_t *hpBlock, uint32_t nFrames,
                               bool fGood, int8_t *aiCodes, uint64_t adwTotal[2][7]) {
    if (fGood)
        trialsWith<true>(p, hpBlock, nFrames, aiCodes, adwTotal);
    else
        trialsWith<false>(p, hpBlock, nFrames, aiCodes, adwTotal);
}
