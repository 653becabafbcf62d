#include "riff/riffwalk.h"

#include "riff/riffsup.h"

int32_t riffWalkForm(HMMIO hmmio, FOURCC fccForm, RiffChunkProc pfn, void *pUser) {
    _MMCKINFO ckForm{};
    ckForm.fccType = fccForm;
    if (mmioDescend(hmmio, &ckForm, nullptr, MMIO_FINDRIFF) != 0) return RIFFERR_FILEERROR;
    const uint64_t formEnd = uint64_t(ckForm.dwDataOffset) + ckForm.cksize;
    for (;;) {
        _MMCKINFO ck{};
        if (mmioDescend(hmmio, &ck, &ckForm, MMIO_PASSZEROS) != 0) return RIFFERR_NONE;
        if (uint64_t(ck.dwDataOffset) + ck.cksize > formEnd) return RIFFERR_FILEERROR;
        if (!pfn(pUser, hmmio, &ck)) return RIFFERR_NONE;
        mmioAscend(hmmio, &ck, 0);
    }
}
