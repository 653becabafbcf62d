#include "commands.h"

#include "platform/reason.h"

#include "riff/riffsup.h"
#include "waveio/waveio.h"
#include "waveio/wavesup.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace cli {
namespace {

// The block closes on every path out of the command.
struct Block {
    tWAVEIOCB *p = nullptr;
    ~Block() {
        if (p) wioFileClose(&p, 0);
    }
};

// A field named by its row number or by its id, in any letter case.
bool parseField(const std::string &s, uint16_t *row) {
    if (!s.empty() && s.size() <= 2 && std::isdigit(uint8_t(s[0])) &&
        (s.size() == 1 || std::isdigit(uint8_t(s[1])))) {
        const unsigned n = unsigned(std::stoul(s));
        if (n < INFO_FIELD_COUNT) {
            *row = uint16_t(n);
            return true;
        }
        return false;
    }
    for (uint16_t r = 0; aINFO[r].pFOURCC; ++r) {
        if (s.size() == 4 && strncasecmp(s.c_str(), aINFO[r].pFOURCC, 4) == 0) {
            *row = r;
            return true;
        }
    }
    return false;
}

// Texts come from the file: show control characters as escapes so that a
// file cannot drive the terminal.
std::string printable(const char *text, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const auto c = uint8_t(text[i]);
        if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out;
}

uint16_t samplesPerBlock(const tWAVEIOCB *w) {
    if (w->wfx.wFormatTag != WAVE_FORMAT_ADPCM || w->dwSize < WIO_FIXED_SIZE + 20) return 0;
    uint16_t v;
    std::memcpy(&v, w->ab, 2);
    return v;
}

} // namespace

int runInfo(const std::string &path, const std::optional<std::string> &field) {
    uint16_t row = 0;
    if (field && !parseField(*field, &row)) {
        error("unknown INFO field '" + *field + "': give 0-22 or an id such as INAM");
        return 2;
    }
    reasonClear();
    Block b;
    const int32_t r = wioFileOpen(&b.p, path.c_str(), 0);
    if (r != WIOERR_NOERROR) {
        error(openFailure(path, r));
        return 1;
    }
    const tWAVEIOCB *w = b.p;

    if (field) {
        size_t n;
        const char *text = riffINFOFileText(w->pInfo, riffEntryINFO(w->pInfo, row), &n);
        if (text) std::fwrite(text, 1, n, stdout);
        std::fputc('\n', stdout);
        return 0;
    }

    char name[32];
    wsupGetFormatName(&w->wfx, name);
    const waveformat_extended_tag &f = w->wfx;
    std::printf("File:         %s\n", path.c_str());
    std::printf("Format:       %s (tag %u)\n", name, unsigned(f.wFormatTag));
    std::printf("Sample rate:  %u Hz\n", unsigned(f.nSamplesPerSec));
    std::printf("Channels:     %u\n", unsigned(f.nChannels));
    std::printf("Bits:         %u\n", unsigned(f.wBitsPerSample));
    if (uint16_t spb = samplesPerBlock(w))
        std::printf("Block size:   %u bytes (%u frames)\n", unsigned(f.nBlockAlign), unsigned(spb));
    else
        std::printf("Block size:   %u bytes\n", unsigned(f.nBlockAlign));
    std::printf("Data:         %u bytes\n", unsigned(w->dwDataBytes));
    std::printf("Frames:       %u\n", unsigned(w->dwDataSamples));
    const uint32_t ms = wsupSamplesToTime(&f, w->dwDataSamples);
    std::printf("Duration:     %u.%03u s\n", unsigned(ms / 1000), unsigned(ms % 1000));

    bool any = false;
    for (const tINFODATA *p = w->pInfo->pHead; p; p = p->pnext) {
        size_t n;
        const char *text = riffINFOFileText(w->pInfo, p, &n);
        if (!text) continue;
        if (!any) std::printf("INFO:\n");
        any = true;
        std::printf("  %2u %s  %-18s %s\n", unsigned(p->index), aINFO[p->index].pFOURCC,
                    aINFO[p->index].pShort, printable(text, n).c_str());
    }
    if (!any) std::printf("INFO:         none\n");
    return 0;
}

} // namespace cli
