// Opens arbitrary bytes as a WAVE file, looks up every INFO field and reads
// its data through.
#include "fuzz_support.h"

#include "morvante.h"
#include "riff/riffsup.h"
#include "waveio/waveio.h"
#include "waveio/wavesup.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz::answerWith(data[0]);
    const std::string path = fuzz::writeFile("open.wav", data + 1, size - 1);

    tWAVEIOCB *wio = nullptr;
    if (wioFileOpen(&wio, path.c_str(), 0) == WIOERR_NOERROR) {
        char name[32];
        wsupGetFormatName(&wio->wfx, name);
        wsupSamplesToTime(&wio->wfx, wio->dwDataSamples);
        wsupSamplesToBytes(&wio->wfx, wsupTimeToSamples(&wio->wfx, 400));
        for (uint16_t field = 0; field <= INFO_FIELD_COUNT + 1; ++field) {
            char small[8];
            const size_t whole = riffLookUpINFON(wio->pInfo, small, sizeof small, field);
            if (std::strlen(small) >= sizeof small || std::strlen(small) > whole) __builtin_trap();
        }
        wioFileClose(&wio, 0);
    } else if (wio) {
        __builtin_trap(); // a failed open leaves no block
    }

    // Its data read through as the tool's test reads it: what it finds
    // must add up.
    fuzz::answerWith(data[0]);
    MorvanteWaveFile *h = nullptr;
    if (MorvanteWaveOpenEx(path.c_str(), MORVANTE_OPEN_KEEPUNKNOWNINFO, &h) == MORVANTE_ERR_NONE) {
        MorvanteDataCheck check{};
        check.cbStruct = sizeof check;
        MorvanteDamage damage{};
        damage.cbStruct = sizeof damage;
        if (MorvanteWaveCheck(h, &check, &damage) == MORVANTE_ERR_NONE &&
            (check.dwDataHeld > check.dwDataClaimed || damage.dwBlocks > check.dwBlocks))
            __builtin_trap();
        MorvanteWaveClose(h);
    }

    // The exports on the same file, through the library state.
    fuzz::answerWith(data[0]);
    char text[64];
    for (uint16_t field : {uint16_t(0), uint16_t(14), uint16_t(22), uint16_t(40)}) {
        if (GETINFOTEXTN(path.c_str(), text, sizeof text, field) >= 0 &&
            std::strlen(text) >= sizeof text)
            __builtin_trap();
    }
    return 0;
}
