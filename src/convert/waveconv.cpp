// A conversion job set up from what it is given: the source's format
// checked (with a reason and a remedy for each refusal of the wider inputs),
// the destination's format header built, the sizes of a step chosen; then
// the job is run.
#include "convert/jobsteps.h"

#include "codec/adpcm.h"
#include "codec/pcm.h"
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

// Encodes a PCM or float source of any of the shapes above, in blocks of
// wFramesPerBlock frames (0: the default block for the rate).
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
    if (kind == WAVE_FORMAT_IMA_ADPCM)
        return refuse(lpResult, kTextNotPcm,
                      "IMA ADPCM is a different ADPCM; only PCM is encoded (decode it to PCM "
                      "first, e.g. sox in.wav -e signed -b 16 out.wav)");
    if (kind != WAVE_FORMAT_PCM && kind != WAVE_FORMAT_IEEE_FLOAT) {
        char name[64];
        wsupGetFormatNameOf(src, wioFormatRecordSize(lpwio), name, sizeof name);
        if (name[0] == '<') std::snprintf(name, sizeof name, "an unknown format");
        return refuse(lpResult, kTextNotPcm,
                      "%s (format tag 0x%04X) is not PCM; only PCM and float are encoded "
                      "(convert it first, e.g. sox in.wav -e signed -b 16 out.wav)",
                      name, unsigned(src->wFormatTag));
    }
    const uint32_t nChannels = src->nChannels;
    const uint32_t nRate = src->nSamplesPerSec;
    const uint32_t nBits = src->wBitsPerSample;
    if (nChannels == 0) return refuse(lpResult, kTextBadPcm, "the format header gives 0 channels");
    if (nChannels > 2)
        return refuse(lpResult, kTextBadPcm,
                      "%u channels; ADPCM holds 1 or 2 (mix down first, e.g. sox in.wav -c 2 "
                      "out.wav)",
                      nChannels);
    if (nRate == 0 || nRate > ADPCM_MAX_RATE)
        return refuse(lpResult, kTextBadPcm,
                      "%u Hz; ADPCM is written at 1 to %u Hz (resample first, e.g. sox in.wav "
                      "-r 48000 out.wav)",
                      nRate, ADPCM_MAX_RATE);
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

    adpcmwaveformat_tag header{};
    if (!adpcmBuildEncodeHeader(nChannels, nRate, wFramesPerBlock, &header)) {
        // Only a block of the caller's choosing can fail to fit: the default
        // block fits every rate taken above.
        const uint32_t most =
            std::min<uint32_t>(UINT16_MAX, adpcmBlockFrames(UINT16_MAX, nChannels));
        char text[128];
        std::snprintf(text, sizeof text,
                      "%u frames per block: a block holds 2 to %u frames for %u channel%s",
                      unsigned(wFramesPerBlock), unsigned(most), unsigned(nChannels),
                      nChannels == 1 ? "" : "s");
        reasonSet(text);
        *lpResult = {WCERR_BADOPTION, "The frames per block do not fit this source!", {}, {}};
        return false;
    }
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
    if (lpIn->fWideInput && lpwio->wfx.wFormatTag != WAVE_FORMAT_ADPCM)
        return encodeWide(lpIn, lpIn->opt.wFramesPerBlock, lpResult);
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
