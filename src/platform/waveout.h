// Waveform audio output.
//
// A device is opened for one format and plays the buffers written to it in
// order. A write queues the buffer and returns at once (a synchronous device
// plays it before returning); every written buffer comes back exactly once,
// marked done, as an MM_WOM_DONE notification posted to the message queue of
// the thread that opened the device (wParam: the device handle, lParam: the
// buffer header), also when the device is reset. A reset stops output at once
// and hands back every queued buffer. Notifications still waiting in the
// queue when their device is closed are taken out of it.
//
// The default device (WAVE_MAPPER) maps formats: PCM of 8 or 16 bits, mono or
// stereo, goes straight to the output; a format that the installed mapper
// (waveOutSetMapper) takes is decoded one buffer at a time (the buffers hold
// whole units of it); any other format is refused with WAVERR_BADFORMAT.
// The device layer knows no codec: the layer that does installs the mapper.
//
// What the output is, is chosen process-wide with waveOutSelectDevice and
// takes effect at the next open.
#pragma once

#include "platform/types.h"
#include "platform/waveformat.h"

#include <cstddef>
#include <cstdint>

using HWAVEIN = uint16_t;

// The buffer header, followed in memory by whatever the owner keeps there.
struct wavehdr_tag {
    char *lpData;             // the audio bytes
    uint32_t dwBufferLength;  // bytes to play
    uint32_t dwBytesRecorded; // not used for output
    uint32_t dwUser;          // the owner's own
    uint32_t dwFlags;         // WHDR_*
    uint32_t dwLoops;         // loops are not played; the buffer plays once
    uint32_t reserved;        // the device's own
};
static_assert(sizeof(wavehdr_tag) == 32);

// Device ids.
constexpr uint16_t WAVE_MAPPER = 0xFFFF; // the default device, with the format mapper

// Open flags.
constexpr uint32_t CALLBACK_NULL = 0x00000000;
constexpr uint32_t CALLBACK_WINDOW = 0x00010000; // notifications to a window
constexpr uint32_t CALLBACK_TYPEMASK = 0x00070000;
constexpr uint32_t WAVE_FORMAT_QUERY = 0x0001; // only ask whether the format plays
constexpr uint32_t WAVE_ALLOWSYNC = 0x0002;    // a synchronous device may be opened

// Header flags.
constexpr uint32_t WHDR_DONE = 0x00000001;
constexpr uint32_t WHDR_PREPARED = 0x00000002;
constexpr uint32_t WHDR_BEGINLOOP = 0x00000004;
constexpr uint32_t WHDR_ENDLOOP = 0x00000008;
constexpr uint32_t WHDR_INQUEUE = 0x00000010;

// Notifications.
constexpr uint32_t MM_WOM_DONE = 0x3BD;

// Results.
constexpr uint16_t MMSYSERR_NOERROR = 0;
constexpr uint16_t MMSYSERR_ERROR = 1;
constexpr uint16_t MMSYSERR_BADDEVICEID = 2;
constexpr uint16_t MMSYSERR_ALLOCATED = 4; // the device is in use
constexpr uint16_t MMSYSERR_INVALHANDLE = 5;
constexpr uint16_t MMSYSERR_NODRIVER = 6; // there is no such device
constexpr uint16_t MMSYSERR_NOMEM = 7;
constexpr uint16_t MMSYSERR_NOTSUPPORTED = 8;
constexpr uint16_t MMSYSERR_INVALFLAG = 10;
constexpr uint16_t MMSYSERR_INVALPARAM = 11;
constexpr uint16_t WAVERR_BADFORMAT = 32;    // the format does not play
constexpr uint16_t WAVERR_STILLPLAYING = 33; // buffers are still queued
constexpr uint16_t WAVERR_UNPREPARED = 34;   // the header was not prepared
constexpr uint16_t WAVERR_SYNC = 35; // the device is synchronous and WAVE_ALLOWSYNC was not given

// dwCallback is the window named in the notifications (with CALLBACK_WINDOW);
// dwInstance is not used.
uint16_t waveOutOpen(HWAVEOUT *lphwo, uint16_t uDeviceID, const waveformat_extended_tag *lpFormat,
                     uint32_t dwCallback, uint32_t dwInstance, uint32_t dwFlags);
uint16_t waveOutClose(HWAVEOUT hwo); // WAVERR_STILLPLAYING while buffers are queued
uint16_t waveOutPrepareHeader(HWAVEOUT hwo, wavehdr_tag *lpWaveHdr, uint32_t cbWaveHdr);
uint16_t waveOutUnprepareHeader(HWAVEOUT hwo, wavehdr_tag *lpWaveHdr, uint32_t cbWaveHdr);
uint16_t waveOutWrite(HWAVEOUT hwo, wavehdr_tag *lpWaveHdr, uint32_t cbWaveHdr);
// The stream ends after dwFrames frames (counted from the open or the last
// reset): of a buffer written beyond, only the frames up to there play, and
// a buffer written after it plays none; each still comes back as usual.
// For a format whose last unit holds more frames than are sound.
uint16_t waveOutLimitFrames(HWAVEOUT hwo, uint32_t dwFrames);
uint16_t waveOutPause(HWAVEOUT hwo);
uint16_t waveOutRestart(HWAVEOUT hwo);
uint16_t waveOutReset(HWAVEOUT hwo);
// Sample frames played since the open or the last reset.
uint16_t waveOutGetPosition(HWAVEOUT hwo, uint32_t *lpdwSamples);

// There is no recording device: every open reports MMSYSERR_NODRIVER (after
// checking its arguments as an output open does); in platform/unreached.cpp.
uint16_t waveInOpen(HWAVEIN *lphwi, uint16_t uDeviceID, const waveformat_extended_tag *lpFormat,
                    uint32_t dwCallback, uint32_t dwInstance, uint32_t dwFlags);

// What the output device is.
enum class WaveOutDevice {
    Sound,     // the sound output through an ALSA PCM ("default" unless named)
    Null,      // plays silently in real time, for machines without sound
    Installed, // the backend given to waveOutInstallBackend (the tests' devices)
};
void waveOutSelectDevice(WaveOutDevice device);
WaveOutDevice waveOutSelectedDevice();

// The ALSA PCM that the sound output opens, from the next open on: "default"
// until named here; null or "" names "default" again. Process-wide, like the
// choice of device. False (and the name unchanged) for a name longer than
// WAVEOUT_MAX_NAME characters.
constexpr size_t WAVEOUT_MAX_NAME = 255;
bool waveOutSelectDeviceName(const char *pszName);
// Copies the name the next open uses (terminated, WAVEOUT_MAX_NAME + 1 bytes).
void waveOutSelectedDeviceName(char *pszName);

// The PCMs ALSA knows for output, from its hints: name and description
// (the description may hold line feeds; "" when it has none). Returns how
// many were listed, or -1 when ALSA gives no hints.
using WAVEOUTDEVICEPROC = void (*)(void *pUser, const char *pszName, const char *pszDescription);
int waveOutListDevices(WAVEOUTDEVICEPROC pfn, void *pUser);

// The levels of the PCM being played: over the nFrames frames from the
// position on (as far as they are still queued), the peak and the root mean
// square of each channel, full scale 32767 (8-bit samples scaled up).
// nMeasured is the number of frames that were queued to measure; 0 leaves
// the levels 0.
struct WaveOutLevels {
    uint16_t nChannels;
    uint16_t awPeak[2];
    uint16_t awRms[2];
    uint32_t nMeasured;
};
uint16_t waveOutGetLevels(HWAVEOUT hwo, uint32_t nFrames, WaveOutLevels *lpLevels);

// Output devices open right now, of every kind.
int waveOutOpenDevices();

// The sound output's own error messages (from ALSA) go to stderr unless
// turned off here.
void waveOutQuietDeviceErrors(bool fQuiet);

// A decoder for the default device: which formats it takes, the PCM they
// decode to, and the converter that decodes one buffer.
struct WaveOutMapper {
    // Whether the format decodes, and the PCM record it decodes to. A format
    // whose buffers would decode to far more than their size must be refused.
    bool (*pfnAccepts)(const waveformat_extended_tag *lpwfx, waveformat_extended_tag *lpwfxPcm);
    // Bytes of PCM that cbSrc bytes of the format decode to, at most.
    uint64_t (*pfnDecodedBytes)(const waveformat_extended_tag *lpwfx,
                                const waveformat_extended_tag *lpwfxPcm, uint32_t cbSrc);
    CONVERTPROC pfnDecode;
};
// Installs the mapper for devices opened from now on (null: PCM only). The
// record must outlive every device opened with it.
void waveOutSetMapper(const WaveOutMapper *lpMapper);
