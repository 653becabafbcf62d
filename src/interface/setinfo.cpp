// Changing a WAVE file's INFO items in place: the file is walked chunk by
// chunk, and written again through a temporary file with every chunk but the
// INFO lists copied byte for byte, in its place, and one new INFO list where
// the first one stood.
#include "morvante.h"

#include "platform/files.h"
#include "platform/le.h"
#include "platform/mmio.h"
#include "platform/reason.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An INFO list larger than this is not edited: its items are held in memory
// while the file is written again.
constexpr uint64_t kMaxInfoBytes = 64u << 20;
constexpr size_t kCopyPiece = 64 * 1024;

struct Item {
    std::string id;    // four characters
    std::string bytes; // the item's data as stored (its terminator included)
    bool operator==(const Item &) const = default;
};

// A top-level chunk of the form, as it lies in the file.
struct Span {
    uint64_t at = 0, size = 0; // the whole chunk: header, data and pad byte
    bool info = false;         // a LIST of type INFO
};

bool printableId(const char *id) {
    if (!id || std::strlen(id) != 4) return false;
    for (int i = 0; i < 4; ++i)
        if (id[i] < 0x20 || id[i] > 0x7E) return false;
    return true;
}

bool readAt(HMMIO h, uint64_t at, void *p, size_t n) {
    return mmioSeek(h, int64_t(at), MMIO_SEEK_SET) == int64_t(at) &&
           mmioRead(h, p, int32_t(n)) == int32_t(n);
}

// Fails with the reason given; the result an unreadable file gets.
int32_t unreadable(const char *why) {
    reasonSet(why);
    return MORVANTE_ERR_OPENFAILED;
}

// Walks the form's chunks to the end of the file (a file whose RIFF size
// says less keeps what lies past it, as a chunk of its own) and gathers the
// items of every INFO list.
int32_t readFile(HMMIO h, uint64_t fileSize, std::vector<Span> &spans, std::vector<Item> &items,
                 uint32_t *pdwRiffSize) {
    uint8_t head[12];
    if (fileSize < 12 || !readAt(h, 0, head, 12) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return unreadable("not a RIFF WAVE file");
    *pdwRiffSize = le32(head + 4);
    uint64_t infoBytes = 0;
    for (uint64_t at = 12; at < fileSize;) {
        uint8_t ck[12];
        Span s;
        s.at = at;
        if (fileSize - at < 8 || !readAt(h, at, ck, 8)) {
            s.size = fileSize - at; // a few bytes that are no chunk: kept as they are
            spans.push_back(s);
            break;
        }
        const uint64_t size = le32(ck + 4);
        s.size = std::min<uint64_t>(8 + size + (size & 1), fileSize - at);
        s.info = std::memcmp(ck, "LIST", 4) == 0 && size >= 4 && readAt(h, at + 8, ck + 8, 4) &&
                 std::memcmp(ck + 8, "INFO", 4) == 0;
        if (s.info) {
            if (8 + size > fileSize - at)
                return unreadable("the INFO list runs past the end of the file");
            infoBytes += size;
            if (infoBytes > kMaxInfoBytes) return unreadable("the INFO list is too large to edit");
            std::string list(size_t(size - 4), '\0');
            if (!list.empty() && !readAt(h, at + 12, list.data(), list.size()))
                return unreadable("the INFO list cannot be read");
            for (size_t p = 0; p + 8 <= list.size();) {
                const uint32_t n = le32(reinterpret_cast<const uint8_t *>(list.data()) + p + 4);
                if (n > list.size() - p - 8) return unreadable("an INFO item runs past its list");
                items.push_back({list.substr(p, 4), list.substr(p + 8, n)});
                p += 8 + n + (n & 1);
            }
        }
        spans.push_back(s);
        at += s.size;
    }
    return MORVANTE_ERR_NONE;
}

// The edits applied in their order; the items left.
std::vector<Item> edited(std::vector<Item> items, const MorvanteInfoEdit &e) {
    if (e.fRemoveAll) items.clear();
    for (uint32_t i = 0; i < e.nRemove; ++i)
        std::erase_if(items, [&](const Item &it) { return it.id == e.ppszRemove[i]; });
    for (uint32_t i = 0; i < e.nSet; ++i) {
        const std::string id = e.pSet[i].pszId;
        const char *text = e.pSet[i].pszText;
        auto first =
            std::find_if(items.begin(), items.end(), [&](const Item &it) { return it.id == id; });
        if (first == items.end()) {
            if (text && *text) items.push_back({id, std::string(text) + '\0'});
            continue;
        }
        const size_t keep = size_t(first - items.begin());
        // Every other item of the id goes; the first takes the new text.
        for (size_t j = items.size(); j-- > keep + 1;)
            if (items[j].id == id) items.erase(items.begin() + std::ptrdiff_t(j));
        if (text && *text)
            items[keep].bytes = std::string(text) + '\0';
        else
            items.erase(items.begin() + std::ptrdiff_t(keep));
    }
    return items;
}

std::string infoList(const std::vector<Item> &items) {
    std::string body = "INFO";
    for (const Item &it : items) {
        uint8_t size[4];
        putLe32(size, uint32_t(it.bytes.size()));
        body += it.id;
        body.append(reinterpret_cast<const char *>(size), 4);
        body += it.bytes;
        if (it.bytes.size() & 1) body += '\0';
    }
    uint8_t size[4];
    putLe32(size, uint32_t(body.size()));
    return std::string("LIST") + std::string(reinterpret_cast<const char *>(size), 4) + body;
}

bool copyBytes(HMMIO from, HMMIO to, uint64_t at, uint64_t n, std::vector<char> &buf) {
    if (mmioSeek(from, int64_t(at), MMIO_SEEK_SET) != int64_t(at)) return false;
    while (n) {
        const int32_t piece = int32_t(std::min<uint64_t>(n, buf.size()));
        if (mmioRead(from, buf.data(), piece) != piece || mmioWrite(to, buf.data(), piece) != piece)
            return false;
        n -= uint64_t(piece);
    }
    return true;
}

int32_t setInfo(const char *pszPath, const MorvanteInfoEdit *pEdit) {
    if (!pszPath || !pszPath[0] || !pEdit || pEdit->cbStruct < sizeof(MorvanteInfoEdit) ||
        (pEdit->nSet && !pEdit->pSet) || (pEdit->nRemove && !pEdit->ppszRemove))
        return MORVANTE_ERR_BADPARAM;
    for (uint32_t i = 0; i < pEdit->nSet; ++i)
        if (!printableId(pEdit->pSet[i].pszId)) return MORVANTE_ERR_BADPARAM;
    for (uint32_t i = 0; i < pEdit->nRemove; ++i)
        if (!printableId(pEdit->ppszRemove[i])) return MORVANTE_ERR_BADPARAM;

    MmioHandle src(mmioOpen(pszPath, nullptr, MMIO_READ | MMIO_ALLOCBUF));
    if (!src.h) return MORVANTE_ERR_OPENFAILED;
    const int64_t fileSize = mmioFileSize(src.h);
    std::vector<Span> spans;
    std::vector<Item> items;
    uint32_t riffSize = 0;
    if (fileSize < 0) return unreadable("the file's size cannot be read");
    if (const int32_t r = readFile(src.h, uint64_t(fileSize), spans, items, &riffSize)) return r;
    const std::vector<Item> now = edited(items, *pEdit);
    const size_t lists =
        size_t(std::count_if(spans.begin(), spans.end(), [](const Span &s) { return s.info; }));
    if (now == items && lists <= 1) return MORVANTE_ERR_NONE;

    const std::string list = now.empty() ? std::string() : infoList(now);
    uint64_t oldInfo = 0;
    for (const Span &s : spans)
        if (s.info) oldInfo += s.size;
    const uint64_t newSize = uint64_t(fileSize) - oldInfo + list.size();
    if (newSize - 8 > UINT32_MAX) {
        reasonSet("the file would pass the 4 GiB a WAVE file can hold");
        return MORVANTE_ERR_DESTCORRUPT;
    }
    // A RIFF size that told the file's length tells the new one; any other
    // (a streamed header's 0 or 0xFFFFFFFF, a size short of the end) moves
    // by what the list changed, or stays.
    uint32_t newRiff = riffSize;
    if (uint64_t(riffSize) + 8 == uint64_t(fileSize))
        newRiff = uint32_t(newSize - 8);
    else if (riffSize != 0 && riffSize != UINT32_MAX) {
        const int64_t moved = int64_t(list.size()) - int64_t(oldInfo);
        const int64_t r = int64_t(riffSize) + moved;
        if (r > 0 && r < int64_t(UINT32_MAX)) newRiff = uint32_t(r);
    }

    // Where the new list goes: where the first stood, or before "data".
    size_t listAt = spans.size();
    for (size_t i = 0; i < spans.size() && listAt == spans.size(); ++i)
        if (spans[i].info) listAt = i;
    if (listAt == spans.size()) {
        for (size_t i = 0; i < spans.size(); ++i) {
            char id[4] = {};
            if (spans[i].size >= 8 && readAt(src.h, spans[i].at, id, 4) &&
                std::memcmp(id, "data", 4) == 0) {
                listAt = i;
                break;
            }
        }
    }

    FileDest dest{};
    if (!fileDestPrepare(pszPath, &dest, false)) return MORVANTE_ERR_DESTCORRUPT;
    bool ok = true;
    {
        MmioHandle out(mmioOpenDescriptor(dest.tempFd, MMIO_WRITE | MMIO_ALLOCBUF));
        std::vector<char> buf(kCopyPiece);
        uint8_t head[12];
        std::memcpy(head, "RIFF", 4);
        putLe32(head + 4, newRiff);
        std::memcpy(head + 8, "WAVE", 4);
        ok = out.h && mmioWrite(out.h, head, 12) == 12;
        for (size_t i = 0; ok && i <= spans.size(); ++i) {
            if (i == listAt && !list.empty())
                ok = mmioWrite(out.h, list.data(), int32_t(list.size())) == int32_t(list.size());
            if (ok && i < spans.size() && !spans[i].info)
                ok = copyBytes(src.h, out.h, spans[i].at, spans[i].size, buf);
        }
        ok = ok && !mmioHadWriteError(out.h);
        if (out.h) ok = mmioClose(out.release(), 0) == 0 && ok;
    }
    // Everything is read: a file written in place may now be written.
    mmioClose(src.release(), 0);
    if (!ok) {
        fileDestAbandon(&dest);
        return MORVANTE_ERR_DESTCORRUPT;
    }
    return fileDestCommit(&dest) == 0 ? MORVANTE_ERR_NONE : MORVANTE_ERR_DESTCORRUPT;
}

} // namespace

extern "C" MORVANTE_API int32_t MorvanteSetInfo(const char *pszPath,
                                                const MorvanteInfoEdit *pEdit) {
    reasonClear();
    try {
        return setInfo(pszPath, pEdit);
    } catch (...) {
        reasonSet("not enough memory");
        return MORVANTE_ERR_DESTCORRUPT;
    }
}
