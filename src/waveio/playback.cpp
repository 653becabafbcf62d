// Streaming playback of an open block. A block that never played has no
// device and no buffers, so stopping and releasing have nothing to do.
#include "interface/dprintf.h"
#include "platform/memory.h"
#include "waveio/waveio.h"

void wioStopWave(tWAVEIOCB *lpwio) {
    if (!lpwio || !lpwio->hwo) return;
}

uint16_t FreeWaveHeaders(tWAVEIOCB *lpwio) {
    dprintf("FreeWaveHeaders!\n");
    if (!lpwio) return 1;
    for (int i = 0; i < WIO_BUFFERS; ++i) {
        if (lpwio->apWaveHdr[i]) {
            GlobalFreePtr(lpwio->apWaveHdr[i]);
            lpwio->apWaveHdr[i] = nullptr;
        }
        lpwio->apWHUsed[i] = 0;
    }
    return 1;
}

uint16_t wioIsPlaying(const tWAVEIOCB *lpwio) {
    return lpwio && lpwio->hwo ? 1 : 0;
}
