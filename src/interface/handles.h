// What the handle calls of the public interface share: the wave file
// record they fill, the results of opening a file in the public error
// numbers, and copying a record whose first field is its own size.
#pragma once

#include "morvante.h"
#include "waveio/waveio.h"

#include <cstdint>
#include <cstring>

// Fills the public record of what an open block holds; nInfoItems is left 0.
void handleWaveInfo(const tWAVEIOCB *lpwio, MorvanteWaveInfo *pInfo);

// The public record of the damaged blocks met.
inline MorvanteDamage handleDamage(const tADPCMDAMAGE &d) {
    MorvanteDamage r{};
    r.cbStruct = sizeof r;
    r.dwBlocks = d.dwBlocks;
    r.dwFirstBlock = d.dwFirstBlock;
    r.dwFirstFrame = d.dwFirstFrame;
    r.dwFirstFrames = d.dwFirstFrames;
    r.dwPairIndex = d.dwFirstPair;
    r.dwPairs = d.dwPairs;
    return r;
}

// Copies a record into the caller's, whose cbStruct says how much room it
// has: a record of an earlier size is refused, a later one keeps its tail.
template <class T> bool handlePutRecord(T *pDst, const T &src) {
    if (!pDst || pDst->cbStruct < sizeof(T)) return false;
    const uint32_t cb = pDst->cbStruct;
    std::memcpy(pDst, &src, sizeof(T));
    pDst->cbStruct = cb;
    return true;
}
