// Writing an INFO list held in memory into a new file, and copying chunks
// from one file into another.
#pragma once

#include "platform/mmio.h"
#include "riff/riffsup.h"

#include <cstdint>

// Writes a LIST "INFO" with one item per entry that has a text, in table
// order; nothing at all when no entry has one. 0 on success, 2 without a
// file or list, 3 when a chunk cannot be written.
// With fUnknown, the list's items whose ids the table lacks follow, as the
// source's raw bytes hold them, in their order. Given the file the list was
// read from (hmmioSrc), texts held cut and the items of unknown ids are
// copied from it, whole and a piece at a time.
int32_t riffWriteINFO(HMMIO hmmioDst, const tINFOCHUNK *lpInfo, bool fUnknown = false,
                      HMMIO hmmioSrc = 0);

// The most a chunk copy holds in memory at once: chunks are copied in pieces
// of this size.
constexpr uint32_t RIFF_COPY_PIECE = 64u << 10;

// Copies the chunk whose data the source stands at (just descended into) to
// the destination's position: same id, size and data, and a pad byte after
// odd data. 1 on success, 0 on failure: nothing is written when the source
// does not hold the whole chunk; a read or write that fails later leaves a
// part of it. The source is left at the end of the chunk's data.
uint16_t riffCopyChunk(HMMIO hmmioSrc, HMMIO hmmioDst, const MMCKINFO *lpck);
// The same for a LIST chunk whose source position is just behind its type.
uint16_t riffCopyList(HMMIO hmmioSrc, HMMIO hmmioDst, const MMCKINFO *lpck);

// A stand-in that does nothing (riff/unreached.cpp says why).
int32_t riffWriteDISP(HMMIO hmmio, tDISP **lpnpDisp);
