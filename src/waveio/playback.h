// Streaming playback of a parsed wave file through the waveform output
// device: ten buffers of 400 ms, refilled as the device hands them back.
//
// A playback record holds all that playing needs (the device, the buffers,
// where the data stands, the damage met) and refers to the parsed file,
// whose own source it reads the sound data from; the parsed file knows
// nothing of it. One record plays one file, as often as it is started.
#pragma once

#include "codec/adpcm.h"
#include "platform/types.h"
#include "platform/waveformat.h"
#include "waveio/samplereader.h"
#include "waveio/wavefile.h"

#include <cstdint>
#include <memory>

struct wavehdr_tag;

// Buffers per streaming playback and what each one holds.
constexpr int WIO_BUFFERS = 10;
constexpr uint32_t WIO_BUFFER_MS = 400;
constexpr uint32_t WIO_SYNC_BUFFER_MS = 4000;
// What one buffer feeds the device at most (after decoding): 400 ms of
// 16-bit stereo at 384 kHz fit; a rate beyond any device's gets shorter
// buffers rather than larger ones.
constexpr uint32_t WIO_MOST_FED_BYTES = 1u << 20;
// Each allocation is the capacity plus the 32-byte header plus 4 spare bytes.
constexpr uint32_t WIO_HEADER_BYTES = 32;
constexpr uint32_t WIO_ALLOC_EXTRA = 36;

struct tWAVEPLAY {
    WaveFileRef file;              // the parsed file; never null
    const tWAVEIOCB *lpwio;        // the file's block: format and data extent
    HWAVEOUT hwo = 0;              // open output device; 0 when none
    HMMIO hmmio = 0;               // a handle on the file's source, from the first start on
    uint32_t dwBytesLeft = 0;      // data bytes not yet read
    uint32_t dwBytesPerBuffer = 0; // data capacity of each buffer
    wavehdr_tag *apWaveHdr[WIO_BUFFERS] = {};
    bool afQueued[WIO_BUFFERS] = {}; // set while the buffer is on the device
    // ADPCM: the damaged blocks read so far (they play as silence), counted
    // once each up to dwDamageScanned data bytes.
    tADPCMDAMAGE damage = {};
    uint32_t dwDamageScanned = 0;
    // Set before the first start: a format the device does not take as it
    // is (24/32-bit and float PCM, the extensible header, whatever else the
    // sample reader reads) is read through the sample reader and played as
    // 16-bit PCM of its rate and channels, as a conversion reduces it. The
    // data offsets and byte counts of such a playback are those of the
    // 16-bit sound it feeds (wfxFed), not the file's.
    bool fReduce = false;
    std::unique_ptr<SampleReader> reader; // the reduced reading, from the first start on
    waveformat_extended_tag wfxFed{};     // what the device is opened with then

    explicit tWAVEPLAY(WaveFileRef f) : file(std::move(f)), lpwio(file->lpwio) {}
    tWAVEPLAY(const tWAVEPLAY &) = delete;
    tWAVEPLAY &operator=(const tWAVEPLAY &) = delete;
};

// A new playback record of a parsed file; null without memory. Nothing
// plays until wioPlayWave.
tWAVEPLAY *wioPlaybackNew(WaveFileRef file);
// Stops the playback, releases its device, buffers and handle, and the
// record itself; its reference to the file goes with it. Null is ignored.
void wioPlaybackDelete(tWAVEPLAY *lpwp);

// Shared by every playback of the calling thread, so one file plays at a
// time on a thread: while fStopping is set returned buffers are not refilled;
// fSyncDriver chooses the synchronous path. Each thread has its own.
extern thread_local int16_t fStopping;
extern thread_local int16_t fSyncDriver;

// Starts playback of lpwp or, when it is null, of the file at lpszFilePath,
// opened with dwFlags (as for wioFileOpen) into a playback the library owns
// and releases once it has ended. 0 when streaming has started or, on a
// synchronous device, when the buffer has played.
int32_t wioPlayWave(HWND hwnd, tWAVEPLAY *lpwp, const char *lpszFilePath, uint32_t dwFlags);
// Starts playback of lpwp from dwOffset bytes into its data (a whole number
// of nBlockAlign units; past the end plays nothing), the device left paused
// when fPaused is set. Results as for wioPlayWave.
int32_t wioPlayWaveFrom(HWND hwnd, tWAVEPLAY *lpwp, uint32_t dwOffset, bool fPaused);
// The data bytes that play: what the data chunk claims, or less when the
// file ends first (for a reduced playback, the 16-bit sound's bytes).
uint32_t wioPlayableBytes(const tWAVEPLAY *lpwp);
// Whether a started playback reads through the sample reader (fReduce, and
// a format the device does not take as it is).
bool wioPlayReduced(const tWAVEPLAY *lpwp);
// The buffer-done handler: refills the buffer or, when nothing is left to
// play, closes the device once every buffer is back.
void wioWaveOutDone(tWAVEPLAY *lpwp, wavehdr_tag *pWaveHdr);
uint16_t wioWaveOpen(HWND hwnd, HWAVEOUT *lphwave, const waveformat_extended_tag *lpwfx,
                     uint16_t fInput);
// Provides the ten streaming buffers (kept from an earlier start of the
// same record). Non-zero on success.
uint16_t AllocWaveHeaders(tWAVEPLAY *lpwp);
// Stops the playback: resets the device and returns once it is closed, or
// earlier when the calling thread receives the quit message (posted again
// for the caller's own loop). The buffers stay for a later start.
void wioStopWave(tWAVEPLAY *lpwp);
// Releases the ten buffers (letting the device go first if a stop's wait
// ended with it still open). Always 1.
uint16_t FreeWaveHeaders(tWAVEPLAY *lpwp);
// 1 while the record's output device is open.
uint16_t wioIsPlaying(const tWAVEPLAY *lpwp);

// Releases the playback wioPlayWave opened itself, if there is one and no
// stop is waiting on it.
void wioReleaseOwnedPlayback();
