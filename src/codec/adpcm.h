// 4-bit block ADPCM: the format record, the constant tables every block
// depends on, format validation and header building, the encoder and the
// decoder.
#pragma once

#include <cstdint>

#include "platform/waveformat.h"

#pragma pack(push, 1)

// One predictor coefficient pair, fixed point with 8 fraction bits.
struct adpcmcoef_tag {
    int16_t iCoef1; // weight of the most recent sample
    int16_t iCoef2; // weight of the sample before it
};

// The ADPCM format record as it lies in the "fmt " chunk. The record is
// open-ended (wNumCoef pairs follow); this system only ever uses seven.
struct adpcmwaveformat_tag {
    waveformat_extended_tag wfx;
    uint16_t wSamplesPerBlock; // frames per block, the two header frames included
    uint16_t wNumCoef;
    adpcmcoef_tag aCoef[7];
};

#pragma pack(pop)

static_assert(sizeof(adpcmcoef_tag) == 4);
static_assert(sizeof(adpcmwaveformat_tag) == 50);

// Bytes of the standard record after the common 18-byte header: the block
// size, the pair count and seven pairs.
constexpr uint16_t ADPCM_CBSIZE = 32;
constexpr uint16_t ADPCM_NUM_COEF = 7;

// The standard coefficient set, in table order.
inline constexpr int16_t gaiCoef1[ADPCM_NUM_COEF] = {256, 512, 0, 192, 240, 460, 392};
inline constexpr int16_t gaiCoef2[ADPCM_NUM_COEF] = {0, -256, 0, 64, 0, -208, -232};
// Step adaptation factor per 4-bit code (the code's two's-complement nibble),
// 8 fraction bits. Known at compile time, so that tables derived from it are
// too.
inline constexpr int16_t gaiP4[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                      768, 614, 512, 409, 307, 230, 230, 230};

// Non-zero when the record is an ADPCM format with the standard coefficient
// set. The record is read as an adpcmwaveformat_tag; one whose cbSize leaves
// the pairs outside it is refused without reading them. Null gives 0.
int16_t adpcmIsValidFormat(const waveformat_extended_tag *lpwfx);

// The shape of a block, for nChannels (1 or 2): a header of 7 bytes a
// channel that itself holds the block's first two frames, then the codes of
// the other frames, one 4-bit code a sample, interleaved by channel, two to a
// byte, the earlier in the high nibble. A block with an odd number of codes
// gives the last one a byte of its own. Every size and frame count of a block
// comes from these.
constexpr uint32_t ADPCM_HEADER_FRAMES = 2;

constexpr uint32_t adpcmHeaderBytes(uint32_t nChannels) {
    return 7 * nChannels;
}

// The frames of a block of nFrames that are coded: all but the header's.
constexpr uint32_t adpcmBlockCodeFrames(uint32_t nFrames) {
    return nFrames > ADPCM_HEADER_FRAMES ? nFrames - ADPCM_HEADER_FRAMES : 0;
}

// Whole frames that cbCodes bytes of codes hold.
constexpr uint64_t adpcmCodeFrames(uint64_t cbCodes, uint32_t nChannels) {
    return cbCodes * 2 / nChannels;
}

// Bytes the codes of nCodeFrames frames take.
constexpr uint64_t adpcmCodeBytes(uint64_t nCodeFrames, uint32_t nChannels) {
    return (nCodeFrames * nChannels + 1) / 2;
}

// The most frames a block of cbBlock bytes holds. 0 when the block is too
// small for its header.
constexpr uint32_t adpcmBlockFrames(uint32_t cbBlock, uint32_t nChannels) {
    const uint32_t h = adpcmHeaderBytes(nChannels);
    return nChannels && cbBlock >= h
               ? uint32_t(ADPCM_HEADER_FRAMES + adpcmCodeFrames(cbBlock - h, nChannels))
               : 0;
}

// The bytes a block of nFrames frames takes; a block of fewer than two
// frames still has its whole header.
constexpr uint32_t adpcmBlockBytes(uint32_t nFrames, uint32_t nChannels) {
    return adpcmHeaderBytes(nChannels) +
           uint32_t(adpcmCodeBytes(adpcmBlockCodeFrames(nFrames), nChannels));
}

// The frames per block of a format: wSamplesPerBlock as far as a block of
// nBlockAlign bytes holds them, since the decoder gives no more than a
// block's bytes hold whatever the record claims. 0 when a block cannot hold
// its header. The one reading of that rule; every layer asks it.
constexpr uint32_t adpcmFramesPerBlock(uint32_t wSamplesPerBlock, uint32_t nBlockAlign,
                                       uint32_t nChannels) {
    const uint32_t most = adpcmBlockFrames(nBlockAlign, nChannels);
    return wSamplesPerBlock < most ? wSamplesPerBlock : most;
}
inline uint32_t adpcmFramesPerBlock(const adpcmwaveformat_tag *lpwf) {
    return adpcmFramesPerBlock(lpwf->wSamplesPerBlock, lpwf->wfx.nBlockAlign, lpwf->wfx.nChannels);
}

// The frames cbData bytes of blocks hold: every whole block its frames per
// block, a last short one what fits in it (its header's two frames and two
// codes a byte, up to the frames per block).
constexpr uint64_t adpcmDataFrames(uint32_t wSamplesPerBlock, uint32_t nBlockAlign,
                                   uint32_t nChannels, uint64_t cbData) {
    if (nBlockAlign == 0) return 0;
    return cbData / nBlockAlign * adpcmFramesPerBlock(wSamplesPerBlock, nBlockAlign, nChannels) +
           adpcmFramesPerBlock(wSamplesPerBlock, uint32_t(cbData % nBlockAlign), nChannels);
}

// The frames the decoder's destination is taken to hold for cbSrc bytes of
// source: wSamplesPerBlock for every started nBlockAlign unit, the whole
// source counting as one unit when nBlockAlign is 0. A buffer for the
// decoder's output is sized from this.
inline uint64_t adpcmDecodedFrames(const adpcmwaveformat_tag *lpwf, uint32_t cbSrc) {
    const uint32_t nBlockAlign = lpwf->wfx.nBlockAlign;
    const uint64_t nUnits = nBlockAlign ? (uint64_t(cbSrc) + nBlockAlign - 1) / nBlockAlign : 1;
    return nUnits * lpwf->wSamplesPerBlock;
}

// The frames one unit of cbUnit source bytes stands for: wSamplesPerBlock,
// or what fits in a unit the data ends inside. What the decoder gives for
// the unit when it can decode it, and so the frames of silence that keep
// the time when it cannot.
inline uint32_t adpcmUnitFrames(const adpcmwaveformat_tag *lpwf, uint32_t cbUnit) {
    return adpcmFramesPerBlock(lpwf->wSamplesPerBlock, cbUnit, lpwf->wfx.nChannels);
}

// Whether a block cannot be decoded: the first pair index its header names
// that the format does not hold, or -1 when every pair is held (a unit too
// short for its header is not damage either: it is where the data ends).
int32_t adpcmBlockBadPair(const adpcmwaveformat_tag *lpwf, const uint8_t *pBlock, uint32_t cbBlock);

// Blocks that could not be decoded, as a conversion, a check or a playback
// meets them: how many, and the first one (its number from 0, the frame it
// starts at, the frames it stands for, the pair index it names and the
// pairs the format holds).
struct tADPCMDAMAGE {
    uint32_t dwBlocks;
    uint32_t dwFirstBlock;
    uint32_t dwFirstFrame;
    uint32_t dwFirstFrames;
    uint32_t dwFirstPair;
    uint32_t dwPairs;
};

// Counts one damaged block into d; the first one is remembered.
inline void adpcmNoteDamage(tADPCMDAMAGE *d, const adpcmwaveformat_tag *lpwf, uint32_t iBlock,
                            uint32_t nFrames, int32_t iPair) {
    if (d->dwBlocks++ == 0) {
        d->dwFirstBlock = iBlock;
        d->dwFirstFrame = uint32_t(uint64_t(iBlock) * lpwf->wSamplesPerBlock);
        d->dwFirstFrames = nFrames;
        d->dwFirstPair = uint32_t(iPair);
        d->dwPairs = lpwf->wNumCoef & 0xFF;
    }
}

// Fills lpwfxDst with the destination header of a conversion from lpwfxSrc:
// a 50-byte ADPCM record for a PCM source, or the PCM fields of an 18-byte
// (caller-zeroed) record for an ADPCM source, 16 bits when iDecodeBits is 16
// and 8 bits otherwise. Returns 1 when filled, 0 (destination untouched) when
// the source cannot be converted.
int16_t adpcmBuildFormatHeader(const waveformat_extended_tag *lpwfxSrc,
                               waveformat_extended_tag *lpwfxDst, int16_t iDecodeBits);

// The highest rate the encoder writes: its default block stays within the
// 16-bit block size field up to here (17408 bytes in stereo).
constexpr uint32_t ADPCM_MAX_RATE = 384000;

// Fills the 50-byte ADPCM record lpwfDst for nChannels (1 or 2) at nRate
// (1 to ADPCM_MAX_RATE) Hz. nFramesPerBlock 0 takes the default block: 256
// bytes a channel, times nRate / 11000 above 11025 Hz; otherwise blocks of
// that many frames (at least 2, and their bytes within 16 bits). The byte
// rate comes from the block as for the default. Returns 1 when filled, 0
// (destination untouched) for a shape the format cannot hold.
int16_t adpcmBuildEncodeHeader(uint32_t nChannels, uint32_t nRate, uint32_t nFramesPerBlock,
                               adpcmwaveformat_tag *lpwfDst);

// Initial step of a block for one coefficient pair, estimated from five
// consecutive input samples (iP5 the earliest, iP1 the latest). At least 16.
int16_t adpcmEncode4Bit_FirstDelta(int16_t iCoef1, int16_t iCoef2, int16_t iP5, int16_t iP4,
                                   int16_t iP3, int16_t iP2, int16_t iP1);

// Encoder (a CONVERTPROC): PCM frames (8-bit unsigned or 16-bit signed, mono
// or stereo; lpwfPCM read as a pcmwaveformat_tag) to ADPCM blocks of
// lpwfADPCM->wSamplesPerBlock frames each, the last one possibly shorter.
// Returns the bytes written; the destination must hold one full block per
// started block. Needs no memory of its own. In mono, a block with an odd
// number of codes (with the standard block sizes only ever a short last
// block) ends with a byte of its own for the last code, high nibble first and
// a zero low nibble; decoding that block gives one frame more than was coded,
// so a reader stops at the frame count the file's "fact" chunk gives.
uint32_t adpcmEncode4Bit(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                         const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                         uint32_t dwSrcLen);

// The "good" encoder (a CONVERTPROC), called as adpcmEncode4Bit and writing
// blocks of the same shape that every decoder reads: per block and channel
// the seven pairs are tried (and, where the least error is audible, the
// two best again from other first steps, and where it stays very large the
// pair kept from steps close around its own; see goodSecondSet and
// goodThirdSet) and the trial with the least exact squared error is kept,
// but each code is the nearest one, round(error / step) with halves away
// from zero, limited to -8 to 7, instead of the truncated quotient. A
// code that would take the next step past 32767 gives way to the nearest
// one that does not, so decoders that keep the step in 16 bits and those
// that do not read the same samples; and on a loud block a trial that
// decoders which divide the prediction instead of shifting it would read
// more than 1,000 away from our samples gives way to the next best (see
// DRIFT_LIMIT). The same bytes on every processor.
uint32_t adpcmEncode4BitGood(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                             const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                             uint32_t dwSrcLen);

// The encoder of a quality mode, numbered as the options API numbers them:
// 0 adpcmEncode4Bit (the exports' bytes), 1 adpcmEncode4BitGood, 2
// adpcmEncode4BitBest, 3 adpcmEncode4BitMax. Null for a number that names no
// encoder.
CONVERTPROC adpcmEncoderFor(uint32_t iQuality);

// The searching encoder (a CONVERTPROC, called as adpcmEncode4Bit, the same
// blocks and sizes, the short last block and the odd mono code included):
// per block and channel the pair whose nearest-code pass has the least
// squared error (and the next pair, where its error is within an eighth
// of that) is searched with a trellis of 16 paths from seven first steps,
// and the cheapest path is written (on a loud block the cheapest one that
// decoders which divide the prediction read near ours, see
// BEST_DRIFT_BOUND; a block that ends in silence after sound searched over
// its sound). Never worse than the nearest-code pass with the pair it
// writes (but where that pass drifts so on a loud block), and no code takes
// the step past 32767, so a decoder that keeps the step in 16 bits and one
// that keeps it wider read the same samples. Allocates 38 (mono) or 75 (stereo) bytes per frame of
// a block for the call; returns 0 with nothing written when that memory cannot be had.
uint32_t adpcmEncode4BitBest(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                             const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                             uint32_t dwSrcLen);

// The offline encoder (a CONVERTPROC, called as adpcmEncode4Bit, the same
// blocks and sizes): the searching encoder's method with far more paths,
// codes and first steps, and the two best pairs always searched (see
// adpcm_max.cpp). For sound encoded once and played many times; many times
// slower than adpcmEncode4BitBest. Never worse than the nearest-code pass
// with the pair it writes, and no code takes the step past 32767. Returns 0
// with nothing written when its work memory cannot be had.
uint32_t adpcmEncode4BitMax(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                            const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                            uint32_t dwSrcLen);

// Decoder (a CONVERTPROC): ADPCM blocks to interleaved PCM, 8-bit when
// lpwfPCM->wBitsPerSample is 8 and 16-bit otherwise. Returns the bytes
// written (whole frames only), or 0 when a block names a pair the format does
// not hold.
//
// The destination is taken to hold adpcmDecodedFrames(lpwfADPCM, dwSrcLen)
// frames; output beyond that is cut, so a format whose unit holds more than
// one block, or whose wSamplesPerBlock is below 2, can never write past a
// buffer sized that way.
uint32_t adpcmDecode4Bit(const waveformat_extended_tag *lpwfADPCM, const uint8_t *hpSrc,
                         const waveformat_extended_tag *lpwfPCM, uint8_t *hpDst, uint32_t dwSrcLen);

// The decoder for several units at once: dwSrcLen bytes of source taken as
// units of lpwfADPCM->nBlockAlign bytes (the last one what remains), unit i
// decoded into hpDst + i * cbDstStride with its byte count in pdwOut[i],
// exactly as adpcmDecode4Bit decodes that unit alone (0 for a block that
// names a pair the format does not hold). cbDstStride must hold
// adpcmDecodedFrames(lpwfADPCM, nBlockAlign) frames of lpwfPCM. Blocks are
// decoded side by side in the vector registers, so a call of many blocks
// goes faster than as many calls of one.
void adpcmDecodeBlocks(const waveformat_extended_tag *lpwfADPCM, const uint8_t *hpSrc,
                       const waveformat_extended_tag *lpwfPCM, uint8_t *hpDst, uint32_t dwSrcLen,
                       uint32_t cbDstStride, uint32_t *pdwOut);
