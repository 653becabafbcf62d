// The walk over the chunks of a RIFF form: the one place that finds the form
// and checks each chunk against it, for every reader of a whole file.
#pragma once

#include "platform/mmio.h"

#include <cstdint>
#include <type_traits>

// Told of each chunk of the form in file order, with the file at the chunk's
// data; true goes on to the next chunk, false ends the walk.
using RiffChunkProc = bool (*)(void *pUser, HMMIO hmmio, const MMCKINFO *lpck);

// Finds the first RIFF form of type fccForm (passing over runs of zeros as
// the descent does) and walks its chunks (empty chunks of id 0 passed over).
// RIFFERR_NONE when the walk reached the form's end or the proc ended it;
// RIFFERR_FILEERROR when there is no such form, or a chunk reaches past the
// form's end (the walk stops before telling of that chunk).
int32_t riffWalkForm(HMMIO hmmio, FOURCC fccForm, RiffChunkProc pfn, void *pUser);

// The same from the chunk whose header lies at file offset dwFrom (one the
// walk would reach) to the form's end; 0 walks the whole form.
int32_t riffWalkFormFrom(HMMIO hmmio, FOURCC fccForm, uint32_t dwFrom, RiffChunkProc pfn,
                         void *pUser);

// The same with any callable taking (HMMIO, const MMCKINFO &).
template <class F> int32_t riffWalkForm(HMMIO hmmio, FOURCC fccForm, F &&fn) {
    using Fn = std::remove_reference_t<F>;
    return riffWalkForm(
        hmmio, fccForm,
        [](void *u, HMMIO h, const MMCKINFO *ck) { return bool((*static_cast<Fn *>(u))(h, *ck)); },
        &fn);
}
template <class F> int32_t riffWalkFormFrom(HMMIO hmmio, FOURCC fccForm, uint32_t dwFrom, F &&fn) {
    using Fn = std::remove_reference_t<F>;
    return riffWalkFormFrom(
        hmmio, fccForm, dwFrom,
        [](void *u, HMMIO h, const MMCKINFO *ck) { return bool((*static_cast<Fn *>(u))(h, *ck)); },
        &fn);
}
