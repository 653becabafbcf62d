// The wave file handle of the public interface: a parsed source file, kept
// open, with its INFO items and chunks in the public records.
#pragma once

#include "morvante.h"
#include "platform/source.h"
#include "waveio/wavefile.h"

#include <cstdint>
#include <vector>

struct MorvanteWaveFile {
    WaveFileRef file;
    std::vector<MorvanteInfoItem> items; // texts point into the file's INFO list
    std::vector<MorvanteChunkInfo> chunks;
};

// Parses source into a new handle (dwFlags: MORVANTE_OPEN_*); pszPath names
// it and may be null. The public error number.
int32_t handleOpenWave(ByteSourceRef source, const char *pszPath, uint32_t dwFlags,
                       MorvanteWaveFile **phFile);
// A parser's result (WIOERR_*) as the public error number.
int32_t handleOpenResult(int32_t iWioResult);
