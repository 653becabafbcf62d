// Entries the library's design gives this layer that nothing in the library
// reaches, or that do nothing when reached: kept here, in one place, so that
// a reader of the layer sees at once what is live and what only stands in.
// Each says what it does instead.
#include "platform/waveout.h"

// There is no sound input: every input device is missing.
uint16_t waveInOpen(HWAVEIN *lphwi, uint16_t uDeviceID, const waveformat_extended_tag *lpFormat,
                    uint32_t, uint32_t, uint32_t dwFlags) {
    if (!lpFormat || (!(dwFlags & WAVE_FORMAT_QUERY) && !lphwi)) return MMSYSERR_INVALPARAM;
    if (lphwi) *lphwi = 0;
    if (uDeviceID != WAVE_MAPPER && uDeviceID != 0) return MMSYSERR_BADDEVICEID;
    return MMSYSERR_NODRIVER;
}
