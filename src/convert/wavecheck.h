// Reading a file's sample data through without writing anything: the data
// its header promises against what the file holds, and, for ADPCM, every
// block decoded to find those that cannot be.
#pragma once

#include "codec/adpcm.h"
#include "waveio/wavefile.h"
#include "waveio/waveio.h"

#include <cstdint>

struct tWAVECHECK {
    uint32_t dwDataClaimed; // bytes the data chunk claims
    uint32_t dwDataHeld;    // of them, the bytes the file holds
    uint32_t dwFrames;      // frames of the data held (ADPCM: decoded, damage as its silence)
    uint32_t dwFactFrames;  // the "fact" count; 0 without one
    uint32_t cbPartial;     // bytes past the last whole frame or block header
    uint32_t dwBlocks;      // ADPCM: blocks decoded
    tADPCMDAMAGE damage;    // ADPCM: the blocks that cannot be decoded
};

constexpr int WCHECK_OK = 0;
constexpr int WCHECK_READERROR = 1; // the data could not be read
constexpr int WCHECK_STOPPED = 2;   // a stop request came (the generation moved on)
constexpr int WCHECK_BADFORMAT = 3; // an ADPCM format record the decoder cannot take

// Checks the parsed file's data, read through a handle of its own on the
// file's bytes. A stop request after dwStopGen ends it.
int WaveCheckData(const WaveFile *lpFile, uint32_t dwStopGen, tWAVECHECK *lpCheck);
