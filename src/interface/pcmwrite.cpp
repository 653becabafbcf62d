// Writing a PCM WAVE file for a host that makes its own sound: the library's
// chunk writers, and the destination handled as a conversion's is.
#include "morvante.h"

#include "convert/wavedest.h"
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

// Frames handed to the fill callback at a time.
constexpr uint32_t kPieceFrames = 4096;

// Frees the list on each way out of writePcmFile, exceptions included. It is handed on by
// reference, as a copy would free the same list twice.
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
        // The id must have exactly four characters, so a shorter one has to be padded by the host.
        // A null text is taken as an empty one.
        if (!item.pszId || std::strlen(item.pszId) != 4) return false;
        const FOURCC fcc = mmioStringToFOURCC(item.pszId, 0);
        const char *text = item.pszText ? item.pszText : "";
        const int32_t r = riffSetINFOText(list.p, fcc, text, std::strlen(text));
        *pfNoMem = r == RIFFERR_NOMEM;
        // The first item that fails ends the build. *pfNoMem then tells a lack of memory from a
        // bad item, and the entries already set are freed with the list.
        if (r != RIFFERR_NONE) return false;
    }
    return true;
}

// Writes the whole file into the destination; MORVANTE_ERR_NONE, _STOPPED
// or _DESTCORRUPT.
int32_t writeFile(WaveDest *d, const MorvantePcmWrite &w, const tINFOCHUNK *info) {
    waveformat_extended_tag wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = w.nChannels;
    wfx.nSamplesPerSec = w.nSamplesPerSec;
    // Two channels of 16 bits give 2 * 16 / 8 = 4 bytes a frame, and 44100 frames a second then
    // give 176400 bytes. writePcmFile has checked that this rate fits in 32 bits.
    wfx.nBlockAlign = uint16_t(w.nChannels * w.wBitsPerSample / 8);
    wfx.nAvgBytesPerSec = w.nSamplesPerSec * wfx.nBlockAlign;
    wfx.wBitsPerSample = w.wBitsPerSample;
    // Multiplied in 64 bits so that the test below sees the true size: 1500000000 frames of 4
    // bytes are 6000000000 bytes.
    const uint64_t data = uint64_t(w.dwFrames) * wfx.nBlockAlign;
    if (riffWriteINFO(d->h, info) != 0 ||
        !waveDestWriteFormat(d, &wfx, uint32_t(sizeof(pcmwaveformat_tag))))
        return MORVANTE_ERR_DESTCORRUPT;
    // Tested before the data begins, so a length that does not fit is refused before the host is
    // asked for sound.
    if (!waveDestDataFits(d, data, 0)) return MORVANTE_ERR_DESTCORRUPT;
    waveDestPlanData(d, data, 0);
    if (!waveDestBeginData(d)) return MORVANTE_ERR_DESTCORRUPT;
    std::vector<uint8_t> piece;
    // 10000 frames go out as 4096, 4096 and 1808. With no frames the loop is not entered, which is
    // why pfnFill may then be null.
    for (uint32_t first = 0; first < w.dwFrames; first += kPieceFrames) {
        const uint32_t n = std::min(kPieceFrames, w.dwFrames - first);
        // Sized and zeroed afresh each time, so what a callback leaves unfilled is written as
        // zeros and not as the sound of the piece before.
        piece.assign(size_t(n) * wfx.nBlockAlign, 0);
        // A result other than 0 from the host ends the writing, and writePcmFile then skips the
        // commit.
        if (w.pfnFill(w.pUser, first, n, piece.data()) != 0) return MORVANTE_ERR_STOPPED;
        if (mmioWrite(d->h, piece.data(), int32_t(piece.size())) != int32_t(piece.size()))
            return MORVANTE_ERR_DESTCORRUPT;
    }
    return waveDestEndData(d) && waveDestFinish(d) ? MORVANTE_ERR_NONE : MORVANTE_ERR_DESTCORRUPT;
}

int32_t writePcmFile(const char *pszPath, const MorvantePcmWrite *pWrite) {
    // A record of the version before fNoReplace is read as far as it goes.
    constexpr size_t kOldest = offsetof(MorvantePcmWrite, fNoReplace);
    if (!pszPath || !pWrite || pWrite->cbStruct < kOldest) return MORVANTE_ERR_BADPARAM;
    MorvantePcmWrite w{};
    // Fields that a shorter record lacks stay 0, so an older caller gets fNoReplace off; a longer
    // record is cut to the fields known here.
    std::memcpy(&w, pWrite, std::min<size_t>(pWrite->cbStruct, sizeof w));
    // The byte rate is worked out in 64 bits: 4000000000 frames a second in 16-bit stereo would
    // need 16000000000 and is refused, as the format's field has 32.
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
    // lstat does not follow a symbolic link, so a link counts as existing even when its target is
    // missing. The wish is passed to the open and the commit too, since a file can appear in the
    // meantime.
    if (w.fNoReplace && ::lstat(pszPath, &st) == 0) {
        reasonSet(kReasonDestExists);
        return MORVANTE_ERR_DESTEXISTS;
    }
    WaveDest dest;
    int32_t r;
    try {
        r = waveDestOpenFile(&dest, pszPath, w.fNoReplace != 0) ? writeFile(&dest, w, info.p)
            : dest.fExists                                      ? MORVANTE_ERR_DESTEXISTS
                                                                : MORVANTE_ERR_DESTCORRUPT;
    } catch (...) {
        // Out of memory half way: the temporary file goes all the same.
        r = MORVANTE_ERR_DESTCORRUPT;
    }
    if (r == MORVANTE_ERR_NONE) {
        const int err = waveDestCommit(&dest, w.fNoReplace != 0);
        r = err == 0       ? MORVANTE_ERR_NONE
            : dest.fExists ? MORVANTE_ERR_DESTEXISTS
                           : MORVANTE_ERR_DESTCORRUPT;
    }
    // Reached after a successful commit as well as after a failure, so a new way out must not
    // return before it once the destination is open.
    waveDestAbandon(&dest);
    return r;
}

} // namespace

extern "C" MORVANTE_API int32_t MorvanteWritePcmFile(const char *pszPath,
                                                     const MorvantePcmWrite *pWrite) {
    // Cleared ahead of the argument checks, so a refused call does not leave the reason of an
    // earlier one standing.
    reasonClear();
    try {
        return writePcmFile(pszPath, pWrite);
    } catch (...) {
        return MORVANTE_ERR_DESTCORRUPT;
    }
}
