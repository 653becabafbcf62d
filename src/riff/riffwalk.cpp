/*
 * Finds a RIFF form, then descends into and ascends out of its chunks in turn, handing each to the
 * callback until it declines or the form ends.
 */
#include "riff/riffwalk.h"

#include "riff/riffsup.h"

int32_t riffWalkForm(HMMIO hmmio, FOURCC fccForm, RiffChunkProc pfn, void *pUser) {
    return riffWalkFormFrom(hmmio, fccForm, 0, pfn, pUser);
}

int32_t riffWalkFormFrom(HMMIO hmmio, FOURCC fccForm, uint32_t dwFrom, RiffChunkProc pfn,
                         void *pUser) {
    // The form is found again from the file's start, wherever it stands.
    if (dwFrom != 0 && mmioSeek(hmmio, 0, MMIO_SEEK_SET) != 0) return RIFFERR_FILEERROR;
    MMCKINFO ckForm{};
    ckForm.fccType = fccForm;
    if (mmioDescend(hmmio, &ckForm, nullptr, MMIO_FINDRIFF) != 0) return RIFFERR_FILEERROR;
    // Summed in 64 bits: 8 + 0xFFFFFFFF would wrap to 7 in 32.
    const uint64_t formEnd = uint64_t(ckForm.dwDataOffset) + ckForm.cksize;
    // Otherwise the descent has already left the file at the first chunk.
    if (dwFrom > ckForm.dwDataOffset) {
        if (dwFrom >= formEnd) return RIFFERR_NONE;
        if (mmioSeek(hmmio, dwFrom, MMIO_SEEK_SET) != int64_t(dwFrom)) return RIFFERR_FILEERROR;
    }
    for (;;) {
        MMCKINFO ck{};
        if (mmioDescend(hmmio, &ck, &ckForm, MMIO_PASSZEROS) != 0) return RIFFERR_NONE;
        if (uint64_t(ck.dwDataOffset) + ck.cksize > formEnd) return RIFFERR_FILEERROR;
        // Without the ascend, the file stays where the proc left it.
        if (!pfn(pUser, hmmio, &ck)) return RIFFERR_NONE;
        mmioAscend(hmmio, &ck, 0);
    }
}
