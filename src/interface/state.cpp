#include "interface/state.h"

#include "mapper/adpcmmap.h"
#include "platform/debugout.h"
#include "platform/msgbox.h"
#include "waveio/playback.h"
#include "waveio/wavesup.h"

#include <cstring>
#include <new>
#include <utility>

thread_local tWAVEIOCB *glpwio = nullptr;
thread_local WaveFileRef *gpCurrentFile = nullptr;
thread_local waveformat_extended_tag *glpwfx = nullptr;
thread_local char gszWaveFilePath[MORVANTE_PATH_MAX];
thread_local char gszWaveFormat[32];
thread_local int16_t giErrorNum = 0;
thread_local char gszErrorText[80];
thread_local tLASTJOB gLastJob;

const char gszNone[] = "(none)";
const char gszUnknown[] = "(unknown)";

bool CopyField(char *dst, size_t cbDst, const char *src) {
    const size_t n = src ? std::strlen(src) : 0;
    if (!src || n >= cbDst) {
        dst[0] = '\0';
        return false;
    }
    std::memcpy(dst, src, n + 1);
    return true;
}

void SetError(int16_t iErrorNum, const char *pszText) {
    giErrorNum = iErrorNum;
    if (pszText) CopyField(gszErrorText, sizeof gszErrorText, pszText);
}

void WaveConvFileClose() {
    // A file the playback code opened for itself goes with the current one.
    wioReleaseOwnedPlayback();
    if (gpCurrentFile) {
        glpwfx = nullptr;
        glpwio = nullptr;
        delete gpCurrentFile;
        gpCurrentFile = nullptr;
    }
    CopyField(gszWaveFilePath, sizeof gszWaveFilePath, gszNone);
    CopyField(gszWaveFormat, sizeof gszWaveFormat, gszUnknown);
}

bool WaveConvFileOpen(const char *lpszFilePath, uint32_t dwFlags) {
    WaveConvFileClose();
    // A path too long for the field could not be opened by the system either.
    const bool fits = lpszFilePath && std::strlen(lpszFilePath) < sizeof gszWaveFilePath;
    WaveFileRef file;
    if (!fits || waveFileOpen(lpszFilePath, dwFlags, &file) != WIOERR_NOERROR ||
        !(gpCurrentFile = new (std::nothrow) WaveFileRef(std::move(file)))) {
        SetError(MVERR_OPENFAILED, "wioFileOpen failed");
        return false;
    }
    glpwio = (*gpCurrentFile)->lpwio;
    glpwfx = &glpwio->wfx;
    wsupGetFormatName(glpwfx, gszWaveFormat);
    CopyField(gszWaveFilePath, sizeof gszWaveFilePath, lpszFilePath);
    return true;
}

namespace {

const char *buttonName(int32_t id) {
    switch (id) {
    case IDOK:
        return "OK";
    case IDCANCEL:
        return "Cancel";
    case IDYES:
        return "Yes";
    case IDNO:
        return "No";
    case IDABORT:
        return "Abort";
    case IDRETRY:
        return "Retry";
    case IDIGNORE:
        return "Ignore";
    default:
        return "?";
    }
}

// Without a host hook nobody can be asked: the box takes its default button
// and the question goes to the trace, so that it is not lost.
int32_t defaultMessageBox(void *, HWND, const char *pszText, const char *pszCaption,
                          uint32_t uStyle) {
    const int32_t answer = msgboxDefaultButton(uStyle);
    dprintf("[%s] %s -> %s\n", pszCaption, pszText, buttonName(answer));
    return answer;
}

} // namespace

int16_t LibMain(uint16_t, uint16_t, uint16_t, const char *) {
    msgboxSetFallback(defaultMessageBox, nullptr);
    // The default output device plays ADPCM through the codec.
    waveOutSetMapper(&gAdpcmMapper);
    return 1;
}

namespace {
// The library's start-up entry, run once when it is loaded.
[[gnu::constructor]] void libraryLoad() {
    LibMain(0, 0, 4196, nullptr);
}
} // namespace
