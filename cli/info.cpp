#include "commands.h"

#include "morvante.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <strings.h>

namespace cli {
namespace {

using json = nlohmann::ordered_json;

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

// The length of the well-formed UTF-8 sequence at p (n bytes left), or 0.
size_t utf8Sequence(const uint8_t *p, size_t n) {
    const uint8_t c = p[0];
    if (c < 0x80) return 1;
    size_t len;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (n < len) return 0;
    uint32_t v = c & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = v << 6 | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not
    // UTF-8.
    if (v < min || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
    return len;
}

// Text from a file as JSON: the text itself when it is UTF-8; otherwise each
// byte that is not part of a well-formed sequence becomes U+FFFD, and the
// exact bytes follow in hex under "<key>_hex", so nothing is lost and the
// output is always valid JSON.
void putText(json &j, const char *key, const char *text, size_t n) {
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    std::string clean;
    bool exact = true;
    for (size_t i = 0; i < n;) {
        const size_t len = utf8Sequence(p + i, n - i);
        if (len) {
            clean.append(text + i, len);
            i += len;
        } else {
            clean += "\xEF\xBF\xBD";
            exact = false;
            ++i;
        }
    }
    j[key] = clean;
    if (!exact) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (size_t i = 0; i < n; ++i) {
            hex += digits[p[i] >> 4];
            hex += digits[p[i] & 15];
        }
        j[std::string(key) + "_hex"] = hex;
    }
}

void putId(json &j, const char *key, uint32_t fcc) {
    char id[4];
    for (int i = 0; i < 4; ++i)
        id[i] = char(fcc >> (8 * i));
    putText(j, key, id, 4);
}

uint32_t fourcc(const char *sz) {
    return uint32_t(uint8_t(sz[0])) | uint32_t(uint8_t(sz[1])) << 8 |
           uint32_t(uint8_t(sz[2])) << 16 | uint32_t(uint8_t(sz[3])) << 24;
}

json describe(const std::string &path, MorvanteWaveFile *h) {
    MorvanteWaveInfo w{};
    w.cbStruct = sizeof w;
    MorvanteWaveGetInfo(h, &w);
    json j;
    putText(j, "file", shown(path).c_str(), shown(path).size());
    j["format"] = {{"tag", w.wFormatTag}, {"name", w.szFormatName}};
    j["sample_rate"] = w.nSamplesPerSec;
    j["channels"] = w.nChannels;
    j["bits"] = w.wBitsPerSample;
    j["block_size"] = w.nBlockAlign;
    j["frames_per_block"] = w.wSamplesPerBlock ? json(w.wSamplesPerBlock) : json(nullptr);
    j["data_bytes"] = w.dwDataBytes;
    j["frames"] = w.dwFrames;
    j["duration"] = w.nSamplesPerSec ? double(w.dwFrames) / w.nSamplesPerSec : 0.0;
    json items = json::array();
    MorvanteInfoItem it{};
    it.cbStruct = sizeof it;
    for (uint32_t i = 0; MorvanteWaveGetInfoItem(h, i, &it) == MORVANTE_ERR_NONE; ++i) {
        json item;
        putId(item, "id", fourcc(it.szId));
        item["field"] = it.iField == MORVANTE_INFO_NONE ? json(nullptr) : json(it.iField);
        item["name"] = it.iField == MORVANTE_INFO_NONE ? json(nullptr) : json(it.pszName);
        putText(item, "text", it.pText, it.cchText);
        if (it.cbCutFrom) item["text_cut_from"] = it.cbCutFrom;
        items.push_back(std::move(item));
    }
    j["info"] = std::move(items);
    json chunks = json::array();
    MorvanteChunkInfo ck{};
    ck.cbStruct = sizeof ck;
    for (uint32_t i = 0; MorvanteWaveGetChunk(h, i, &ck) == MORVANTE_ERR_NONE; ++i) {
        json c;
        putId(c, "id", ck.fccId);
        if (ck.fccType) putId(c, "type", ck.fccType);
        c["offset"] = ck.dwOffset;
        c["size"] = ck.dwSize;
        chunks.push_back(std::move(c));
    }
    j["chunks"] = std::move(chunks);
    return j;
}

// One line per file. The texts are UTF-8 already; the replacing handler is
// the last guard that a dump never throws.
std::string dump(const json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

int listing(const std::string &path, MorvanteWaveFile *h) {
    MorvanteWaveInfo w{};
    w.cbStruct = sizeof w;
    MorvanteWaveGetInfo(h, &w);
    std::printf("File:         %s\n", shown(path).c_str());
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
    it.cbStruct = sizeof it;
    for (uint32_t i = 0; MorvanteWaveGetInfoItem(h, i, &it) == MORVANTE_ERR_NONE; ++i) {
        if (i == 0) std::printf("INFO:\n");
        const std::string id = printable(it.szId, 4);
        const std::string cut = it.cbCutFrom ? " [cut: the first " + std::to_string(it.cchText) +
                                                   " of " + std::to_string(it.cbCutFrom) + " bytes]"
                                             : "";
        if (it.iField == MORVANTE_INFO_NONE)
            std::printf("   - %s  %-18s %s%s\n", id.c_str(), "(not in the table)",
                        printable(it.pText, it.cchText).c_str(), cut.c_str());
        else
            std::printf("  %2d %s  %-18s %s%s\n", int(it.iField), id.c_str(), it.pszName,
                        printable(it.pText, it.cchText).c_str(), cut.c_str());
    }
    if (w.nInfoItems == 0) std::printf("INFO:         none\n");
    return kExitOk;
}

} // namespace

int runInfo(const std::vector<std::string> &args, bool asJson) {
    std::vector<std::string> files = args;
    std::optional<int32_t> row;
    if (!asJson) {
        if (files.size() > 2) {
            error("info takes FILE [FIELD]; several files go with --json");
            return kExitUsage;
        }
        if (files.size() == 2) {
            int32_t r = 0;
            if (!parseField(files[1], &r)) {
                error("unknown INFO field '" + files[1] + "': give 0-22 or an id such as INAM");
                return kExitUsage;
            }
            row = r;
            files.pop_back();
        }
    }
    if (std::count(files.begin(), files.end(), "-") > 1) {
        error("standard input ('-') can be read once");
        return kExitUsage;
    }
    SignalGuard guard;
    StdinSource source;
    int status = kExitOk;
    for (std::string &path : files) {
        if (const int sig = caughtSignal()) {
            error(std::string("stopped by ") + signalName(sig) + " before '" + path +
                  "' was shown");
            return 128 + sig;
        }
        if (path == "-") {
            if (int s = openStdin(source)) return s;
            path = source.path;
        }
        File f;
        const int32_t r = MorvanteWaveOpenEx(path.c_str(), MORVANTE_OPEN_KEEPUNKNOWNINFO, &f.h);
        if (r != MORVANTE_ERR_NONE) {
            const std::string why = openFailure(path, r);
            error(why);
            if (asJson) {
                json j;
                putText(j, "file", shown(path).c_str(), shown(path).size());
                putText(j, "error", why.c_str(), why.size());
                std::puts(dump(j).c_str());
            }
            status = kExitFailed;
            continue;
        }
        if (asJson) {
            std::puts(dump(describe(path, f.h)).c_str());
        } else if (row) {
            MorvanteInfoItem it{};
            it.cbStruct = sizeof it;
            for (uint32_t i = 0; MorvanteWaveGetInfoItem(f.h, i, &it) == MORVANTE_ERR_NONE; ++i) {
                if (it.iField == *row) {
                    std::fwrite(it.pText, 1, it.cchText, stdout);
                    break;
                }
            }
            std::fputc('\n', stdout);
        } else {
            listing(path, f.h);
        }
        // Nobody reads what follows: the command ends quietly.
        if (stdoutGone()) return kExitPipe;
    }
    return status;
}

} // namespace cli
