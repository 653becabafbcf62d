#include "commands.h"

#include "morvante.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace cli {
namespace {

// The file closes on every path out of the command.
struct File {
    MorvanteWaveFile *h = nullptr;
    ~File() { MorvanteWaveClose(h); }
};

// A field named by its row number or by its id, in any letter case.
bool parseField(const std::string &s, int32_t *row) {
    if (!s.empty() && s.size() <= 2 && std::isdigit(uint8_t(s[0])) &&
        (s.size() == 1 || std::isdigit(uint8_t(s[1])))) {
        const int n = std::stoi(s);
        if (n < MORVANTE_INFO_COUNT) {
            *row = n;
            return true;
        }
        return false;
    }
    for (int32_t r = 0; const char *id = MorvanteGetInfoFieldId(r); ++r) {
        if (s.size() == 4 && strncasecmp(s.c_str(), id, 4) == 0) {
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

} // namespace

int runInfo(const std::string &path, const std::optional<std::string> &field) {
    int32_t row = 0;
    if (field && !parseField(*field, &row)) {
        error("unknown INFO field '" + *field + "': give 0-22 or an id such as INAM");
        return 2;
    }
    File f;
    const int32_t r = MorvanteWaveOpen(path.c_str(), &f.h);
    if (r != MORVANTE_ERR_NONE) {
        error(openFailure(path, r));
        return 1;
    }
    MorvanteWaveInfo w{};
    w.cbStruct = sizeof w;
    MorvanteWaveGetInfo(f.h, &w);
    auto item = [&](uint32_t i, MorvanteInfoItem *it) {
        it->cbStruct = sizeof *it;
        return MorvanteWaveGetInfoItem(f.h, i, it) == MORVANTE_ERR_NONE;
    };

    if (field) {
        MorvanteInfoItem it{};
        for (uint32_t i = 0; item(i, &it); ++i) {
            if (it.iField == row) {
                std::fwrite(it.pText, 1, it.cchText, stdout);
                break;
            }
        }
        std::fputc('\n', stdout);
        return 0;
    }

    std::printf("File:         %s\n", path.c_str());
    std::printf("Format:       %s (tag %u)\n", w.szFormatName, unsigned(w.wFormatTag));
    std::printf("Sample rate:  %u Hz\n", unsigned(w.nSamplesPerSec));
    std::printf("Channels:     %u\n", unsigned(w.nChannels));
    std::printf("Bits:         %u\n", unsigned(w.wBitsPerSample));
    if (w.wSamplesPerBlock)
        std::printf("Block size:   %u bytes (%u frames)\n", unsigned(w.nBlockAlign),
                    unsigned(w.wSamplesPerBlock));
    else
        std::printf("Block size:   %u bytes\n", unsigned(w.nBlockAlign));
    std::printf("Data:         %u bytes\n", unsigned(w.dwDataBytes));
    std::printf("Frames:       %u\n", unsigned(w.dwFrames));
    std::printf("Duration:     %u.%03u s\n", unsigned(w.dwDurationMs / 1000),
                unsigned(w.dwDurationMs % 1000));

    MorvanteInfoItem it{};
    for (uint32_t i = 0; item(i, &it); ++i) {
        if (i == 0) std::printf("INFO:\n");
        std::printf("  %2d %s  %-18s %s\n", int(it.iField), it.szId, it.pszName,
                    printable(it.pText, it.cchText).c_str());
    }
    if (w.nInfoItems == 0) std::printf("INFO:         none\n");
    return 0;
}

} // namespace cli
