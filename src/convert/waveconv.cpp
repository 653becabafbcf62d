// A conversion job set up from what it is given: the source's format
// checked (with a reason and a remedy for each refusal of the wider inputs),
// the destination's format header built, the sizes of a step chosen; then
// the job is run.
#include "convert/jobsteps.h"

#include "codec/adpcm.h"
#include "codec/g711.h"
#include "codec/pcm.h"
#include "convert/decodedinput.h"
#include "platform/memory.h"
#include "platform/reason.h"
#include "waveio/wavesup.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

uint16_t samplesPerBlock(const waveformat_extended_tag *lpwfx) {
    return reinterpret_cast<const adpcmwaveformat_tag *>(lpwfx)->wSamplesPerBlock;
}

// A block must have room for its header, which alone holds two frames. A
// format whose blocks cannot would decode to nothing and the job would still
// report success, so it is refused as not valid.
bool blocksDecodable(const waveformat_extended_tag *lpwfx) {
    return adpcmBlockFrames(lpwfx->nBlockAlign, lpwfx->nChannels) && samplesPerBlock(lpwfx) >= 2;
}

// A job set up for lpIn's source and the destination format header.
void initJob(tWAVECONVCB &job, const tWAVECONVIN *lpIn, const waveformat_extended_tag *header,
             CONVERTPROC convert) {
    const tWAVEIOCB *lpwio = lpIn->lpSource->lpwio;
    job = tWAVECONVCB{};
    job.dwSrcSamples = lpwio->dwDataSamples;
    job.lpSource = lpIn->lpSource;
    job.lpwfxSrc = &lpwio->wfx;
    job.dwSrcBytes = lpwio->dwDataBytes;
    job.dwSrcDataOffset = lpwio->dwDataOffset;
    job.lpszFilePathDst = lpIn->lpszFilePathDst;
    job.sink = lpIn->sink;
    job.lpwfxDst = header;
    job.fpConvert = convert;
    // The decoder has a form that takes several blocks at once and decodes
    // them side by side; what it writes is what one block per call writes.
    job.fpConvertBlocks = convert == adpcmDecode4Bit ? adpcmDecodeBlocks : nullptr;
    job.pInfo = lpwio->pInfo;
    job.dwStopGen = lpIn->dwStopGen;
    job.pfnProgress = lpIn->pfnProgress;
    job.pProgressUser = lpIn->pProgressUser;
    job.opt = lpIn->opt;
    // Padding belongs to encoding, the cut to decoding; a file without a
    // frame count is not cut.
    if (header->wFormatTag == WAVE_FORMAT_PCM) job.opt.fFullLastBlock = false;
    if (header->wFormatTag != WAVE_FORMAT_PCM || lpwio->dwDataSamples == 0)
        job.opt.fCutAtFact = false;
    job.cbDstLimit = uint64_t(lpwio->dwDataSamples) * header->nBlockAlign;
}

// ---------------------------------------------------------------------------
// Wider input for encoding: any rate, the extensible header, 24/32-bit
// integer and float samples reduced to 16 bits. Every refusal says why and
// what to do about it.

constexpr const char kTextNotPcm[] =
    "This wave converter application does not know how to convert current format!";
constexpr const char kTextBadPcm[] = "This PCM wave file is not valid for conversion!";

bool refuse(tWAVECONVRESULT *lpResult, const char *text, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

bool refuse(tWAVECONVRESULT *lpResult, const char *text, const char *fmt, ...) {
    char reason[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(reason, sizeof reason, fmt, ap);
    va_end(ap);
    reasonSet(reason);
    *lpResult = {WCERR_BADSOURCE, text, {}, {}};
    return false;
}

// The block header for nChannels at nRate in blocks of wFramesPerBlock
// frames (0: the default block for the rate); false with the result set
// when a block of the caller's choosing does not fit.
bool encodeHeader(uint32_t nChannels, uint32_t nRate, uint32_t wFramesPerBlock,
                  adpcmwaveformat_tag *pHeader, tWAVECONVRESULT *lpResult) {
    if (adpcmBuildEncodeHeader(nChannels, nRate, wFramesPerBlock, pHeader)) return true;
    // Only a block of the caller's choosing can fail to fit: the default
    // block fits every rate taken.
    const uint32_t most = std::min<uint32_t>(UINT16_MAX, adpcmBlockFrames(UINT16_MAX, nChannels));
    char text[128];
    std::snprintf(
        text, sizeof text, "%u frames per block: a block holds 2 to %u frames for %u channel%s",
        unsigned(wFramesPerBlock), unsigned(most), unsigned(nChannels), nChannels == 1 ? "" : "s");
    reasonSet(text);
    *lpResult = {WCERR_BADOPTION, "The frames per block do not fit this source!", {}, {}};
    return false;
}

// The plain 16-bit PCM record of nChannels at nRate, as the encoder is
// handed samples reduced to 16 bits.
waveformat_extended_tag pcm16Record(uint32_t nChannels, uint32_t nRate) {
    waveformat_extended_tag enc{};
    enc.wFormatTag = WAVE_FORMAT_PCM;
    enc.nChannels = uint16_t(nChannels);
    enc.nSamplesPerSec = nRate;
    enc.wBitsPerSample = 16;
    enc.nBlockAlign = uint16_t(nChannels * 2);
    enc.nAvgBytesPerSec = nRate * enc.nBlockAlign;
    return enc;
}

// The speaker positions an extensible header names; 0 without one.
uint32_t channelMask(const tWAVEIOCB *lpwio) {
    const waveformat_extended_tag &wfx = lpwio->wfx;
    if (wfx.wFormatTag != WAVE_FORMAT_EXTENSIBLE || wfx.cbSize < 22 ||
        wioFormatRecordSize(lpwio) < WAVE_EXTENSIBLE_SIZE)
        return 0;
    const auto *p = reinterpret_cast<const uint8_t *>(&wfx) + 20;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Encodes a source whose samples the sample reader decodes (G.711, IMA
// ADPCM, block ADPCM) or whose channels are mixed to nOut: the reader's
// frames, mixed and reduced to 16 bits, go through the same job as a 16-bit
// PCM source of nOut channels, so its bytes are the ones such a source
// gives. The chunks, the INFO list and the destination's rules are the
// source's job's.
bool encodeDecoded(const tWAVECONVIN *lpIn, uint32_t nOut, const char *textBad,
                   tWAVECONVRESULT *lpResult) {
    const tWAVEIOCB *lpwio = lpIn->lpSource->lpwio;
    const uint32_t nIn = lpwio->wfx.nChannels;
    const uint32_t nRate = lpwio->wfx.nSamplesPerSec;
    ChannelMix mix;
    if (!channelMixFor(nIn, nOut, channelMask(lpwio), &mix))
        return refuse(lpResult, kTextBadPcm,
                      "%u channels; mixing down takes 3 to 8 (mix down first, e.g. sox in.wav -c "
                      "2 out.wav)",
                      unsigned(nIn));
    adpcmwaveformat_tag header{};
    if (!encodeHeader(nOut, nRate, lpIn->opt.wFramesPerBlock, &header, lpResult)) return false;

    // The reader is handed the parsed file without taking it: the job ends
    // before its caller lets the file go.
    WaveFileRef file(WaveFileRef(), const_cast<WaveFile *>(lpIn->lpSource));
    std::unique_ptr<SampleReader> reader;
    switch (SampleReader::create(file, &reader)) {
    case SREAD_OK:
        break;
    case SREAD_NOMEM:
        *lpResult = {
            WCERR_DESTCORRUPT, "Conversion aborted -- destination file is corrupt!", {}, {}};
        return false;
    default:
        *lpResult = {WCERR_BADSOURCE, textBad, {}, {}};
        return false;
    }
    const uint64_t frames = reader->frames();
    const uint64_t cbSamples = frames * 2 * nOut;
    const uint64_t dataOffset = lpwio->dwDataOffset;
    if (frames > UINT32_MAX || dataOffset + cbSamples > UINT32_MAX)
        return refuse(lpResult, kTextBadPcm,
                      "%llu frames decode to %llu bytes of 16-bit samples; a conversion reads "
                      "4 GiB of them at most (split the file first, e.g. sox in.wav out.wav "
                      "trim 0 3600 : newfile : restart)",
                      static_cast<unsigned long long>(frames),
                      static_cast<unsigned long long>(cbSamples));
    const uint32_t claimed = lpwio->dwDataBytes;
    const uint64_t held = reader->dataBytes();
    std::shared_ptr<DecodedInput> input;
    try {
        input = std::make_shared<DecodedInput>(std::move(reader), mix, dataOffset);
    } catch (const std::bad_alloc &) {
        reasonSet(kReasonNoMemory);
        *lpResult = {
            WCERR_DESTCORRUPT, "Conversion aborted -- destination file is corrupt!", {}, {}};
        return false;
    }
    const waveformat_extended_tag enc = pcm16Record(nOut, nRate);
    tWAVECONVCB job;
    initJob(job, lpIn, &header.wfx, adpcmEncoderFor(lpIn->opt.iQuality));
    job.lpwfxSrc = &enc;
    job.lpwfxEnc = &enc;
    job.dwSrcSamples = uint32_t(frames);
    job.dwSrcBytes = uint32_t(cbSamples);
    job.dataSource = input;
    job.dwDataSourceBytes = uint32_t(std::min<uint64_t>(held, UINT32_MAX));
    job.dwSrcReadSize = uint32_t(header.wSamplesPerBlock) * enc.nBlockAlign;
    job.dwDstBufSize = header.wfx.nBlockAlign;
    const bool ok = DoConvert(&job, lpResult);
    if (ok) {
        // What the source held, in its own bytes, and the blocks that could
        // not be decoded (written as silence of their frames).
        lpResult->tShort = held < claimed ? tSHORTSOURCE{claimed, uint32_t(held)} : tSHORTSOURCE{};
        lpResult->tDamage = input->reader().damage();
    }
    return ok;
}

// Encodes a PCM, float, G.711, IMA ADPCM or block ADPCM source of any of the
// shapes above, in blocks of wFramesPerBlock frames (0: the default block
// for the rate).
bool encodeWide(const tWAVECONVIN *lpIn, uint32_t wFramesPerBlock, tWAVECONVRESULT *lpResult) {
    const tWAVEIOCB *lpwio = lpIn->lpSource->lpwio;
    const waveformat_extended_tag *src = &lpwio->wfx;
    uint16_t kind = src->wFormatTag;
    const char *ext = "";
    if (kind == WAVE_FORMAT_EXTENSIBLE) {
        if (src->cbSize < 22 || wioFormatRecordSize(lpwio) < WAVE_EXTENSIBLE_SIZE)
            return refuse(lpResult, kTextNotPcm,
                          "the extensible format header is cut short (%zu bytes of 40)",
                          wioFormatRecordSize(lpwio));
        kind = waveSubFormat(src, wioFormatRecordSize(lpwio));
        ext = " (extensible)";
    }
    // Samples the encoder cannot take as stored are decoded first.
    const bool fDecoded =
        kind == WAVE_FORMAT_ALAW || kind == WAVE_FORMAT_MULAW ||
        (kind == src->wFormatTag && (kind == WAVE_FORMAT_IMA_ADPCM || kind == WAVE_FORMAT_ADPCM));
    if (!fDecoded && kind != WAVE_FORMAT_PCM && kind != WAVE_FORMAT_IEEE_FLOAT) {
        char name[64];
        wsupGetFormatNameOf(src, wioFormatRecordSize(lpwio), name, sizeof name);
        if (name[0] == '<') std::snprintf(name, sizeof name, "an unknown format");
        return refuse(lpResult, kTextNotPcm,
                      "%s (format tag 0x%04X) is not PCM; PCM, float, G.711 (A-law, mu-law), "
                      "IMA ADPCM and ADPCM are encoded (convert it first, e.g. sox in.wav -e "
                      "signed -b 16 out.wav)",
                      name, unsigned(src->wFormatTag));
    }
    const uint32_t nChannels = src->nChannels;
    const uint32_t nRate = src->nSamplesPerSec;
    const uint32_t nBits = src->wBitsPerSample;
    const uint32_t nOut = lpIn->opt.nChannels ? lpIn->opt.nChannels : nChannels;
    if (nChannels == 0) return refuse(lpResult, kTextBadPcm, "the format header gives 0 channels");
    if (nOut > 2)
        return refuse(lpResult, kTextBadPcm,
                      "%u channels; ADPCM holds 1 or 2 (--channels 2 or 1 mixes them down)",
                      nChannels);
    if (nRate == 0 || nRate > ADPCM_MAX_RATE)
        return refuse(lpResult, kTextBadPcm,
                      "%u Hz; ADPCM is written at 1 to %u Hz (resample first, e.g. sox in.wav "
                      "-r 48000 out.wav)",
                      nRate, ADPCM_MAX_RATE);
    if (fDecoded)
        return encodeDecoded(lpIn, nOut,
                             kind == WAVE_FORMAT_ADPCM
                                 ? "This ADPCM wave file is not valid for conversion!"
                                 : kTextBadPcm,
                             lpResult);
    PcmWide reduce = PcmWide::None;
    if (kind == WAVE_FORMAT_PCM && (nBits == 8 || nBits == 16)) {
        reduce = PcmWide::None;
    } else if (kind == WAVE_FORMAT_PCM && (nBits == 24 || nBits == 32)) {
        reduce = nBits == 24 ? PcmWide::Int24 : PcmWide::Int32;
    } else if (kind == WAVE_FORMAT_IEEE_FLOAT && (nBits == 32 || nBits == 64)) {
        reduce = nBits == 32 ? PcmWide::Float32 : PcmWide::Float64;
    } else {
        return refuse(lpResult, kTextBadPcm,
                      kind == WAVE_FORMAT_PCM
                          ? "%u-bit PCM%s; 8, 16, 24 or 32 bits are read (convert first, e.g. "
                            "sox in.wav -b 16 out.wav)"
                          : "%u-bit float%s; 32 or 64 bits are read (convert first, e.g. sox "
                            "in.wav -b 16 out.wav)",
                      nBits, ext);
    }
    // The samples are read frame by frame: a header whose frame size says
    // otherwise does not describe its data.
    const uint32_t frame = nChannels * (nBits / 8);
    if (src->nBlockAlign != frame)
        return refuse(lpResult, kTextBadPcm,
                      "the format header's frame size (%u bytes) is not %u channel(s) of %u "
                      "bits; the header is broken",
                      unsigned(src->nBlockAlign), nChannels, nBits);
    // Other channels than the source's are mixed from its decoded samples.
    if (nOut != nChannels) return encodeDecoded(lpIn, nOut, kTextBadPcm, lpResult);

    adpcmwaveformat_tag header{};
    if (!encodeHeader(nChannels, nRate, wFramesPerBlock, &header, lpResult)) return false;
    // What the encoder is handed: plain PCM of the source's shape, 16 bits
    // when reduced.
    waveformat_extended_tag enc{};
    enc.wFormatTag = WAVE_FORMAT_PCM;
    enc.nChannels = uint16_t(nChannels);
    enc.nSamplesPerSec = nRate;
    enc.wBitsPerSample = uint16_t(reduce == PcmWide::None ? nBits : 16);
    enc.nBlockAlign = uint16_t(nChannels * enc.wBitsPerSample / 8);
    enc.nAvgBytesPerSec = nRate * enc.nBlockAlign;

    tWAVECONVCB job;
    initJob(job, lpIn, &header.wfx, adpcmEncoderFor(lpIn->opt.iQuality));
    job.eReduce = reduce;
    job.lpwfxEnc = &enc;
    // A float or extensible file without "fact" says its frames by its size.
    if (lpwio->fNoFact && src->wFormatTag != WAVE_FORMAT_PCM)
        job.dwSrcSamples = lpwio->dwDataBytes / frame;
    job.dwSrcReadSize = uint32_t(header.wSamplesPerBlock) * frame;
    job.dwDstBufSize = header.wfx.nBlockAlign;
    return DoConvert(&job, lpResult);
}

} // namespace

bool WaveConvFile(const tWAVECONVIN *lpIn, tWAVECONVRESULT *lpResult) {
    const tWAVEIOCB *lpwio = lpIn->lpSource->lpwio;
    // The wider inputs are an encoding's: a block ADPCM source among them is
    // decoded and encoded again.
    if (lpIn->fWideInput) return encodeWide(lpIn, lpIn->opt.wFramesPerBlock, lpResult);
    const waveformat_extended_tag *src = &lpwio->wfx;
    const char *text = nullptr;
    size_t cbHeader = 0;
    CONVERTPROC convert = nullptr;
    switch (src->wFormatTag) {
    case WAVE_FORMAT_PCM:
        if (!pcmIsValidFormat(src)) {
            text = "This PCM wave file is not valid for conversion!";
        } else {
            cbHeader = sizeof(adpcmwaveformat_tag);
            convert = adpcmEncoderFor(lpIn->opt.iQuality);
        }
        break;
    case WAVE_FORMAT_ADPCM:
        // The record is read as far as its cbSize says: a "fmt " chunk that
        // stops short of that holds no coefficient table to check.
        if (!wioFormatRecordComplete(lpwio) || !adpcmIsValidFormat(src) || !blocksDecodable(src)) {
            text = "This ADPCM wave file is not valid for conversion!";
        } else if (src->nSamplesPerSec == 0 || src->nSamplesPerSec > ADPCM_MAX_RATE) {
            // A rate that encoding refuses would give a PCM file that other
            // readers refuse in turn.
            text = "This ADPCM wave file is not valid for conversion!";
            char reason[128];
            std::snprintf(reason, sizeof reason,
                          "%u Hz; ADPCM is read at 1 to %u Hz, as it is written",
                          unsigned(src->nSamplesPerSec), unsigned(ADPCM_MAX_RATE));
            reasonSet(reason);
        } else {
            cbHeader = sizeof(waveformat_extended_tag);
            convert = adpcmDecode4Bit;
        }
        break;
    default:
        text = "This wave converter application does not know how to convert current format!";
        break;
    }
    if (text) {
        *lpResult = {WCERR_BADSOURCE, text, {}, {}};
        return false;
    }

    auto *header = static_cast<waveformat_extended_tag *>(GlobalAllocPtr(cbHeader, true));
    if (!header) {
        *lpResult = {
            WCERR_NOHEADERMEM, "Could not allocate destination conversion header!", {}, {}};
        return false;
    }
    bool result = false;
    if (!adpcmBuildFormatHeader(src, header, lpIn->iDecodeBits)) {
        *lpResult = {
            WCERR_BADHEADER, "There is something invalid/corrupt in the source header!", {}, {}};
    } else {
        tWAVECONVCB job;
        initJob(job, lpIn, header, convert);
        if (header->wFormatTag == WAVE_FORMAT_PCM) {
            // Room for all the decoder writes for one read.
            const auto *adpcm = reinterpret_cast<const adpcmwaveformat_tag *>(src);
            job.dwSrcReadSize = src->nBlockAlign;
            job.dwDstBufSize =
                uint32_t(adpcmDecodedFrames(adpcm, job.dwSrcReadSize)) * header->nBlockAlign;
        } else {
            // One read must never hold more frames than one block, so the
            // unit comes from the frame size itself, not from a block
            // alignment field that nothing has checked.
            const uint32_t frame = uint32_t(src->nChannels) * (src->wBitsPerSample / 8u);
            job.dwSrcReadSize = uint32_t(samplesPerBlock(header)) * frame;
            job.dwDstBufSize = header->nBlockAlign;
        }
        result = DoConvert(&job, lpResult);
    }
    GlobalFreePtr(header);
    return result;
}
