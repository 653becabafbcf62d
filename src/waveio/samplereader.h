// The samples of a parsed WAVE file, read frame by frame: PCM of 8 to 32
// bits, float of 32 or 64 bits and G.711 mu-law and A-law (plain or in the
// extensible header), block ADPCM and IMA ADPCM decoded as they are read, as
// 16-bit integers or as floats, from any frame on. The bytes come from the file's source; a stream
// is read once, front to back, and so only seeks forward.
#pragma once

#include "codec/adpcm.h"
#include "waveio/wavefile.h"

#include <cstdint>
#include <memory>
#include <vector>

// What the samples are, as the reader reads them.
enum class SampleKind : uint8_t {
    Pcm,   // integer samples of 8 (unsigned), 16, 24 or 32 bits
    Float, // IEEE float of 32 or 64 bits
    Adpcm, // 4-bit block ADPCM
    G711,  // 8-bit mu-law or A-law (subFormat() says which)
    Ima,   // 4-bit IMA ADPCM blocks
};

// Results of the reader.
constexpr int SREAD_OK = 0;
constexpr int SREAD_BADFORMAT = 1; // the format cannot be read (the reason says why)
constexpr int SREAD_READERROR = 2; // the source could not be read
constexpr int SREAD_NOMEM = 3;
constexpr int SREAD_BADSEEK = 4; // past the end, or back on a stream (the reason says which)

class SampleReader {
  public:
    // A reader of the file's samples in *pOut, or null with SREAD_BADFORMAT
    // (the reason set) or SREAD_NOMEM.
    static int create(WaveFileRef file, std::unique_ptr<SampleReader> *pOut);

    SampleKind kind() const { return kind_; }
    uint16_t subFormat() const { return subFormat_; }
    uint32_t channels() const { return nChannels_; }
    uint32_t bits() const { return nBits_; }
    // The frames the reads give in all: what the source holds (a cut-off
    // data chunk counts what it holds), for ADPCM and IMA ADPCM cut at the
    // "fact" count.
    // For a stream, what the header promises until its end is met.
    uint64_t frames() const { return frames_; }
    uint64_t position() const { return pos_; }
    // The bytes of the data chunk that are read: its claim, or less where
    // the source ends first.
    uint64_t dataBytes() const { return dataBytes_; }
    bool stream() const { return !file_->source->seekable(); }
    const WaveFile &file() const { return *file_; }
    // The damaged ADPCM blocks decoded so far, each counted once however
    // often it is read; the first is the lowest-numbered of them.
    const tADPCMDAMAGE &damage() const { return damage_; }

    // Reads up to n frames at the position, interleaved: the frames read
    // (0 at the end), or -1 with SREAD_READERROR in *pErr.
    int64_t read(int16_t *p, uint32_t n, int *pErr);
    int64_t read(float *p, uint32_t n, int *pErr);
    // The position becomes frame (frames() at most). SREAD_BADSEEK leaves it
    // as it was; SREAD_READERROR leaves it at the end of what could be read.
    int seek(uint64_t frame);

    SampleReader(const SampleReader &) = delete;
    SampleReader &operator=(const SampleReader &) = delete;

  private:
    SampleReader() = default;
    template <class T> int64_t readAny(T *p, uint32_t n, int *pErr);
    // Reads PCM or float frames at the position into raw_; the frames read.
    int64_t readRaw(uint32_t n, int *pErr);
    // Decodes the run of blocks that holds the position into win_.
    bool fill(int *pErr);
    // Decodes the len bytes of IMA ADPCM blocks in raw_ into win_: the frames.
    uint64_t decodeIma(uint32_t len);
    bool blocks() const { return kind_ == SampleKind::Adpcm || kind_ == SampleKind::Ima; }
    // Reads source bytes at a data offset: the count (short at the end), or -1.
    int64_t readData(uint64_t offset, void *p, size_t n);
    void noteDamage(uint64_t iBlock, uint32_t nFrames, int32_t iPair);
    // The source ends cbData bytes into the data: the frames end there.
    void endAt(uint64_t cbData);
    // The frames cbData bytes of the data give.
    uint64_t framesIn(uint64_t cbData) const;

    WaveFileRef file_;
    SampleKind kind_ = SampleKind::Pcm;
    uint16_t subFormat_ = 0;
    uint32_t nChannels_ = 0;
    uint32_t nBits_ = 0;
    uint32_t cbFrame_ = 0; // PCM, float and G.711: bytes of one frame
    uint64_t dataOffset_ = 0;
    uint64_t dataBytes_ = 0; // the data chunk's claim, or what the source holds of it
    uint64_t frames_ = 0;
    uint64_t pos_ = 0;

    std::vector<uint8_t> raw_; // source bytes of a read or a run of blocks

    // ADPCM and IMA ADPCM: the decoded frames of a run of blocks, from frame
    // winStart_, winFrames_ of them, channels interleaved.
    const adpcmwaveformat_tag *lpwf_ = nullptr;
    waveformat_extended_tag pcm16_{};
    uint32_t cbBlock_ = 0;
    uint32_t framesPerBlock_ = 0; // of every whole block
    uint32_t blocksPerRun_ = 0;
    uint32_t cbStride_ = 0; // decoded bytes of one block
    std::vector<int16_t> win_;
    std::vector<uint32_t> out_;
    uint64_t winStart_ = 0;
    uint64_t winFrames_ = 0;
    bool winValid_ = false;
    // The damaged blocks of the run, counted once their frames are read.
    struct WinDamage {
        uint64_t block, startFrame;
        uint32_t frames;
        int32_t pair;
    };
    std::vector<WinDamage> winDamage_;
    tADPCMDAMAGE damage_{};
    std::vector<uint64_t> damageSeen_; // a bit per block counted
};
