// The playback export and the calls through which a host runs the library's
// messages and chooses the output device.
#include "morvante.h"

#include "interface/errors.h"
#include "interface/state.h"
#include "platform/msgbox.h"
#include "platform/msgqueue.h"
#include "platform/reason.h"
#include "platform/waveout.h"
#include "waveio/playback.h"

namespace {

// The playback of the current file, stopped and released when it goes.
struct CurrentPlayback {
    tWAVEPLAY *lpwp = nullptr;
    ~CurrentPlayback() {
        try {
            release();
        } catch (...) {
        }
    }
    void release() {
        wioPlaybackDelete(lpwp);
        lpwp = nullptr;
    }
};

int32_t playFromDisk(MORVANTE_HWND hwnd, const char *lpszFilePath, uint16_t iCancel) {
    if (iCancel != 0) return giErrorNum;
    auto box = [&](const char *text) { MessageBox(hwnd, text, lpszFilePath, MB_OK); };
    WaveConvFileClose();
    box("Before wave open");
    WaveConvFileOpen(lpszFilePath);
    box("after wave open");
    box("Before play");
    // Without a current file (it did not open) the playback opens the path
    // itself, as it always has; with one it plays that file's own bytes.
    CurrentPlayback play;
    int32_t result = WIOERR_NOMEM;
    if (!gpCurrentFile || (play.lpwp = wioPlaybackNew(*gpCurrentFile)))
        result = wioPlayWave(hwnd, play.lpwp, gszWaveFilePath, 0);
    box("after play");
    // A success sets no number: the one an earlier call left stays.
    if (result != WIOERR_NOERROR)
        SetError(int16_t(publicError(ErrorSource::PlayExport, result)), nullptr);
    box("before close");
    play.release();
    WaveConvFileClose();
    box("after close");
    return giErrorNum;
}

} // namespace

extern "C" {

MORVANTE_API int32_t PLAYFROMDISK(MORVANTE_HWND hwnd, const char *lpszFilePath, uint16_t iCancel) {
    reasonClear();
    try {
        return playFromDisk(hwnd, lpszFilePath, iCancel);
    } catch (...) {
        // Out of memory inside the platform layer: nothing may be left playing.
        try {
            WaveConvFileClose();
        } catch (...) {
        }
        SetError(MVERR_PLAYFAILED, nullptr);
        return giErrorNum;
    }
}

MORVANTE_API int32_t MorvanteDispatchMessages(int32_t *pnExitCode) {
    try {
        int32_t n = 0;
        MSG msg;
        while (PeekMessage(&msg, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                if (pnExitCode) *pnExitCode = int32_t(msg.wParam);
                return MORVANTE_QUIT;
            }
            TranslateMessage(&msg);
            DispatchMessage(&msg);
            ++n;
        }
        return n;
    } catch (...) {
        return 0;
    }
}

MORVANTE_API void MorvantePostQuitMessage(int32_t nExitCode) {
    try {
        PostQuitMessage(nExitCode);
    } catch (...) {
    }
}

MORVANTE_API int32_t MorvanteSetOutputDevice(int32_t iDevice) {
    switch (iDevice) {
    case MORVANTE_DEVICE_SOUND:
        waveOutSelectDevice(WaveOutDevice::Sound);
        return 0;
    case MORVANTE_DEVICE_NULL:
        waveOutSelectDevice(WaveOutDevice::Null);
        return 0;
    default:
        return -1;
    }
}

MORVANTE_API int32_t MorvanteSetOutputDeviceName(const char *pszName) {
    if (!waveOutSelectDeviceName(pszName)) return -1;
    waveOutSelectDevice(WaveOutDevice::Sound);
    return 0;
}

namespace {
struct DeviceList {
    MORVANTE_DEVICEPROC pfn;
    void *pUser;
};
void listOne(void *pUser, const char *pszName, const char *pszDescription) {
    const auto *l = static_cast<const DeviceList *>(pUser);
    l->pfn(l->pUser, pszName, pszDescription);
}
} // namespace

MORVANTE_API int32_t MorvanteListOutputDevices(MORVANTE_DEVICEPROC pfn, void *pUser) {
    if (!pfn) return -1;
    reasonClear();
    try {
        DeviceList l{pfn, pUser};
        return waveOutListDevices(listOne, &l);
    } catch (...) {
        return -1;
    }
}

} // extern "C"
