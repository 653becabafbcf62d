#include "commands.h"
#include "text.h"

#include "morvante.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace cli {
namespace {

using json = nlohmann::ordered_json;

using File = WaveHandle;

// A field as the user names it: a row of the table (0-22), or a
// four-character id, of the table (in any letter case) or any other.
struct Field {
    int32_t row = MORVANTE_INFO_NONE; // the table's row, or NONE for another id
    std::string id;                   // the four characters, "" for a row number
};

bool isNumber(const std::string &s) {
    return !s.empty() && s.size() <= 2 &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(uint8_t(c)); });
}

bool parseField(const std::string &s, Field *f) {
    *f = Field{};
    if (isNumber(s)) {
        const int n = std::stoi(s);
        if (n >= MORVANTE_INFO_COUNT) return false;
        f->row = n;
        return true;
    }
    if (s.size() != 4) return false;
    f->id = s;
    for (int32_t r = 0; const char *id = MorvanteGetInfoFieldId(r); ++r)
        if (strncasecmp(s.c_str(), id, 4) == 0) f->row = r;
    return true;
}

// Whether the second word of "info FILE WORD" names a field rather than a
// second file: a number or an id of the table always, another word of four
// characters when no file has that name.
bool secondWordIsField(const std::string &s) {
    if (isNumber(s)) return true; // a row, or a number out of range said as such
    Field f;
    if (!parseField(s, &f)) return false;
    if (f.row != MORVANTE_INFO_NONE) return true;
    struct stat st {};
    return ::lstat(s.c_str(), &st) != 0;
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

void putId(json &j, const char *key, uint32_t fcc) {
    char id[4];
    for (int i = 0; i < 4; ++i)
        id[i] = char(fcc >> (8 * i));
    putJsonText(j, key, id, 4);
}

uint32_t fourcc(const char *sz) {
    return uint32_t(uint8_t(sz[0])) | uint32_t(uint8_t(sz[1])) << 8 |
           uint32_t(uint8_t(sz[2])) << 16 | uint32_t(uint8_t(sz[3])) << 24;
}

// What a file holds of its sample data, which is less than its "data" chunk
// claims when the file was cut off, and the frames and time that is.
struct Held {
    uint32_t claimed = 0, bytes = 0, frames = 0;
    double seconds = 0;
    bool cut() const { return bytes < claimed; }
};

Held held(const std::string &path, MorvanteWaveFile *h, const MorvanteWaveInfo &w) {
    Held r;
    r.claimed = r.bytes = w.dwDataBytes;
    r.frames = w.dwFrames;
    // The data chunk the open took: the first with the size it found.
    MorvanteChunkInfo ck{};
    ck.cbStruct = sizeof ck;
    struct stat st {};
    bool found = false;
    for (uint32_t i = 0; !found && MorvanteWaveGetChunk(h, i, &ck) == MORVANTE_ERR_NONE; ++i)
        found = ck.fccId == fourcc("data") && ck.dwSize == w.dwDataBytes;
    if (found && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        const int64_t rest = int64_t(st.st_size) - int64_t(ck.dwOffset) - 8;
        r.bytes = uint32_t(std::clamp<int64_t>(rest, 0, w.dwDataBytes));
    }
    if (r.cut()) {
        uint64_t frames = 0;
        const uint32_t align = w.nBlockAlign, ch = w.nChannels;
        if (w.wSamplesPerBlock && align && ch) {
            // Whole blocks, and what a last partial block holds: the two
            // frames of its header and two codes a byte.
            const uint32_t spb = w.wSamplesPerBlock, rest = r.bytes % align;
            frames = uint64_t(r.bytes / align) * spb;
            if (rest >= 7 * ch) frames += std::min<uint64_t>(spb, 2 + (rest - 7 * ch) * 2 / ch);
        } else if (align) {
            frames = r.bytes / align;
        }
        r.frames = uint32_t(std::min<uint64_t>(frames, w.dwFrames));
    }
    r.seconds = w.nSamplesPerSec ? double(r.frames) / w.nSamplesPerSec : 0.0;
    return r;
}

// What the open read otherwise than the header says.
std::vector<std::string> repairs(MorvanteWaveFile *h) {
    std::vector<std::string> r;
    const char *text = nullptr;
    for (uint32_t i = 0; MorvanteWaveGetRepair(h, i, &text) == MORVANTE_ERR_NONE; ++i)
        r.push_back(printable(text, std::strlen(text)));
    return r;
}

json describe(const std::string &path, MorvanteWaveFile *h) {
    MorvanteWaveInfo w{};
    w.cbStruct = sizeof w;
    MorvanteWaveGetInfo(h, &w);
    const Held d = held(path, h, w);
    json j;
    putJsonText(j, "file", shown(path).c_str(), shown(path).size());
    j["format"] = {{"tag", w.wFormatTag}, {"name", w.szFormatName}};
    j["sample_rate"] = w.nSamplesPerSec;
    j["channels"] = w.nChannels;
    j["bits"] = w.wBitsPerSample;
    j["block_size"] = w.nBlockAlign;
    j["frames_per_block"] = w.wSamplesPerBlock ? json(w.wSamplesPerBlock) : json(nullptr);
    // The data chunk's claim and what the file holds of it; the frames and
    // the duration are those of what it holds.
    j["data_bytes"] = d.claimed;
    j["data_bytes_held"] = d.bytes;
    j["frames"] = d.frames;
    j["duration"] = d.seconds;
    json items = json::array();
    MorvanteInfoItem it{};
    it.cbStruct = sizeof it;
    for (uint32_t i = 0; MorvanteWaveGetInfoItem(h, i, &it) == MORVANTE_ERR_NONE; ++i) {
        json item;
        putId(item, "id", fourcc(it.szId));
        item["field"] = it.iField == MORVANTE_INFO_NONE ? json(nullptr) : json(it.iField);
        item["name"] = it.iField == MORVANTE_INFO_NONE ? json(nullptr) : json(it.pszName);
        putJsonText(item, "text", it.pText, it.cchText);
        if (it.cbCutFrom) item["text_cut_from"] = it.cbCutFrom;
        items.push_back(std::move(item));
    }
    j["info"] = std::move(items);
    j["repaired"] = repairs(h);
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
    const Held d = held(path, h, w);
    const auto ms = uint64_t(d.seconds * 1000.0);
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
    if (d.cut())
        std::printf("Data:         %u bytes (its header claims %u)\n", unsigned(d.bytes),
                    unsigned(d.claimed));
    else
        std::printf("Data:         %u bytes\n", unsigned(w.dwDataBytes));
    std::printf("Frames:       %u\n", unsigned(d.frames));
    std::printf("Duration:     %u.%03u s\n", unsigned(ms / 1000), unsigned(ms % 1000));
    if (const std::vector<std::string> r = repairs(h); !r.empty()) {
        std::string line;
        for (const std::string &t : r)
            line += (line.empty() ? "" : "; ") + t;
        std::printf("Repaired:     %s\n", line.c_str());
    }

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

// The text of a field in one file; false when the file does not carry it.
bool fieldText(MorvanteWaveFile *h, const Field &f, std::string *text) {
    MorvanteInfoItem it{};
    it.cbStruct = sizeof it;
    // An id beside the table's: the file's own spelling first, then in any
    // letter case.
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t i = 0; MorvanteWaveGetInfoItem(h, i, &it) == MORVANTE_ERR_NONE; ++i) {
            const bool match = f.row != MORVANTE_INFO_NONE
                                   ? it.iField == f.row
                                   : it.iField == MORVANTE_INFO_NONE &&
                                         (pass == 0 ? std::memcmp(it.szId, f.id.c_str(), 4) == 0
                                                    : strncasecmp(it.szId, f.id.c_str(), 4) == 0);
            if (match) {
                text->assign(it.pText, it.cchText);
                return true;
            }
        }
    return false;
}

// A file that says less than it should, told as converting it would tell.
void warnings(const std::string &path, MorvanteWaveFile *h) {
    MorvanteWaveInfo w{};
    w.cbStruct = sizeof w;
    MorvanteWaveGetInfo(h, &w);
    const Held d = held(path, h, w);
    if (d.cut())
        note("warning: " + shortSource(path, d.claimed, d.bytes) + "; shown is what it holds");
}

} // namespace

std::string repairedNote(const std::string &path, MorvanteWaveFile *file) {
    const std::vector<std::string> r = repairs(file);
    if (r.empty()) return "";
    std::string line = "'" + shown(path) + "': read as the other tools read it: ";
    for (size_t i = 0; i < r.size(); ++i)
        line += (i ? "; " : "") + r[i];
    return line;
}

std::string shortSource(const std::string &path, uint32_t claimed, uint32_t held) {
    return "'" + shown(path) + "' is shorter than its header says: its data chunk claims " +
           std::to_string(claimed) + " bytes, the file holds " + std::to_string(held);
}

int runInfo(const InfoOptions &o) {
    std::vector<std::string> files = o.files;
    std::optional<std::string> word;
    if (o.fieldGiven) {
        if (o.json) {
            error("--field and --json do not go together: --json shows every field");
            return kExitUsage;
        }
        word = o.field;
    } else if (!o.json && files.size() == 2 && secondWordIsField(files[1])) {
        // The older form, info FILE FIELD.
        word = files[1];
        files.pop_back();
    }
    Field field;
    if (word && !parseField(*word, &field)) {
        error("unknown INFO field '" + *word + "': give 0-22 or a four-character id such as INAM");
        return kExitUsage;
    }
    if (std::count(files.begin(), files.end(), "-") > 1) {
        error("standard input ('-') can be read once");
        return kExitUsage;
    }
    SignalGuard guard;
    StdinSource source;
    int status = kExitOk;
    bool first = true;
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
        // Looking at a file changes nothing: it is read without a question
        // (a compressed file without "fact" included).
        const int32_t r = quietOpen(path, &f.h);
        if (r != MORVANTE_ERR_NONE) {
            const std::string why = openFailure(path, r);
            error(why);
            if (o.json) {
                json j;
                putJsonText(j, "file", shown(path).c_str(), shown(path).size());
                putJsonText(j, "error", why.c_str(), why.size());
                std::puts(dump(j).c_str());
            }
            status = kExitFailed;
            continue;
        }
        warnings(path, f.h);
        if (o.json) {
            std::puts(dump(describe(path, f.h)).c_str());
        } else if (word) {
            std::string text;
            const bool carried = fieldText(f.h, field, &text);
            if (!carried && field.row == MORVANTE_INFO_NONE) {
                error("'" + shown(path) + "' carries no INFO item '" + field.id + "'");
                status = kExitFailed;
                continue;
            }
            // With several files each line says whose it is.
            if (files.size() > 1) std::printf("%s: ", shown(path).c_str());
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fputc('\n', stdout);
        } else {
            // A blank line between the files' blocks.
            if (!first) std::fputc('\n', stdout);
            listing(path, f.h);
        }
        // Nobody reads what follows: the command ends quietly.
        if (stdoutGone()) return kExitPipe;
        first = false;
    }
    return status;
}

} // namespace cli
