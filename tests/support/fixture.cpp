/*
 * Builds RIFF files as bytes in memory, takes such files apart again and gives tests a folder to
 * work in. The builders nest: each returns plain bytes that the next takes as data, so wave goes
 * through riff to chunk, the one place where chunk sizes and pad bytes are written. parseRiff
 * reads the result back, holding each stated size to the bytes present. writesInto and
 * openDescriptors look at open files through /proc.
 */
#include "support/fixture.h"
#include <filesystem>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fx {

// Shifts make the byte order the same on any host: 0x1234 gives 34 12.
Bytes le16(uint16_t v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}
Bytes le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
Bytes str(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
Bytes cstr(std::string_view s) {
    Bytes b = str(s);
    b.push_back(0);
    return b;
}
Bytes zeros(size_t n) {
    return Bytes(n, 0);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Exactly four bytes come out whatever the length given, "fmt" becoming "fmt ", so the size field
// that follows stays at offset 4.
static Bytes id4(std::string_view id) {
    Bytes b = str(id.substr(0, 4));
    while (b.size() < 4)
        b.push_back(' ');
    return b;
}

Bytes chunk(std::string_view id, const Bytes &data, ChunkOpts o) {
    // An override changes the size field alone: the data is still written whole, and the pad byte
    // goes by its real length, not the stated one.
    Bytes out = cat({id4(id), le32(o.size.value_or(uint32_t(data.size()))), data});
    if (o.pad && (data.size() & 1)) out.push_back(0);
    return out;
}

Bytes list(std::string_view type, const Bytes &body, ChunkOpts o) {
    // The type counts as data, so a list with an empty body has size 4.
    Bytes data = cat({id4(type), body});
    return chunk("LIST", data, o);
}

Bytes riff(std::string_view form, const Bytes &body, std::optional<uint32_t> size) {
    Bytes data = cat({id4(form), body});
    ChunkOpts o;
    o.size = size;
    return chunk("RIFF", data, o);
}

Bytes wave(std::initializer_list<Bytes> chunks) {
    return riff("WAVE", cat(chunks));
}

Bytes fmtRaw(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t avg, uint16_t align,
             uint16_t bits, std::optional<uint16_t> cbSize, const Bytes &extra) {
    Bytes b = cat({le16(tag), le16(channels), le32(rate), le32(avg), le16(align), le16(bits)});
    // Without cbSize the record ends after 16 bytes and extra is ignored. A cbSize that differs
    // from extra's length is written as given.
    if (cbSize) b = cat({b, le16(*cbSize), extra});
    return b;
}

Bytes fmtPcm(uint16_t channels, uint32_t rate, uint16_t bits) {
    uint16_t align = uint16_t(channels * (bits / 8));
    return fmtRaw(1, channels, rate, rate * align, align, bits);
}

Bytes fmtAdpcm(uint16_t channels, uint32_t rate, uint16_t blockAlign, uint16_t samplesPerBlock) {
    static const int16_t c1[7] = {256, 512, 0, 192, 240, 460, 392};
    static const int16_t c2[7] = {0, -256, 0, 64, 0, -208, -232};
    Bytes extra = cat({le16(samplesPerBlock), le16(7)});
    for (int k = 0; k < 7; ++k)
        extra = cat({extra, le16(uint16_t(c1[k])), le16(uint16_t(c2[k]))});
    // The product needs 64 bits, since rate times blockAlign can pass 32. For example, 22050 * 512
    // / 1012 gives 11155; zero samples per block gives 0 instead of a division by zero.
    uint32_t avg = samplesPerBlock ? uint32_t(uint64_t(rate) * blockAlign / samplesPerBlock) : 0;
    return fmtRaw(2, channels, rate, avg, blockAlign, 4, uint16_t(extra.size()), extra);
}

Bytes infoItem(std::string_view id, std::string_view text) {
    return chunk(id, cstr(text));
}

Bytes infoList(std::initializer_list<std::pair<std::string_view, std::string_view>> items) {
    Bytes body;
    for (const auto &[id, text] : items) {
        Bytes item = infoItem(id, text);
        body.insert(body.end(), item.begin(), item.end());
    }
    return list("INFO", body);
}

Bytes pcm16(const std::vector<int16_t> &samples) {
    Bytes b;
    b.reserve(samples.size() * 2);
    for (int16_t s : samples) {
        b.push_back(uint8_t(uint16_t(s)));
        b.push_back(uint8_t(uint16_t(s) >> 8));
    }
    return b;
}

Bytes signal(size_t frames, uint16_t channels, uint16_t bits, uint32_t seed) {
    Bytes out;
    uint32_t x = seed * 2654435761u + 1;
    double phase = 0;
    for (size_t i = 0; i < frames; ++i) {
        // The step grows from 0.01 to just under 0.21 radians over 5000 frames, then starts over.
        phase += 0.01 + 0.2 * double(i % 5000) / 5000.0;
        for (uint16_t c = 0; c < channels; ++c) {
            x = x * 1664525u + 1013904223u;
            const double noise = double(int32_t(x >> 16) - 32768) / 32768.0;
            // The peak stays within 0.7 * 32000 = 22400, so no sample needs clipping.
            const double v = 0.6 * __builtin_sin(phase + c) + 0.1 * noise;
            const int s = int(v * 32000.0);
            // Level 0 becomes 128 in 8 bits; any other value of bits gives 16-bit samples.
            if (bits == 8) {
                out.push_back(uint8_t((s >> 8) + 128));
            } else {
                out.push_back(uint8_t(s));
                out.push_back(uint8_t(s >> 8));
            }
        }
    }
    return out;
}

// The first match wins. The id must have all four characters, and the pointer holds only while
// chunks is left unchanged.
const ParsedChunk *ParsedRiff::find(std::string_view id) const {
    for (const ParsedChunk &c : chunks)
        if (c.id == id) return &c;
    return nullptr;
}

ParsedRiff parseRiff(const Bytes &f) {
    ParsedRiff r;
    auto rd32 = [&](size_t at) {
        return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 |
               uint32_t(f[at + 3]) << 24;
    };
    // Too short for a RIFF header: the form stays empty and the size 0.
    if (f.size() < 12) return r;
    r.riffSize = rd32(4);
    r.form.assign(f.begin() + 8, f.begin() + 12);
    // Chunks are looked for up to the stated RIFF size or the file's end, whichever comes first.
    const size_t end = std::min(f.size(), size_t(8) + r.riffSize);
    for (size_t at = 12; at + 8 <= end;) {
        ParsedChunk c;
        c.id.assign(f.begin() + long(at), f.begin() + long(at) + 4);
        c.offset = at;
        c.size = rd32(at + 4);
        // The size field is kept as written, while the data stops at the end of the file.
        const size_t n = std::min(size_t(c.size), f.size() - (at + 8));
        c.data.assign(f.begin() + long(at) + 8, f.begin() + long(at + 8 + n));
        r.chunks.push_back(c);
        // Odd data is taken to have a pad byte: a size of 5 moves on by 14.
        at += 8 + size_t(c.size) + (c.size & 1);
    }
    return r;
}

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "morvante-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string TempDir::write(std::string_view name, const Bytes &bytes) const {
    std::string p = file(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p);
    return p;
}

std::vector<std::string> TempDir::leftovers() const {
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir_))
        if (e.path().filename().string().find(".morvante-") != std::string::npos)
            found.push_back(e.path().string());
    return found;
}

bool writesInto(int pid, const std::string &dir) {
    // The links in /proc show resolved paths, so dir is resolved too. The final slash keeps
    // "/tmp/a" from matching "/tmp/ab".
    const std::string folder = std::filesystem::weakly_canonical(dir).string() + "/";
    std::error_code ec;
    for (const auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code ec2;
        const std::string target = std::filesystem::read_symlink(e.path(), ec2).string();
        // A descriptor closed meanwhile leaves an empty target, which is passed over here.
        if (target.rfind(folder, 0) != 0) continue;
        const std::string name = target.substr(folder.size());
        if (name.find('/') != std::string::npos) continue;
        if ((name[0] == '#' && name.find(" (deleted)") != std::string::npos) ||
            name.find(".morvante-") != std::string::npos)
            return true;
    }
    return false;
}

Bytes readFile(const std::string &path) {
    // A file that cannot be opened reads the same as an empty one.
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t openDescriptors() {
    size_t n = 0;
    // The iterator's own descriptor may be counted too, so compare two counts rather than rely on
    // one.
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

} // namespace fx
