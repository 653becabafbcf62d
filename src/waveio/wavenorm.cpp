#include "waveio/wavenorm.h"

#include "platform/le.h"
#include "platform/reason.h"
#include "platform/waveformat.h"
#include "waveio/waveio.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kTailWave[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1,
                                   0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr uint8_t kTailRiff[12] = {0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6,
                                   0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr uint8_t kTailList[12] = {0x2F, 0x91, 0xCF, 0x11, 0xA5, 0xD6,
                                   0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
// The ambisonic B-format sub-formats: a PCM or float tag in their first
// bytes, then this in place of the base GUID's tail.
constexpr uint8_t kAmbisonicTail[14] = {0x00, 0x00, 0x21, 0x07, 0xD3, 0x11, 0x86,
                                        0x44, 0xC8, 0xC1, 0xCA, 0x00, 0x00, 0x00};

constexpr uint32_t kNoSize = 0xFFFFFFFF;
// A 64-bit size no file reaches, so that an offset plus a size never wraps.
constexpr uint64_t kMaxSize = UINT64_MAX / 4;
uint64_t capped(uint64_t v) {
    return std::min(v, kMaxSize);
}

uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t le64(const uint8_t *p) {
    return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}
void swapIn(uint8_t *p, size_t n) {
    std::reverse(p, p + n);
}

bool is4(const uint8_t *p, const char *s) {
    return std::memcmp(p, s, 4) == 0;
}

// A chunk id a writer would choose: four printable characters.
bool validId(const uint8_t *p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    return true;
}

std::string idText(const uint8_t *p) {
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += p[i] >= 0x20 && p[i] <= 0x7E ? char(p[i]) : '?';
    return s;
}

enum class Kind { Riff, Rifx, Rf64, Wave64, Other };

Kind kindOf(const uint8_t *pb, size_t cb) {
    if (cb >= 40 && is4(pb, "riff") && std::memcmp(pb + 4, kTailRiff, 12) == 0 &&
        is4(pb + 24, "wave") && std::memcmp(pb + 28, kTailWave, 12) == 0)
        return Kind::Wave64;
    if (cb < 12 || !is4(pb + 8, "WAVE")) return Kind::Other;
    if (is4(pb, "RIFF")) return Kind::Riff;
    if (is4(pb, "RIFX")) return Kind::Rifx;
    if (is4(pb, "RF64") || is4(pb, "BW64")) return Kind::Rf64;
    return Kind::Other;
}

// One chunk as the view holds it: its id, the size its header will say,
// and its contents, either bytes of the source (from src, held bytes of
// them, samples of swap bytes each reversed) or bytes made here.
struct Piece {
    uint8_t id[4];
    uint64_t size = 0; // the contents' size the file gives (the true one where it lies)
    uint64_t held = 0; // bytes of it the source holds
    uint64_t src = 0;
    uint8_t swap = 0;
    bool made = false;
    Bytes body;
};

class View final : public ByteSource {
  public:
    struct Seg {
        uint64_t at = 0, len = 0;
        uint64_t src = 0;
        uint8_t swap = 0;
        int32_t made = -1; // index into made_, or -1 for source bytes
    };
    View(ByteSourceRef src, std::vector<Seg> segs, std::vector<Bytes> made)
        : src_(std::move(src)), segs_(std::move(segs)), made_(std::move(made)) {
        size_ = segs_.empty() ? 0 : segs_.back().at + segs_.back().len;
    }
    int64_t readAt(uint64_t offset, void *p, size_t n) override {
        auto *out = static_cast<uint8_t *>(p);
        size_t done = 0;
        while (done < n && offset < size_) {
            const Seg &s = segOf(offset);
            const uint64_t in = offset - s.at;
            const size_t take = size_t(std::min<uint64_t>(n - done, s.len - in));
            if (s.made >= 0) {
                std::memcpy(out + done, made_[size_t(s.made)].data() + in, take);
            } else if (s.swap <= 1) {
                const int64_t r = src_->readAt(s.src + in, out + done, take);
                if (r < 0) return -1;
                done += size_t(r);
                offset += uint64_t(r);
                if (size_t(r) < take) break; // the source ends here
                continue;
            } else if (!readSwapped(s, in, out + done, take)) {
                return -1;
            }
            done += take;
            offset += take;
        }
        return int64_t(done);
    }
    int64_t size() override { return int64_t(size_); }
    bool identity(uint64_t *dev, uint64_t *ino) const override { return src_->identity(dev, ino); }

  private:
    const Seg &segOf(uint64_t offset) const {
        auto it = std::upper_bound(segs_.begin(), segs_.end(), offset,
                                   [](uint64_t o, const Seg &s) { return o < s.at; });
        return *(it - 1);
    }
    // Samples are reversed whole: the read is widened to the samples it
    // touches. A short last sample (a cut file) is left as it is.
    bool readSwapped(const Seg &s, uint64_t in, uint8_t *out, size_t take) const {
        const uint64_t w = s.swap;
        const uint64_t from = in / w * w;
        const uint64_t to = std::min<uint64_t>(s.len, (in + take + w - 1) / w * w);
        Bytes buf(size_t(to - from));
        const int64_t r = src_->readAt(s.src + from, buf.data(), buf.size());
        if (r < 0) return false;
        for (size_t i = 0; i + w <= size_t(r); i += size_t(w))
            swapIn(buf.data() + i, size_t(w));
        if (uint64_t(r) < in - from + take) std::fill(buf.begin() + r, buf.end(), 0);
        std::memcpy(out, buf.data() + (in - from), take);
        return true;
    }
    ByteSourceRef src_;
    std::vector<Seg> segs_;
    std::vector<Bytes> made_;
    uint64_t size_ = 0;
};

struct Reader {
    ByteSource &src;
    uint64_t size;
    bool at(uint64_t off, void *p, size_t n) {
        if (n == 0) return off <= size; // an empty chunk's contents: nothing to read
        return off + n <= size && src.readAt(off, p, n) == int64_t(n);
    }
};

// The header after a run of zero bytes from pos (a run of empty chunks of
// id 0), found a block at a time rather than a header at a time.
uint64_t pastZeros(Reader &rd, uint64_t pos) {
    uint8_t buf[65536];
    uint64_t at = pos;
    while (at < rd.size) {
        const size_t n = size_t(std::min<uint64_t>(sizeof buf, rd.size - at));
        if (!rd.at(at, buf, n)) return rd.size;
        const uint8_t *nz = std::find_if(buf, buf + n, [](uint8_t b) { return b != 0; });
        if (nz != buf + n) return pos + (at + uint64_t(nz - buf) - pos) / 8 * 8;
        at += n;
    }
    return rd.size;
}

// Swaps a big-endian format record's fields in place: the common header,
// cbSize and, for the extensible record, its fields and the GUID's first
// three.
void swapFormat(Bytes &f) {
    auto s16 = [&](size_t at) {
        if (at + 2 <= f.size()) swapIn(f.data() + at, 2);
    };
    auto s32 = [&](size_t at) {
        if (at + 4 <= f.size()) swapIn(f.data() + at, 4);
    };
    s16(0), s16(2), s32(4), s32(8), s16(12), s16(14), s16(16);
    if (f.size() >= 2 && le16(f.data()) == WAVE_FORMAT_EXTENSIBLE) {
        s16(18), s32(20), s32(24), s16(28), s16(30);
    }
}

// The fields of a format record the peers work out when the header leaves
// them: each change made is noted.
void fixFormat(Bytes &f, std::vector<std::string> &notes) {
    if (f.size() < 16) return;
    const uint16_t tag = le16(f.data());
    const uint16_t ch = le16(f.data() + 2);
    const uint16_t bits = le16(f.data() + 14);
    bool plain = tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT;
    if (tag == WAVE_FORMAT_EXTENSIBLE && f.size() >= WAVE_EXTENSIBLE_SIZE) {
        uint8_t *guid = f.data() + 24;
        const uint16_t sub = le16(guid);
        if ((sub == WAVE_FORMAT_PCM || sub == WAVE_FORMAT_IEEE_FLOAT) &&
            std::memcmp(guid + 2, kAmbisonicTail, sizeof kAmbisonicTail) == 0) {
            std::memcpy(guid + 2, kWaveSubFormatBase, sizeof kWaveSubFormatBase);
            notes.push_back(std::string("ambisonic B-format ") +
                            (sub == WAVE_FORMAT_PCM ? "PCM" : "float") + " sub-format: read as " +
                            (sub == WAVE_FORMAT_PCM ? "PCM" : "float"));
        }
        const uint16_t s = le16(guid);
        plain = std::memcmp(guid + 2, kWaveSubFormatBase, sizeof kWaveSubFormatBase) == 0 &&
                (s == WAVE_FORMAT_PCM || s == WAVE_FORMAT_IEEE_FLOAT);
    }
    if (!plain || ch == 0 || bits == 0) return;
    if (tag != WAVE_FORMAT_EXTENSIBLE && bits % 8 != 0 && bits < 32) {
        // A plain header has no room for the valid bits: the samples are
        // stored in whole bytes and read as that container.
        const uint16_t held = uint16_t((bits + 7) / 8 * 8);
        putLe16(f.data() + 14, held);
        notes.push_back(std::to_string(bits) + "-bit samples in a plain header: read as " +
                        std::to_string(held) + "-bit");
    }
    if (le16(f.data() + 12) == 0) {
        const uint32_t align = uint32_t(ch) * ((le16(f.data() + 14) + 7) / 8);
        if (align <= UINT16_MAX) {
            putLe16(f.data() + 12, uint16_t(align));
            notes.push_back("block align 0: taken as channels x bytes per sample (" +
                            std::to_string(align) + ")");
            if (le32(f.data() + 8) == 0) putLe32(f.data() + 8, le32(f.data() + 4) * align);
        }
    }
}

// A big-endian LIST's subchunk sizes in little-endian order.
Bytes swapList(Bytes b) {
    size_t at = 4;
    while (at + 8 <= b.size()) {
        const uint32_t n = be32(b.data() + at + 4);
        putLe32(b.data() + at + 4, n);
        at += 8 + uint64_t(n) + (n & 1);
    }
    return b;
}

// Chunks whose contents have no byte order of the file's: XML text, and ID3
// tags, which are big-endian whatever holds them. A big-endian file's are
// carried as they are.
bool orderFree(const uint8_t *id) {
    for (const char *s : {"iXML", "axml", "_PMX", "id3 ", "ID3 "})
        if (is4(id, s)) return true;
    return false;
}

int32_t refuse(const std::string &why) {
    reasonSet(why.c_str());
    return WIOERR_FILEERROR;
}

std::string sizeText(uint64_t v) {
    return v == kNoSize ? "0xFFFFFFFF" : std::to_string(v);
}

// The chunks of a RIFF, RIFX, RF64 or BW64 source, sizes as the peers read them.
int32_t walkRiff(Reader &rd, Kind kind, const uint8_t *head, std::vector<Piece> &pieces,
                 std::vector<std::string> &notes) {
    const bool big = kind == Kind::Rifx;
    auto rd32 = [&](const uint8_t *p) { return big ? be32(p) : le32(p); };
    const uint32_t riffClaim = rd32(head + 4);
    // RF64 says its sizes in "ds64"; the RIFF size there is -1 until it is read.
    bool sane = riffClaim != 0 && riffClaim != kNoSize;
    uint64_t formEnd = sane ? 8 + uint64_t(riffClaim) : rd.size;
    uint64_t ds64Data = 0;
    bool haveDs64 = false;
    bool lieNoted = false;
    if (!sane && kind != Kind::Rf64)
        notes.push_back("RIFF size " + sizeText(riffClaim) +
                        " (a streamed header): read to the end of the file");
    uint16_t blockAlign = 0;
    uint64_t pos = 12;
    while (pos + 8 <= rd.size) {
        uint8_t h[8];
        if (!rd.at(pos, h, 8)) break;
        const uint32_t claim = rd32(h + 4);
        if (pos >= formEnd) {
            // Past the form's end only an INFO list is taken; anything else
            // there is not part of the file.
            uint8_t type[4];
            if (!is4(h, "LIST") || !rd.at(pos + 8, type, 4) || !is4(type, "INFO") ||
                pos + 8 + claim > rd.size)
                break;
            notes.push_back("INFO list after the end of the RIFF form: read");
        } else if (!validId(h)) {
            // Zero filler reads as chunks of id 0; anything else ends the walk.
            if (le32(h) == 0 && claim == 0) {
                pos = pastZeros(rd, pos);
                continue;
            }
            break;
        }
        if (kind == Kind::Rf64 && is4(h, "ds64")) {
            uint8_t d[24];
            if (claim < 24 || !rd.at(pos + 8, d, 24))
                return refuse("its 'ds64' chunk is too short to hold the 64-bit sizes");
            haveDs64 = true;
            ds64Data = capped(le64(d + 8));
            if (!sane) {
                formEnd = 8 + capped(le64(d));
                sane = le64(d) != 0;
                if (!sane) formEnd = rd.size;
            }
            pos += 8 + uint64_t(claim) + (claim & 1);
            continue;
        }
        Piece p;
        std::memcpy(p.id, h, 4);
        p.src = pos + 8;
        uint64_t size = claim;
        if (is4(h, "data")) {
            if (kind == Kind::Rf64 && claim == kNoSize && haveDs64) {
                size = ds64Data;
            } else if ((claim == 0 || claim == kNoSize) && pos + 8 < rd.size) {
                uint8_t next[8];
                const bool chunkFollows = claim == 0 && rd.at(pos + 8, next, 8) && validId(next) &&
                                          pos + 16 + uint64_t(rd32(next + 4)) <= rd.size;
                if (!chunkFollows) {
                    const uint64_t end =
                        sane && formEnd > pos + 8 && formEnd <= rd.size ? formEnd : rd.size;
                    size = end - (pos + 8);
                    // A pad byte ends an odd run, unless a frame is one byte.
                    if ((size & 1) && blockAlign != 1) --size;
                    notes.push_back("'data' size " + sizeText(claim) +
                                    " (a streamed header): the data runs to the " +
                                    (end == rd.size ? "end of the file" : "end of the form") +
                                    " (" + std::to_string(size) + " bytes)");
                }
            }
        }
        p.size = size;
        p.held = std::min<uint64_t>(size, rd.size - p.src);
        const uint64_t end = p.src + size;
        if (sane && end > formEnd && pos < formEnd && !lieNoted) {
            lieNoted = true;
            notes.push_back("RIFF size " + std::to_string(formEnd - 8) +
                            " is smaller than the chunks it holds: read to the end of the file");
            formEnd = rd.size;
        }
        const bool wanted = is4(h, "fmt ") || is4(h, "data") || is4(h, "fact") || is4(h, "LIST");
        if (big && !wanted && !orderFree(h)) {
            // Copied as they are, its numbers would be read backwards by
            // every reader of the little-endian file.
            notes.push_back("chunk '" + idText(h) +
                            "' of the big-endian file left out (its numbers are big-endian, in a "
                            "layout not swapped here)");
        } else {
            if (big && !wanted)
                notes.push_back("chunk '" + idText(h) +
                                "' of the big-endian file carried as it is (it holds no numbers "
                                "in the file's byte order)");
            const bool small = p.held == size && size <= 65536;
            if (small && (is4(h, "fmt ") || (big && !is4(h, "data")))) {
                p.made = true;
                p.body.resize(size_t(size));
                if (!rd.at(p.src, p.body.data(), p.body.size())) break;
                if (big && is4(h, "fmt ")) swapFormat(p.body);
                if (big && is4(h, "fact") && p.body.size() >= 4) swapIn(p.body.data(), 4);
                if (big && is4(h, "LIST")) p.body = swapList(std::move(p.body));
                if (is4(h, "fmt ")) {
                    fixFormat(p.body, notes);
                    if (p.body.size() >= 16) blockAlign = le16(p.body.data() + 12);
                }
            }
            if (big && is4(h, "data")) {
                // Samples reversed by their container, from the format before.
                for (const Piece &q : pieces)
                    if (is4(q.id, "fmt ") && q.body.size() >= 16) {
                        const uint16_t ch = le16(q.body.data() + 2);
                        const uint16_t align = le16(q.body.data() + 12);
                        p.swap = uint8_t(ch && align % ch == 0 ? align / ch : 0);
                    }
            }
            pieces.push_back(std::move(p));
        }
        if (end > rd.size) break;
        pos = end + (size & 1);
    }
    if (kind == Kind::Rf64 && !haveDs64)
        for (const Piece &p : pieces)
            if (p.size == kNoSize && is4(p.id, "data"))
                return refuse("an RF64 file without its 'ds64' chunk: the data size is not "
                              "known");
    return WIOERR_NOERROR;
}

// The chunks of a Wave64 source: GUID ids, 64-bit sizes that count the
// 24-byte header, each chunk on an 8-byte boundary.
int32_t walkWave64(Reader &rd, std::vector<Piece> &pieces, std::vector<std::string> &notes) {
    uint64_t pos = 40;
    while (pos + 24 <= rd.size) {
        uint8_t h[24];
        if (!rd.at(pos, h, 24)) break;
        const uint64_t whole = capped(le64(h + 16));
        if (whole < 24) break;
        Piece p;
        const bool wave = std::memcmp(h + 4, kTailWave, 12) == 0;
        const bool list = is4(h, "list") && std::memcmp(h + 4, kTailList, 12) == 0;
        p.src = pos + 24;
        p.size = whole - 24;
        p.held = std::min<uint64_t>(p.size, rd.size - p.src);
        if (list) {
            std::memcpy(p.id, "LIST", 4);
            pieces.push_back(std::move(p));
        } else if (wave && (is4(h, "fmt ") || is4(h, "data") || is4(h, "fact"))) {
            std::memcpy(p.id, h, 4);
            if (is4(h, "fmt ") && p.held == p.size && p.size <= 65536) {
                p.made = true;
                p.body.resize(size_t(p.size));
                if (!rd.at(p.src, p.body.data(), p.body.size())) break;
                fixFormat(p.body, notes);
            }
            pieces.push_back(std::move(p));
        } else if (!(wave && is4(h, "junk"))) {
            notes.push_back("Wave64 chunk '" + idText(h) + "' left out");
        }
        if (p.src + p.size > rd.size) break;
        pos += (whole + 7) / 8 * 8;
    }
    return WIOERR_NOERROR;
}

// A stream whose header was written before its length was known: its
// header bytes held here, the sizes that lie set to the most the 32-bit
// sizes allow, and the rest of the stream read through as it comes, so that
// the data is read to the stream's end.
class StreamView final : public ByteSource {
  public:
    StreamView(ByteSourceRef src, Bytes head) : src_(std::move(src)), head_(std::move(head)) {}
    int64_t readAt(uint64_t offset, void *p, size_t n) override {
        auto *out = static_cast<uint8_t *>(p);
        size_t done = 0;
        if (offset < head_.size()) {
            done = size_t(std::min<uint64_t>(n, head_.size() - offset));
            std::memcpy(out, head_.data() + offset, done);
        }
        if (done == n) return int64_t(done);
        const int64_t r = src_->readAt(offset + done, out + done, n - done);
        return r < 0 ? -1 : int64_t(done) + r;
    }
    int64_t size() override { return src_->size(); }
    bool seekable() const override { return false; }

  private:
    ByteSourceRef src_;
    Bytes head_;
};

// The chunks of a stream's header are read up to the data; a header longer
// than this is left as it is.
constexpr size_t kMostStreamHead = 1u << 20;

int32_t normalizeStream(const ByteSourceRef &source, WaveNorm *pOut) {
    Bytes head(12);
    auto more = [&](size_t n) {
        const size_t at = head.size();
        head.resize(at + n);
        const int64_t r = source->readAt(at, head.data() + at, n);
        if (r < 0) return false;
        head.resize(at + size_t(r));
        return size_t(r) == n;
    };
    if (source->readAt(0, head.data(), 12) != 12 || !is4(head.data(), "RIFF") ||
        !is4(head.data() + 8, "WAVE"))
        return WIOERR_NOERROR;
    // The chunks before the data, read whole.
    uint16_t blockAlign = 0;
    size_t dataAt = 0;
    while (head.size() <= kMostStreamHead) {
        const size_t at = head.size();
        if (!more(8) || !validId(head.data() + at)) return WIOERR_NOERROR;
        if (is4(head.data() + at, "data")) {
            dataAt = at;
            break;
        }
        const uint32_t claim = le32(head.data() + at + 4);
        if (claim > kMostStreamHead || !more(size_t(claim) + (claim & 1))) return WIOERR_NOERROR;
        if (is4(head.data() + at, "fmt ") && claim >= 16) blockAlign = le16(head.data() + at + 20);
    }
    if (!dataAt) return WIOERR_NOERROR;
    const uint32_t riffClaim = le32(head.data() + 4);
    const uint32_t dataClaim = le32(head.data() + dataAt + 4);
    std::vector<std::string> notes;
    bool dataRuns = dataClaim == kNoSize;
    if (dataClaim == 0) {
        // A valid chunk header right after it: the 0 is true.
        dataRuns = more(8) && !validId(head.data() + dataAt + 8);
        if (head.size() > dataAt + 8 && head.size() < dataAt + 16) dataRuns = true;
    }
    const bool riffRuns = riffClaim == 0 || riffClaim == kNoSize;
    if (riffRuns)
        notes.push_back("RIFF size " + sizeText(riffClaim) +
                        " (a streamed header): read to the end of the stream");
    if (dataRuns) {
        notes.push_back("'data' size " + sizeText(dataClaim) +
                        " (a streamed header): the data runs to the end of the stream");
        // As much as the 32-bit sizes allow, in whole frames; the reads end
        // where the stream does.
        uint64_t most = UINT32_MAX - 1 - (dataAt + 8);
        if (blockAlign > 1) most -= most % blockAlign;
        most &= ~uint64_t(1);
        putLe32(head.data() + dataAt + 4, uint32_t(most));
        putLe32(head.data() + 4, uint32_t(dataAt + most));
    } else if (riffRuns) {
        const uint64_t end = dataAt + 8 + uint64_t(dataClaim) + (dataClaim & 1);
        putLe32(head.data() + 4, uint32_t(std::min<uint64_t>(end - 8, UINT32_MAX)));
    }
    if (notes.empty()) return WIOERR_NOERROR;
    pOut->view = std::make_shared<StreamView>(source, std::move(head));
    pOut->repairs = std::move(notes);
    return WIOERR_NOERROR;
}

} // namespace

const char *waveHeaderProblem(const uint8_t *pb, size_t cb) {
    if (cb >= 16 && is4(pb, "riff") && std::memcmp(pb + 4, kTailRiff, 12) == 0)
        return "a Wave64 file: the wave file handles, the options calls and the command "
               "line read it (sox or sndfile-convert can write it as WAVE)";
    if (cb < 12)
        return "no RIFF header: the file is shorter than one (if it is raw sound data, "
               "give sox its format: sox -t raw -r RATE -e signed -b 16 -c 1 IN OUT.wav)";
    if (is4(pb, "RIFX"))
        return "a RIFX (big-endian) file: the wave file handles, the options calls and the "
               "command line read it (sox IN OUT.wav writes it little-endian)";
    if (is4(pb, "RF64") || is4(pb, "BW64"))
        return "an RF64/BW64 header: the wave file handles, the options calls and the command "
               "line read it (sox IN OUT.wav writes it as WAVE)";
    if (!is4(pb, "RIFF"))
        return "no RIFF header: it is not a WAVE file (if it is raw sound data, give sox its "
               "format: sox -t raw -r RATE -e signed -b 16 -c 1 IN OUT.wav)";
    if (!is4(pb + 8, "WAVE")) return "a RIFF file, but not of the WAVE form";
    return nullptr;
}

int32_t waveNormalize(const ByteSourceRef &source, WaveNorm *pOut) {
    *pOut = WaveNorm{};
    if (!source) return WIOERR_NOERROR;
    if (!source->seekable()) {
        try {
            return normalizeStream(source, pOut);
        } catch (const std::bad_alloc &) {
            reasonSet(kReasonNoMemory);
            return WIOERR_NOMEM;
        }
    }
    const int64_t cb = source->size();
    if (cb < 0) return WIOERR_NOERROR;
    uint8_t head[40];
    const int64_t n = source->readAt(0, head, sizeof head);
    if (n < 0) return WIOERR_FILEERROR;
    const Kind kind = kindOf(head, size_t(n));
    if (kind == Kind::Other) return WIOERR_NOERROR;
    Reader rd{*source, uint64_t(cb)};
    std::vector<Piece> pieces;
    std::vector<std::string> notes;
    try {
        switch (kind) {
        case Kind::Rifx:
            notes.push_back("a RIFX (big-endian) file: read as WAVE");
            break;
        case Kind::Rf64:
            notes.push_back(std::string(is4(head, "BW64") ? "a BW64" : "an RF64") +
                            " file: read as WAVE through its 64-bit sizes");
            break;
        case Kind::Wave64:
            notes.push_back("a Wave64 file: read as WAVE");
            break;
        default:
            break;
        }
        const int32_t r = kind == Kind::Wave64 ? walkWave64(rd, pieces, notes)
                                               : walkRiff(rd, kind, head, pieces, notes);
        if (r != WIOERR_NOERROR) return r;
        if (notes.empty()) return WIOERR_NOERROR; // a plain file, read as it is

        // The view: a RIFF header, then each piece's header and contents
        // and its pad byte.
        std::vector<View::Seg> segs;
        std::vector<Bytes> made;
        uint64_t at = 0;
        auto addMade = [&](Bytes b) {
            if (b.empty()) return;
            View::Seg s;
            s.at = at;
            s.len = b.size();
            s.made = int32_t(made.size());
            at += b.size();
            made.push_back(std::move(b));
            segs.push_back(s);
        };
        // A cut file whose header claims more than 4 GiB: what it holds is
        // read, as far as that stays within 4 GiB.
        uint64_t end = 12;
        for (Piece &p : pieces) {
            if (end + 8 + p.size > UINT32_MAX && p.held < p.size &&
                end + 8 + p.held <= UINT32_MAX) {
                notes.push_back("its '" + idText(p.id) + "' chunk claims " +
                                std::to_string(p.size) +
                                " bytes, past the 4 GiB sizes are read up to, and the file holds " +
                                std::to_string(p.held) + ": what it holds is read");
                p.size = p.held;
            }
            end += 8 + p.size + (p.size & 1);
            if (p.held < p.size) break;
        }
        uint64_t claimed = 4; // the form's size as the view's header says it
        for (const Piece &p : pieces)
            claimed += 8 + p.size + (p.size & 1);
        Bytes top(12);
        std::memcpy(top.data(), "RIFF", 4);
        std::memcpy(top.data() + 8, "WAVE", 4);
        putLe32(top.data() + 4, uint32_t(std::min<uint64_t>(claimed, UINT32_MAX)));
        addMade(std::move(top));
        for (const Piece &p : pieces) {
            if (at + 8 + p.size > UINT32_MAX)
                return refuse("its '" + idText(p.id) + "' chunk ends past 4 GiB (" +
                              std::to_string(p.src + p.size) +
                              " bytes in): sizes are read up to 4 GiB (sox IN OUT.wav trim 0 "
                              "SECONDS cuts it into "
                              "parts that fit)");
            Bytes hd(8);
            std::memcpy(hd.data(), p.id, 4);
            putLe32(hd.data() + 4, uint32_t(p.size));
            addMade(std::move(hd));
            if (p.made) {
                addMade(p.body);
            } else if (p.held) {
                View::Seg s;
                s.at = at;
                s.len = p.held;
                s.src = p.src;
                s.swap = p.swap;
                segs.push_back(s);
                at += p.held;
            }
            if (p.held < p.size) break; // the source ends inside this chunk
            if (p.size & 1) addMade(Bytes(1, 0));
        }
        pOut->view = std::make_shared<View>(source, std::move(segs), std::move(made));
        pOut->repairs = std::move(notes);
        return WIOERR_NOERROR;
    } catch (const std::bad_alloc &) {
        reasonSet(kReasonNoMemory);
        return WIOERR_NOMEM;
    }
}
