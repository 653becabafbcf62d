/*
 * Scales between samples, bytes and milliseconds for a wave format, and turns a format tag into a
 * name. The conversions keep no state: each is one MULDIV32 by a ratio taken from the format
 * record, with 1000 standing for a second in milliseconds. Both name functions search the same
 * table. The older one copies without knowing the buffer's size, and the newer one calls it
 * through a local buffer and adds float and the extensible sub-formats.
 */
#include "waveio/wavesup.h"

#include "waveio/muldiv32.h"

#include <cstdio>
#include <cstring>

uint32_t wsupBytesToSamples(const waveformat_extended_tag *pwfx, uint32_t dwBytes) {
    return MULDIV32(dwBytes, pwfx->nSamplesPerSec, pwfx->nAvgBytesPerSec);
}

uint32_t wsupSamplesToBytes(const waveformat_extended_tag *pwfx, uint32_t dwSamples) {
    const uint32_t bytes = MULDIV32(dwSamples, pwfx->nAvgBytesPerSec, pwfx->nSamplesPerSec);
    const uint32_t align = pwfx->nBlockAlign;
    // With an average of 11025 bytes a second at 22050 Hz, 2000 samples scale to 1000 bytes, which
    // a block size of 256 cuts to 768.
    return align ? bytes / align * align : bytes;
}

uint32_t wsupSamplesToTime(const waveformat_extended_tag *pwfx, uint32_t dwSamples) {
    return MULDIV32(dwSamples, 1000, pwfx->nSamplesPerSec);
}

uint32_t wsupTimeToSamples(const waveformat_extended_tag *pwfx, uint32_t dwTime) {
    return MULDIV32(dwTime, pwfx->nSamplesPerSec, 1000);
}

// The null name ends both searches. The longest name takes 23 bytes with its terminator, so a
// longer one needs larger buffers in the callers.
const STRFORMAT formats[] = {
    {"Reserved for Unknown", 0x0000},
    {"PCM", 0x0001},
    {"ADPCM", 0x0002},
    {"IBM CVSD", 0x0005},
    {"CCITT A-Law", 0x0006},
    {"CCITT mu-Law", 0x0007},
    {"OKI ADPCM", 0x0010},
    {"Digisound DIGISTD", 0x0015},
    {"Digisound DIGIFIX", 0x0016},
    {"IMA ADPCM", 0x0011},
    {"Yamaha ADPCM", 0x0020},
    {"Sonarc", 0x0021},
    {"DSP Group's Truespeech", 0x0022},
    {"Echo SC1", 0x0023},
    {"Audiofile AF18", 0x0024},
    {"Creative's ADPCM", 0x0200},
    {nullptr, 0},
};

void wsupGetFormatName(const waveformat_extended_tag *lpwfx, char *lpszBuf) {
    const char *name = "<<Unknown Format>>";
    for (const STRFORMAT *f = formats; f->pszformat; ++f) {
        if (f->wFormat == lpwfx->wFormatTag) {
            name = f->pszformat;
            break;
        }
    }
    std::strcpy(lpszBuf, name);
}

void wsupGetFormatNameOf(const waveformat_extended_tag *lpwfx, size_t cbRecord, char *lpszBuf,
                         size_t cbBuf) {
    if (!cbBuf) return;
    // Float has no place in the table the older callers read.
    if (lpwfx->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        std::snprintf(lpszBuf, cbBuf, "IEEE float");
        return;
    }
    if (lpwfx->wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
        char name[32];
        wsupGetFormatName(lpwfx, name);
        std::snprintf(lpszBuf, cbBuf, "%s", name);
        return;
    }
    const uint16_t sub = waveSubFormat(lpwfx, cbRecord);
    const char *kind = sub == WAVE_FORMAT_PCM          ? "PCM"
                       : sub == WAVE_FORMAT_IEEE_FLOAT ? "IEEE float"
                                                       : nullptr;
    // A sub-format of the table (A-law, mu-law, ...) by its name.
    for (const STRFORMAT *f = formats; !kind && sub && f->pszformat; ++f)
        if (f->wFormat == sub) kind = f->pszformat;
    // Sub-format 6 gives "CCITT A-Law (extensible)" and an unlisted 0x1234 gives "Extensible (tag
    // 0x1234)". A zero skips the table, whose first entry would otherwise match it.
    if (kind)
        std::snprintf(lpszBuf, cbBuf, "%s (extensible)", kind);
    else if (sub)
        std::snprintf(lpszBuf, cbBuf, "Extensible (tag 0x%04X)", unsigned(sub));
    else
        std::snprintf(lpszBuf, cbBuf, "Extensible");
}
