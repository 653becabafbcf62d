// The steps of a conversion job that its parts share: the job's life
// (wavejob.cpp), the chunks it carries (carry.cpp), the run pipeline
// (pipeline.cpp) and its setup (waveconv.cpp).
#pragma once

#include "convert/waveconv.h"

#include <cstdint>

// Whether the job is to stop now; remembers it in the job. The one place
// that decides, so that other reasons to stop a job can join it here.
bool waveConvStopRequested(tWAVECONVCB *lpwc);
// Tells the job's progress hook, when it has one.
void waveConvProgress(const tWAVECONVCB *lpwc, uint32_t dwDone, uint32_t dwTotal);

// Walks the source's chunks: copies those carried that stand before its
// data into the destination, and notes where those after it begin and how
// many bytes they take; false when a chunk could not be copied whole.
bool waveConvCarryChunks(tWAVECONVCB *lpwc);
// Writes the carried chunks that stood after the source's data, with the
// destination's data chunk closed.
bool waveConvWriteTail(tWAVECONVCB *lpwc);

// Converts all data, on several cores when that pays. Runs one unit per step
// when the job is short, when asked to, or when the run buffers cannot be
// had.
bool waveConvConvertAll(tWAVECONVCB *lpwc);
