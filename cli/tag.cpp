// tag FILE...: a WAVE file's INFO items set, removed, imported and exported
// in place; and the same items set in what encode, decode and tone write.
#include "commands.h"
#include "text.h"

#include "morvante.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {
namespace {

using json = nlohmann::ordered_json;

using File = WaveHandle;

// One item as the file holds it, its text whole unless cut says otherwise.
struct Item {
    // The id is the four-character name of the item; the text holds raw bytes, which escape()
    // makes printable only on the way out.
    std::string id, text;
    // The full length in bytes of a text that came back cut, 0 for a whole one. An export refuses
    // an item where this is set, since writing the shortened text and importing it again would
    // lose the rest.
    uint32_t cutFrom = 0;
};

// A text as one line: UTF-8 as it is, a backslash doubled, and every byte
// that is not part of a well-formed sequence, a control character among
// them (a newline would split the item), as \xNN.
std::string escape(const std::string &s) {
    const auto *p = reinterpret_cast<const uint8_t *>(s.data());
    std::string out;
    for (size_t i = 0; i < s.size();) {
        // A length of 0 means that no well-formed sequence starts here. Then just this one byte is
        // written as \xNN and the next is looked at afresh, so a stray byte does not swallow good
        // text after it: "a", 0xE9, "b" becomes a\xE9b.
        const size_t len = utf8Sequence(p + i, s.size() - i);
        if (len == 1 && p[i] == '\\') {
            out += "\\\\";
        } else if (len && !(len == 1 && (p[i] < 0x20 || p[i] == 0x7F))) {
            out.append(s, i, len);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", p[i]);
            out += esc;
            i += 1;
            continue;
        }
        i += len;
    }
    return out;
}

// The value of a hex digit in either case, or -1, which both callers test before they combine two
// digits into a byte.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes escape() wrote; false for a backslash that starts neither "\\"
// nor "\xNN".
bool unescape(const std::string &s, std::string *out) {
    // On failure *out keeps what was decoded so far, so a caller must not use it after false.
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            *out += s[i];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '\\') {
            *out += '\\';
            ++i;
            continue;
        }
        // Needs all four characters of \xNN to be there: with the backslash at i, the second digit
        // is at i + 3. Just two digits are taken, so \x414 is the byte 0x41 and then a plain "4".
        // A lone backslash at the end of the text matches neither form and fails.
        if (i + 3 < s.size() + 0 && s[i + 1] == 'x' && hexDigit(s[i + 2]) >= 0 &&
            hexDigit(s[i + 3]) >= 0) {
            *out += char(hexDigit(s[i + 2]) * 16 + hexDigit(s[i + 3]));
            i += 3;
            continue;
        }
        return false;
    }
    return true;
}

bool fromHex(const std::string &hex, std::string *out) {
    // An even length keeps hex[i + 1] within the string. "4a4B" gives the two bytes 0x4A and 0x4B;
    // an empty string gives an empty text.
    if (hex.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        *out += char(hi * 16 + lo);
    }
    return true;
}

// The items of a file: the table's in its order, then the others in the
// file's.
int32_t readItems(const std::string &path, std::vector<Item> *items) {
    File f;
    const int32_t r = quietOpen(path, &f.h);
    if (r != MORVANTE_ERR_NONE) return r;
    items->clear();
    MorvanteInfoItem it{};
    it.cbStruct = sizeof it;
    // The index runs up from 0 until the library returns something other than success, which is
    // taken as the end of the list. The text is copied by its length before the next call fills
    // the same struct again.
    for (uint32_t i = 0; MorvanteWaveGetInfoItem(f.h, i, &it) == MORVANTE_ERR_NONE; ++i)
        items->push_back({it.szId, std::string(it.pText, it.cchText), it.cbCutFrom});
    return MORVANTE_ERR_NONE;
}

// What the library does with an edit, done on a list in memory: for
// --dry-run, to say what would change.
std::vector<Item> edited(std::vector<Item> items, const TagEdits &e) {
    // The order counts: everything goes first, then single ids, then the new texts are set. An id
    // that is both removed and set therefore ends up set, but at the end of the list instead of in
    // its old place.
    if (e.removeAll) items.clear();
    for (const std::string &id : e.remove)
        std::erase_if(items, [&](const Item &i) { return i.id == id; });
    for (const auto &[id, text] : e.set) {
        auto first =
            std::find_if(items.begin(), items.end(), [&](const Item &i) { return i.id == id; });
        if (first == items.end()) {
            // An empty text means removal, so for an id that is not there it does nothing.
            if (!text.empty()) items.push_back({id, text});
            continue;
        }
        // Kept as an index because the erasures below invalidate iterators. The first item of the
        // id keeps its place and takes the new text; it is whole now, whatever it was before.
        const size_t at = size_t(first - items.begin());
        first->text = text;
        first->cutFrom = 0;
        // Later items of the same id go, from the back so that the indexes still to be visited
        // stay right. With INAM at 0 and 2 of three items, k runs 2, 1: item 2 is erased and item
        // 0 stays.
        for (size_t k = items.size(); k-- > at + 1;)
            if (items[k].id == id) items.erase(items.begin() + long(k));
        if (text.empty()) items.erase(items.begin() + long(at));
    }
    return items;
}

std::string lines(const std::vector<Item> &items, const std::string &prefix) {
    std::string s;
    for (const Item &i : items)
        s += prefix + i.id + "=" + escape(i.text) + "\n";
    return s;
}

json asJson(const std::vector<Item> &items) {
    // Made an array explicitly, so that a file without items gives [] and not null.
    json a = json::array();
    for (const Item &i : items) {
        json o;
        o["id"] = i.id;
        putJsonText(o, "text", i.text.data(), i.text.size());
        a.push_back(std::move(o));
    }
    return a;
}

bool readAll(const std::string &from, std::string *text) {
    if (from == "-") {
        text->assign(std::istreambuf_iterator<char>(std::cin), {});
        return !std::cin.bad();
    }
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    text->assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

// Parses an import: ID=TEXT lines (an empty line skipped, a final newline
// optional, a CR before it dropped) or, with json, an array of {"id",
// "text"} objects (or an object whose "info" is one, as info --json
// writes). "" or what is wrong.
std::string parseImport(const std::string &text, bool asJsonInput,
                        std::vector<std::pair<std::string, std::string>> *set) {
    if (asJsonInput) {
        // With exceptions turned off, bad input comes back as a discarded value, which the next
        // line turns into a message.
        json j = json::parse(text, nullptr, false);
        if (j.is_discarded()) return "is not JSON";
        // The assignment takes its argument by value, so the inner array is copied before the
        // object that holds it is replaced.
        if (j.is_object() && j.contains("info")) j = j["info"];
        if (!j.is_array()) return "is not an array of items";
        for (const json &o : j) {
            // The items are const here, and [] on a const object requires the key to exist: each
            // contains() has to come before the lookup.
            if (!o.is_object() || !o.contains("id") || !o["id"].is_string())
                return "has an item without an id";
            std::string t;
            // When an item has both forms, text_hex wins and text is not looked at.
            if (o.contains("text_hex")) {
                if (!o["text_hex"].is_string() || !fromHex(o["text_hex"], &t))
                    return "has a text_hex that is not hex";
            } else if (o.contains("text") && o["text"].is_string()) {
                t = o["text"];
            } else {
                return "has an item without a text";
            }
            if (t.find('\0') != std::string::npos)
                return "has a text with a zero byte, which ends an INFO text";
            const std::string id = o["id"];
            if (!validId(id))
                return "has an id that is not four printable characters: '" + escape(id) + "'";
            set->emplace_back(id, t);
        }
        return "";
    }
    std::istringstream in(text);
    std::string line;
    // Skipped empty lines still count, so the number in a message is the line's number in the
    // input.
    for (size_t n = 1; std::getline(in, line); ++n) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // The first '=' splits the line, so ICMT=a=b sets the text "a=b". INAM= gives an empty
        // text, which removes the item.
        const size_t eq = line.find('=');
        const std::string where = "line " + std::to_string(n);
        if (eq == std::string::npos) return where + " is not ID=TEXT";
        const std::string id = line.substr(0, eq);
        if (!validId(id))
            return where + ": '" + escape(id) + "' is not an id of four printable characters";
        std::string t;
        if (!unescape(line.substr(eq + 1), &t))
            return where + ": a backslash starts neither \\\\ nor \\xNN";
        // Looked for after unescape(), because \x00 becomes a zero byte only there.
        if (t.find('\0') != std::string::npos)
            return where + ": a zero byte ends an INFO text, so it cannot be in one";
        set->emplace_back(id, t);
    }
    return "";
}

bool writeOut(const std::string &to, const std::string &bytes) {
    if (to == "-") {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        return std::fflush(stdout) == 0;
    }
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    // A failed open, write or close each leaves the stream in a failed state, so this one test
    // covers all three. The close has to come first: it is what flushes the last buffered bytes.
    return bool(out);
}

std::string quoted(const std::string &s) {
    return "\"" + escape(s) + "\"";
}

// What the edit changes, one line per id: "INAM: \"a\" -> \"b\"".
std::vector<std::string> changes(const std::vector<Item> &before, const std::vector<Item> &after) {
    // Ids are listed in the order they first appear, those of the file before newly added ones,
    // and each once.
    std::vector<std::string> ids, out;
    for (const auto *list : {&before, &after})
        for (const Item &i : *list)
            if (std::find(ids.begin(), ids.end(), i.id) == ids.end()) ids.push_back(i.id);
    // All the texts of an id are compared as a list, so dropping a duplicate counts as a change:
    // INAM held twice as "a" and "b", then set to "c", shows as INAM: "a", "b" -> "c".
    auto texts = [](const std::vector<Item> &l, const std::string &id) {
        std::vector<std::string> t;
        for (const Item &i : l)
            if (i.id == id) t.push_back(i.text);
        return t;
    };
    auto join = [](const std::vector<std::string> &t) {
        std::string s;
        for (const std::string &x : t)
            s += (s.empty() ? "" : ", ") + quoted(x);
        return s;
    };
    for (const std::string &id : ids) {
        const auto b = texts(before, id), a = texts(after, id);
        if (a == b) continue;
        if (a.empty())
            out.push_back(id + ": " + join(b) + " removed");
        else if (b.empty())
            out.push_back(id + ": " + join(a) + " added");
        else
            out.push_back(id + ": " + join(b) + " -> " + join(a));
    }
    return out;
}

} // namespace

bool validId(const std::string &id) {
    // Four bytes from space to '~'. Spaces are allowed, so an id may be padded with them; bytes
    // from 0x80 up are not.
    if (id.size() != 4) return false;
    for (const char c : id)
        if (uint8_t(c) < 0x20 || uint8_t(c) > 0x7E) return false;
    return true;
}

bool TagEdits::empty() const {
    return set.empty() && remove.empty() && !removeAll;
}

int32_t applyTags(const std::string &path, const TagEdits &e) {
    // These arrays hold pointers into the strings of e, not copies, so e must stay unchanged until
    // MorvanteSetInfo() returns.
    std::vector<MorvanteInfoText> set;
    for (const auto &[id, text] : e.set)
        set.push_back({id.c_str(), text.c_str()});
    std::vector<const char *> remove;
    for (const std::string &id : e.remove)
        remove.push_back(id.c_str());
    MorvanteInfoEdit edit{};
    edit.cbStruct = sizeof edit;
    edit.pSet = set.data();
    edit.nSet = uint32_t(set.size());
    edit.ppszRemove = remove.data();
    edit.nRemove = uint32_t(remove.size());
    edit.fRemoveAll = e.removeAll;
    return MorvanteSetInfo(path.c_str(), &edit);
}

int runTag(const TagOptions &o) {
    if (o.files.empty()) {
        error("tag needs a file");
        return kExitUsage;
    }
    // Each file's export would overwrite the one before it.
    if (!o.exportTo.empty() && o.files.size() > 1) {
        error("--export takes the items of one file: tag one file at a time to export");
        return kExitUsage;
    }
    // All names are checked before the first file is touched, so a '-' late in the list does not
    // leave the earlier files already tagged.
    for (const std::string &f : o.files)
        if (f == "-") {
            error("tag changes a file in place: '-' (standard input) is not one");
            return kExitUsage;
        }

    // A copy, since an import adds to the set and the options are const.
    TagEdits e = o.edits;
    if (!o.importFrom.empty()) {
        std::string text;
        if (!readAll(o.importFrom, &text)) {
            error("'" + o.importFrom + "' could not be read: " + std::strerror(errno));
            return kExitFailed;
        }
        std::vector<std::pair<std::string, std::string>> imported;
        const std::string bad = parseImport(text, o.json, &imported);
        // One bad item refuses the whole import. Whatever parseImport() had gathered by then is
        // dropped with the local list, and no file has been opened yet.
        if (!bad.empty()) {
            error("'" + shown(o.importFrom) + "' " + bad + ": nothing was written");
            return kExitUsage;
        }
        // The imported items come before those of the command line, which
        // then win.
        imported.insert(imported.end(), e.set.begin(), e.set.end());
        // Edits are applied in order, so for an id given in both places the later one, from the
        // command line, sets the final text.
        e.set = std::move(imported);
    }
    // Decided after the import is merged: an import without items, and no other edit or export,
    // lists the files.
    const bool listing = e.empty() && o.exportTo.empty();

    // Taken after the import is read, so until here a signal acts as the caller left it. From here
    // on it is noted, and the loop looks for it between files and after each edit.
    SignalGuard guard;
    int status = kExitOk;
    // Device and inode identify a file whatever path leads to it; the path is kept for the note. A
    // path that stat() cannot reach is not recorded and goes on to readItems(), whose failure is
    // reported.
    std::vector<std::pair<struct stat, std::string>> seen;
    for (const std::string &path : o.files) {
        if (caughtSignal()) break;
        // A file named twice (or by two of its names) is tagged once.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            auto same = std::find_if(seen.begin(), seen.end(), [&](const auto &s) {
                return s.first.st_dev == st.st_dev && s.first.st_ino == st.st_ino;
            });
            if (same != seen.end()) {
                note("'" + path + "' is the file '" + same->second + "' named again: tagged once");
                continue;
            }
            seen.emplace_back(st, path);
        }
        std::vector<Item> before;
        if (const int32_t r = readItems(path, &before); r != MORVANTE_ERR_NONE) {
            error(openFailure(path, r));
            status = kExitFailed;
            // A file that fails does not stop the others; the exit status remembers it.
            continue;
        }
        const std::string prefix = o.files.size() > 1 ? path + ":" : "";
        if (listing) {
            if (o.json) {
                json j;
                j["file"] = path;
                j["info"] = asJson(before);
                std::fputs((j.dump() + "\n").c_str(), stdout);
            } else {
                std::fputs(lines(before, prefix).c_str(), stdout);
            }
            continue;
        }
        // Worked out even when the library does the real edit: a dry run reports from it, and an
        // export without a real edit writes it. With no edits it equals the list before.
        const std::vector<Item> after = edited(before, e);
        if (o.dryRun) {
            const auto c = changes(before, after);
            if (c.empty()) std::printf("%sno change\n", prefix.c_str());
            for (const std::string &line : c)
                std::printf("%s%s\n", prefix.c_str(), line.c_str());
        } else if (!e.empty()) {
            const int32_t r = applyTags(path, e);
            // Asked before the result is judged, so that an edit cut short by a signal is reported
            // once, as a stop, below the loop.
            if (caughtSignal()) break;
            if (r != MORVANTE_ERR_NONE) {
                const std::string why = MorvanteGetErrorReason();
                error("'" + path + "' could not be tagged" + (why.empty() ? "" : ": " + why) +
                      "; it was left as it was");
                status = kExitFailed;
                continue;
            }
        }
        if (!o.exportTo.empty()) {
            std::vector<Item> now = after;
            // After a real edit the items are read again, so the export holds what the file now
            // has and not what edited() predicted.
            if (!o.dryRun && !e.empty()) {
                if (const int32_t r = readItems(path, &now); r != MORVANTE_ERR_NONE) {
                    error(openFailure(path, r));
                    status = kExitFailed;
                    continue;
                }
            }
            // All items are checked before any output, so a refused export leaves its destination
            // untouched. An item the edit gave a new text has no cut any more and passes.
            for (const Item &i : now)
                if (i.cutFrom) {
                    error("'" + path + "': the " + i.id + " text is " + std::to_string(i.cutFrom) +
                          " bytes long, more than can be exported whole; nothing was exported");
                    return kExitFailed;
                }
            // No file name before the lines, so that parseImport() can read them back; the JSON
            // form is likewise the bare array it accepts.
            const std::string bytes = o.json ? asJson(now).dump() + "\n" : lines(now, "");
            if (!writeOut(o.exportTo, bytes)) {
                // A reader that closed the pipe early ends the command without an error message.
                if (stdoutGone()) return kExitPipe;
                error("'" + shown(o.exportTo) + "' could not be written: " + std::strerror(errno));
                return kExitFailed;
            }
        }
    }
    // A signal outranks the status of files that failed: SIGINT, which is 2, gives 130.
    if (const int sig = caughtSignal()) {
        error(std::string("stopped by ") + signalName(sig));
        return 128 + sig;
    }
    return status;
}

} // namespace cli
