// Streaming playback of an open wave file block through the waveform output
// device: ten buffers of 400 ms, refilled as the device hands them back.
#pragma once

#include "platform/types.h"
#include "platform/waveformat.h"
#include "waveio/waveio.h"

#include <cstdint>

// Buffers per streaming playback and what each one holds.
constexpr uint32_t WIO_BUFFER_MS = 400;
constexpr uint32_t WIO_SYNC_BUFFER_MS = 4000;
// What one buffer feeds the device at most (after decoding): 400 ms of
// 16-bit stereo at 384 kHz fit; a rate beyond any device's gets shorter
// buffers rather than larger ones.
constexpr uint32_t WIO_MOST_FED_BYTES = 1u << 20;
// Each allocation is the capacity plus the 32-byte header plus 4 spare bytes.
constexpr uint32_t WIO_HEADER_BYTES = 32;
constexpr uint32_t WIO_ALLOC_EXTRA = 36;

// Shared by every block of the calling thread, so one file plays at a time on
// a thread: while fStopping is set returned buffers are not refilled;
// fSyncDriver chooses the synchronous path. Each thread has its own.
extern thread_local int16_t fStopping;
extern thread_local int16_t fSyncDriver;

// Starts playback of lpwio (or, when null, of the file at lpszFilePath, which
// the library then owns). 0 when streaming has started or, on a synchronous
// device, when the buffer has played.
int32_t wioPlayWave(HWND hwnd, tWAVEIOCB *lpwio, const char *lpszFilePath, uint32_t dwFlags);
// The buffer-done handler: refills the buffer or, when nothing is left to
// play, closes the device once every buffer is back.
// Starts playback of an open block from dwOffset bytes into its data (a
// whole number of nBlockAlign units; past the end plays nothing), the
// device left paused when fPaused is set. Results as for wioPlayWave.
int32_t wioPlayWaveFrom(HWND hwnd, tWAVEIOCB *lpwio, const char *lpszFilePath, uint32_t dwOffset,
                        bool fPaused);
// The data bytes that play: what the data chunk claims, or less when the
// file ends first.
uint32_t wioPlayableBytes(const tWAVEIOCB *lpwio);
void wioWaveOutDone(tWAVEIOCB *lpwio, wavehdr_tag *pWaveHdr);
uint16_t wioWaveOpen(HWND hwnd, HWAVEOUT *lphwave, const waveformat_extended_tag *lpwfx,
                     uint16_t fInput);
uint16_t AllocWaveHeaders(tWAVEIOCB *lpwio);
// Stops playback on the block (the close calls it), releases its buffers,
// and tells whether its device is open.
void wioStopWave(tWAVEIOCB *lpwio);
uint16_t FreeWaveHeaders(tWAVEIOCB *lpwio);
uint16_t wioIsPlaying(const tWAVEIOCB *lpwio);

// Closes a block that wioPlayWave opened itself, if there is one.
void wioReleaseOwnedBlock();
