#include "waveio/waveio.h"

#include "codec/g711.h"

#include "platform/debugout.h"
#include "platform/le.h"
#include "platform/memory.h"
#include "platform/mmio.h"
#include "platform/msgbox.h"
#include "platform/reason.h"
#include "riff/riffwalk.h"
#include "waveio/wavenorm.h"
#include "waveio/wavesup.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr FOURCC kWAVE = mmioFOURCC('W', 'A', 'V', 'E');
constexpr FOURCC kFmt = mmioFOURCC('f', 'm', 't', ' ');
constexpr FOURCC kData = mmioFOURCC('d', 'a', 't', 'a');
constexpr FOURCC kFact = mmioFOURCC('f', 'a', 'c', 't');
constexpr FOURCC kINFO = mmioFOURCC('I', 'N', 'F', 'O');
constexpr FOURCC kDISP = mmioFOURCC('D', 'I', 'S', 'P');

constexpr uint32_t kNoFact = 0xFFFFFFFF;

// What the walk collects before and besides the block.
struct Walk {
    tWAVEIOCB *lpwio = nullptr;
    uint32_t dwDataOffset = 0;
    uint32_t dwDataBytes = 0;
    uint32_t dwDataSamples = kNoFact;
    tDISP *pDisp = nullptr;
    tINFOCHUNK *pInfo = nullptr;

    // Releases whatever the walk obtained; the block goes through the close.
    int32_t fail(int32_t result) {
        if (lpwio) {
            lpwio->pInfo = pInfo;
            lpwio->pDisp = pDisp;
            wioFileClose(&lpwio, 0);
            lpwio = nullptr;
        } else {
            if (pInfo) riffFreeINFO(&pInfo);
            if (pDisp) riffFreeDISP(&pDisp);
        }
        pInfo = nullptr;
        pDisp = nullptr;
        return result;
    }
};

// Records why the parse failed, unless a lower layer said already (a
// failed read says what the system said).
int32_t because(int32_t result, const char *pszWhy) {
    if (!reasonText()[0]) reasonSet(pszWhy);
    return result;
}

int32_t shortFormat(uint32_t cksize) {
    const std::string why = "a short 'fmt ' chunk: it claims " + std::to_string(cksize) +
                            " bytes and the file ends before them";
    return because(WIOERR_FILEERROR, why.c_str());
}

// Why the walk of the form failed: the file's first bytes, or else a chunk
// that runs past the form's end (the walk's one other refusal).
int32_t walkFailure(HMMIO h) {
    uint8_t head[40];
    int32_t n = -1;
    if (mmioSeek(h, 0, MMIO_SEEK_SET) == 0) n = mmioRead(h, head, sizeof head);
    // A stream cannot be read from its start again: its cause stays unsaid.
    if (n < 0) return WIOERR_FILEERROR;
    const char *why = waveHeaderProblem(head, size_t(n));
    return because(WIOERR_FILEERROR,
                   why ? why
                       : "a chunk runs past the end of the RIFF form (its RIFF size is smaller "
                         "than the chunks it holds; the wave file handles, the options calls "
                         "and the command line read such a file)");
}

constexpr const char kNoFormat[] =
    "nothing in the file says its format; if it is known, sox can write the data a header "
    "(sox -t raw -r RATE -e signed -b 16 -c 1 IN OUT.wav)";

// Reads the first "fmt " chunk into a new block.
int32_t readFormat(HMMIO h, const MMCKINFO &ck, Walk &w) {
    // A chunk that claims more than the file holds cannot be read in full:
    // refuse it before asking the heap for its size.
    if (!mmioHolds(h, ck.cksize)) return shortFormat(ck.cksize);

    // The record goes as far as its header and cbSize say, 64 KiB at most;
    // bytes of the chunk beyond that belong to no format and are not read,
    // so that a chunk claiming gigabytes costs no more than a true one.
    waveformat_extended_tag head{};
    const uint32_t cbHead = std::min<uint32_t>(ck.cksize, sizeof head);
    if (mmioRead(h, &head, int32_t(cbHead)) != int32_t(cbHead)) return shortFormat(ck.cksize);
    const uint32_t cbRecord =
        cbHead < sizeof head
            ? cbHead
            : uint32_t(std::min<uint64_t>(ck.cksize, sizeof head + uint64_t(head.cbSize)));

    const size_t dwSize =
        WIO_FIXED_SIZE + std::max<size_t>(sizeof(waveformat_extended_tag), cbRecord);
    auto *lpwio =
        static_cast<tWAVEIOCB *>(GlobalAllocPtr(std::max(dwSize, sizeof(tWAVEIOCB)), true));
    if (!lpwio) return WIOERR_NOMEM;
    lpwio->dwSize = uint32_t(dwSize);
    w.lpwio = lpwio;
    auto *dst = reinterpret_cast<uint8_t *>(lpwio) + WIO_FIXED_SIZE;
    std::memcpy(dst, &head, cbHead);
    const int32_t cbRest = int32_t(cbRecord - cbHead);
    if (cbRest && mmioRead(h, dst + cbHead, cbRest) != cbRest) return shortFormat(ck.cksize);
    return WIOERR_NOERROR;
}

// What the INFO list functions report, as this layer numbers it.
int32_t fromInfoResult(int32_t r) {
    switch (r) {
    case RIFFERR_NONE:
        return WIOERR_NOERROR;
    case RIFFERR_NOMEM:
        return WIOERR_NOMEM;
    case RIFFERR_USERCANCEL:
        return WIOERR_USERCANCEL;
    case RIFFERR_BADPARAM:
        return WIOERR_BADPARAM;
    default:
        return WIOERR_BADINFO;
    }
}

} // namespace

bool wioFormatIsPlain(const tWAVEIOCB *lpwio) {
    // G.711 stores one byte a sample: its frames follow from its size too.
    auto plain = [](uint16_t tag) {
        return tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT || tag == WAVE_FORMAT_ALAW ||
               tag == WAVE_FORMAT_MULAW;
    };
    if (plain(lpwio->wfx.wFormatTag)) return true;
    const uint16_t sub = waveSubFormat(&lpwio->wfx, wioFormatRecordSize(lpwio));
    return sub && plain(sub);
}

int32_t wioFileOpen(tWAVEIOCB **lplpwio, const char *lpszFilePath, uint32_t dwOpenFlags) {
    return wioFileOpenWalk(lplpwio, lpszFilePath, dwOpenFlags, nullptr, nullptr);
}

int32_t wioFileOpenWalk(tWAVEIOCB **lplpwio, const char *lpszFilePath, uint32_t dwOpenFlags,
                        WioChunkProc pfn, void *pUser) {
    if (!lplpwio) return WIOERR_BADPARAM;
    *lplpwio = nullptr;
    if (!lpszFilePath) return WIOERR_FILEERROR;
    MmioHandle file(mmioOpen(lpszFilePath, nullptr, MMIO_READ | MMIO_ALLOCBUF));
    if (!file.h) return WIOERR_FILEERROR;
    return wioReadHeader(lplpwio, file.h, dwOpenFlags, pfn, pUser);
}

int32_t wioReadHeader(tWAVEIOCB **lplpwio, HMMIO h, uint32_t dwOpenFlags, WioChunkProc pfn,
                      void *pUser) {
    if (!lplpwio) return WIOERR_BADPARAM;
    *lplpwio = nullptr;
    if (!h) return WIOERR_FILEERROR;
    Walk w;
    if (int32_t r = riffInitINFO(&w.pInfo)) return w.fail(fromInfoResult(r));
    w.pInfo->fKeepUnknown = (dwOpenFlags & WIO_KEEPUNKNOWNINFO) != 0;

    int32_t result = WIOERR_NOERROR;
    auto chunk = [&](HMMIO, const MMCKINFO &ck) {
        if (pfn) {
            const tWIOCHUNK told{ck.ckid, ck.ckid == FOURCC_LIST ? ck.fccType : 0,
                                 ck.dwDataOffset - 8, ck.cksize};
            pfn(pUser, &told);
        }
        switch (ck.ckid) {
        case kFmt:
            if (!w.lpwio) result = readFormat(h, ck, w);
            break;
        case kData:
            if (w.dwDataBytes == 0) {
                w.dwDataBytes = ck.cksize;
                w.dwDataOffset = ck.dwDataOffset;
            }
            if (dwOpenFlags & WIO_STOPATDATA) return false;
            break;
        case kFact:
            // A "fact" chunk too short for its count holds none; reading on
            // would take the next chunk's header for it.
            if (w.dwDataSamples == kNoFact && ck.cksize >= 4) {
                uint8_t le[4];
                if (mmioRead(h, le, 4) == 4) w.dwDataSamples = le32(le);
            }
            break;
        case FOURCC_LIST:
            if (ck.fccType == kINFO) result = fromInfoResult(riffReadINFO(h, &ck, w.pInfo));
            break;
        case kDISP:
            riffReadDISP(h, &ck, &w.pDisp);
            break;
        default:
            break;
        }
        return result == WIOERR_NOERROR;
    };
    if (riffWalkForm(h, kWAVE, chunk) != RIFFERR_NONE) return w.fail(walkFailure(h));
    if (result) return w.fail(result);

    if (!w.lpwio) return w.fail(because(WIOERR_ERROR, kNoFormat));

    tWAVEIOCB *lpwio = w.lpwio;
    const bool fNoFact = w.dwDataSamples == kNoFact;
    if (fNoFact) {
        if (lpwio->wfx.wFormatTag == WAVE_FORMAT_PCM) {
            w.dwDataSamples = wsupBytesToSamples(&lpwio->wfx, w.dwDataBytes);
        } else if ((dwOpenFlags & WIO_OPEN_PLAIN_NOFACT) && wioFormatIsPlain(lpwio)) {
            const uint32_t frame = lpwio->wfx.nBlockAlign;
            w.dwDataSamples = frame ? w.dwDataBytes / frame : 0;
        } else {
            const int32_t answer = MessageBox(
                0,
                "This wave file does not have a 'fact' chunk and requires one! This "
                "is completely invalid and MUST be fixed! Attempt to load it anyway?",
                // The newer callers show the caption to a person.
                (dwOpenFlags & WIO_OPEN_PLAIN_NOFACT) ? "Missing 'fact' chunk" : "wioFileOpen",
                MB_YESNO | MB_ICONEXCLAMATION | MB_TASKMODAL);
            if (answer == IDNO) return w.fail(WIOERR_BADFILE);
            w.dwDataSamples = 0;
        }
    }

    lpwio->dwFlags = 0;
    lpwio->fNoFact = fNoFact;
    lpwio->dwDataOffset = w.dwDataOffset;
    lpwio->dwDataBytes = w.dwDataBytes;
    lpwio->dwDataSamples = w.dwDataSamples;
    lpwio->pDisp = w.pDisp;
    lpwio->pInfo = w.pInfo;
    *lplpwio = lpwio;
    return WIOERR_NOERROR;
}

bool wioFormatRecordComplete(const tWAVEIOCB *lpwio) {
    if (!lpwio || lpwio->dwSize < WIO_FIXED_SIZE) return false;
    const size_t have = lpwio->dwSize - WIO_FIXED_SIZE;
    const size_t extra = lpwio->wfx.wFormatTag == WAVE_FORMAT_PCM ? 0 : lpwio->wfx.cbSize;
    return have >= sizeof(waveformat_extended_tag) + extra;
}

int32_t wioFileClose(tWAVEIOCB **lplpwio, uint32_t) {
    if (!lplpwio || !*lplpwio) return WIOERR_BADPARAM;
    tWAVEIOCB *lpwio = *lplpwio;
    // A close has always traced the release of the block's playback
    // buffers, whether it had any or not, and hosts that read the trace see
    // that line once per close still. The buffers are the playback record's
    // now, released with it and before the file it refers to.
    dprintf("FreeWaveHeaders!\n");
    if (lpwio->pInfo) riffFreeINFO(&lpwio->pInfo);
    if (lpwio->pDisp) riffFreeDISP(&lpwio->pDisp);
    GlobalFreePtr(lpwio);
    return WIOERR_NOERROR;
}
