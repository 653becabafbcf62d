// Builds WAVE files in memory for tests: chunks, lists, odd sizes, missing pad
// bytes and lying size fields, so that each test shows exactly the bytes it
// is about.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fx {

using Bytes = std::vector<uint8_t>;

Bytes le16(uint16_t v);
Bytes le32(uint32_t v);
Bytes str(std::string_view s);                 // the characters, no terminator
Bytes cstr(std::string_view s);                // the characters and a terminator
Bytes cat(std::initializer_list<Bytes> parts); // concatenation
Bytes zeros(size_t n);

struct ChunkOpts {
    std::optional<uint32_t> size; // the size field written, instead of the data's length
    bool pad = true;              // write the pad byte after odd-sized data
};

// id + size + data (+ pad byte).
Bytes chunk(std::string_view id, const Bytes &data, ChunkOpts o = {});
// "LIST" + size + type + body.
Bytes list(std::string_view type, const Bytes &body, ChunkOpts o = {});
// "RIFF" + size + form + body.
Bytes riff(std::string_view form, const Bytes &body, std::optional<uint32_t> size = {});
// A RIFF WAVE file around the given chunks.
Bytes wave(std::initializer_list<Bytes> chunks);

// "fmt " contents.
Bytes fmtPcm(uint16_t channels, uint32_t rate, uint16_t bits); // 16 bytes
Bytes fmtRaw(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t avg, uint16_t align,
             uint16_t bits, std::optional<uint16_t> cbSize = {}, const Bytes &extra = {});
// A standard 50-byte ADPCM format record.
Bytes fmtAdpcm(uint16_t channels, uint32_t rate, uint16_t blockAlign, uint16_t samplesPerBlock);

// An INFO subchunk: id, size of text + terminator, text, terminator, pad.
Bytes infoItem(std::string_view id, std::string_view text);
// LIST "INFO" with the given items in order.
Bytes infoList(std::initializer_list<std::pair<std::string_view, std::string_view>> items);

Bytes pcm16(const std::vector<int16_t> &samples);
// Deterministic test signal: a sweep with noise, n frames of the given frame size.
Bytes signal(size_t frames, uint16_t channels, uint16_t bits, uint32_t seed = 1);

// The subchunks of a RIFF file's first chunk, as written.
struct ParsedChunk {
    std::string id;
    size_t offset; // of the chunk header in the file
    uint32_t size;
    Bytes data;
};
struct ParsedRiff {
    std::string form;
    uint32_t riffSize = 0;
    std::vector<ParsedChunk> chunks;
    const ParsedChunk *find(std::string_view id) const;
};
ParsedRiff parseRiff(const Bytes &file);

// A directory that removes itself and all it holds.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return dir_; }
    // Writes the bytes to a file in the directory and returns its path.
    std::string write(std::string_view name, const Bytes &bytes) const;
    std::string file(std::string_view name) const { return (dir_ / name).string(); }
    // The conversion's temporary destinations (".morvante-" in the name)
    // anywhere below the directory: what a finished or failed job must not
    // leave behind.
    std::vector<std::string> leftovers() const;

  private:
    std::filesystem::path dir_;
};

Bytes readFile(const std::string &path);
// How many descriptors this process holds open: a call that keeps none
// leaves the count as it found it.
size_t openDescriptors();

// Whether the process pid holds open a temporary file of a conversion in the
// folder dir: one without a name (the kernel shows it as "dir/#N (deleted)")
// or one named ".NAME.morvante-XXXXXX". Lets a test catch a job in the act.
bool writesInto(int pid, const std::string &dir);

} // namespace fx
