// Writing a PCM WAVE file for a host that makes its own sound: the library's
// chunk writers, and the destination handled as a conversion's is.
#include "morvante.h"

#include "platform/files.h"
#include "platform/memory.h"
#include "platform/mmio.h"
#include "platform/reason.h"
#include "platform/waveformat.h"
#include "riff/riffsup.h"
#include "riff/riffwrite.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr const char kReasonExists[] = "the destination exists and replacing it was not allowed";

// Frames handed to the fill callback at a time.
constexpr uint32_t kPieceFrames = 4096;

struct InfoList {
    tINFOCHUNK *p = nullptr;
    ~InfoList() {
        if (p) riffFreeINFO(&p);
    }
};

// The items as an INFO list in memory; false for an id the table lacks.
bool buildInfo(const MorvantePcmWrite &w, InfoList &list, bool *pfNoMem) {
    *pfNoMem = false;
    if (riffInitINFO(&list.p) != RIFFERR_NONE) {
        *pfNoMem = true;
        return false;
    }
    for (uint32_t i = 0; i < w.nItems; ++i) {
        const MorvanteInfoText &item = w.pItems[i];
        if (!item.pszId || std::strlen(item.pszId) != 4) return false;
        const FOURCC fcc = mmioStringToFOURCC(item.pszId, 0);
        tINFODATA *entry = riffFindPIINFO(list.p, fcc);
        if (riffFindaINFO(fcc) == 0xFFFF || !entry) return false;
        if (!item.pszText || !*item.pszText) continue;
        const size_t n = std::strlen(item.pszText);
        auto *text = static_cast<char *>(GlobalAllocPtr(n + 1, false));
        if (!text) {
            *pfNoMem = true;
            return false;
        }
        std::memcpy(text, item.pszText, n + 1);
        riffModifyINFO(list.p, entry, 0, 0, text);
    }
    return true;
}

// Writes the whole file into h; MORVANTE_ERR_NONE, _STOPPED or _DESTCORRUPT.
int32_t writeFile(HMMIO h, const MorvantePcmWrite &w, const tINFOCHUNK *info) {
    waveformat_extended_tag wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = w.nChannels;
    wfx.nSamplesPerSec = w.nSamplesPerSec;
    wfx.nBlockAlign = uint16_t(w.nChannels * w.wBitsPerSample / 8);
    wfx.nAvgBytesPerSec = w.nSamplesPerSec * wfx.nBlockAlign;
    wfx.wBitsPerSample = w.wBitsPerSample;

    _MMCKINFO riff{}, fmt{}, dat{};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    fmt.ckid = mmioFOURCC('f', 'm', 't', ' ');
    dat.ckid = mmioFOURCC('d', 'a', 't', 'a');
    bool ok = mmioCreateChunk(h, &riff, MMIO_CREATERIFF) == 0 && riffWriteINFO(h, info) == 0 &&
              mmioCreateChunk(h, &fmt, 0) == 0 &&
              mmioWrite(h, &wfx, int32_t(sizeof(pcmwaveformat_tag))) ==
                  int32_t(sizeof(pcmwaveformat_tag)) &&
              mmioAscend(h, &fmt, 0) == 0 && mmioCreateChunk(h, &dat, 0) == 0;
    if (!ok) return MORVANTE_ERR_DESTCORRUPT;

    const uint64_t data = uint64_t(w.dwFrames) * wfx.nBlockAlign;
    const int64_t at = mmioSeek(h, 0, MMIO_SEEK_CUR);
    if (at < 8 || uint64_t(at) - 8 + data + (data & 1) > UINT32_MAX) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "the data (%" PRIu64 " bytes) would not fit in a WAVE file (4 GiB at most)",
                      data);
        reasonSet(text);
        return MORVANTE_ERR_DESTCORRUPT;
    }
    std::vector<uint8_t> piece;
    for (uint32_t first = 0; first < w.dwFrames; first += kPieceFrames) {
        const uint32_t n = std::min(kPieceFrames, w.dwFrames - first);
        piece.assign(size_t(n) * wfx.nBlockAlign, 0);
        if (w.pfnFill(w.pUser, first, n, piece.data()) != 0) return MORVANTE_ERR_STOPPED;
        if (mmioWrite(h, piece.data(), int32_t(piece.size())) != int32_t(piece.size()))
            return MORVANTE_ERR_DESTCORRUPT;
    }
    ok = mmioAscend(h, &dat, 0) == 0 && mmioAscend(h, &riff, 0) == 0;
    return ok ? MORVANTE_ERR_NONE : MORVANTE_ERR_DESTCORRUPT;
}

int32_t writePcmFile(const char *pszPath, const MorvantePcmWrite *pWrite) {
    // A record of the version before fNoReplace is read as far as it goes.
    constexpr size_t kOldest = offsetof(MorvantePcmWrite, fNoReplace);
    if (!pszPath || !pWrite || pWrite->cbStruct < kOldest) return MORVANTE_ERR_BADPARAM;
    MorvantePcmWrite w{};
    std::memcpy(&w, pWrite, std::min<size_t>(pWrite->cbStruct, sizeof w));
    if ((w.nChannels != 1 && w.nChannels != 2) ||
        (w.wBitsPerSample != 8 && w.wBitsPerSample != 16) || w.nSamplesPerSec == 0 ||
        (w.dwFrames != 0 && !w.pfnFill) || (w.nItems != 0 && !w.pItems) ||
        uint64_t(w.nSamplesPerSec) * w.nChannels * w.wBitsPerSample / 8 > UINT32_MAX)
        return MORVANTE_ERR_BADPARAM;
    InfoList info;
    bool noMem = false;
    if (!buildInfo(w, info, &noMem))
        return noMem ? MORVANTE_ERR_DESTCORRUPT : MORVANTE_ERR_BADPARAM;

    struct stat st;
    if (w.fNoReplace && ::lstat(pszPath, &st) == 0) {
        reasonSet(kReasonExists);
        return MORVANTE_ERR_DESTEXISTS;
    }
    FileDest dest{};
    if (!fileDestPrepare(pszPath, &dest)) return MORVANTE_ERR_DESTCORRUPT;
    dest.fNoReplace = w.fNoReplace != 0;
    int32_t r;
    try {
        MmioHandle h(mmioOpenDescriptor(dest.tempFd, MMIO_WRITE | MMIO_ALLOCBUF));
        r = h.h ? writeFile(h.h, w, info.p) : MORVANTE_ERR_DESTCORRUPT;
        if (h.h && mmioClose(h.release(), 0) != 0 && r == MORVANTE_ERR_NONE)
            r = MORVANTE_ERR_DESTCORRUPT;
    } catch (...) {
        // Out of memory half way: the temporary file goes all the same.
        r = MORVANTE_ERR_DESTCORRUPT;
    }
    if (r != MORVANTE_ERR_NONE) {
        fileDestAbandon(&dest);
        return r;
    }
    const int err = fileDestCommit(&dest);
    if (err == EEXIST && w.fNoReplace) {
        reasonSet(kReasonExists);
        return MORVANTE_ERR_DESTEXISTS;
    }
    return err == 0 ? MORVANTE_ERR_NONE : MORVANTE_ERR_DESTCORRUPT;
}

} // namespace

extern "C" MORVANTE_API int32_t MorvanteWritePcmFile(const char *pszPath,
                                                     const MorvantePcmWrite *pWrite) {
    reasonClear();
    try {
        return writePcmFile(pszPath, pWrite);
    } catch (...) {
        return MORVANTE_ERR_DESTCORRUPT;
    }
}
