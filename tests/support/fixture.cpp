#include "support/fixture.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fx {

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

static Bytes id4(std::string_view id) {
    Bytes b = str(id.substr(0, 4));
    while (b.size() < 4)
        b.push_back(' ');
    return b;
}

Bytes chunk(std::string_view id, const Bytes &data, ChunkOpts o) {
    Bytes out = cat({id4(id), le32(o.size.value_or(uint32_t(data.size()))), data});
    if (o.pad && (data.size() & 1)) out.push_back(0);
    return out;
}

Bytes list(std::string_view type, const Bytes &body, ChunkOpts o) {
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
    uint32_t avg = uint32_t(uint64_t(rate) * blockAlign / samplesPerBlock);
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

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morvante-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
}

TempDir::~TempDir() {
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

Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace fx
