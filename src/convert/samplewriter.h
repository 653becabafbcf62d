// A WAVE file written from samples a host hands over piece by piece: PCM
// (8 or 16 bits) or block ADPCM, encoded in runs of whole blocks on the
// threads a conversion would use, into the same bytes a conversion of a
// 16-bit PCM file holding those samples writes.
#pragma once

#include "convert/wavedest.h"
#include "riff/riffsup.h"

#include <cstdint>
#include <memory>
#include <vector>

enum class SampleEncoding : uint8_t { Pcm8 = 1, Pcm16 = 2, Adpcm = 3 };

struct SampleFormat {
    uint32_t nRate;
    uint16_t nChannels;
    SampleEncoding encoding;
    uint8_t iQuality;         // ADPCM: as adpcmEncoderFor numbers it
    uint16_t wFramesPerBlock; // ADPCM: 0 the format's rule
    bool fFullLastBlock;      // ADPCM: the last block padded with silence to full size
};

class SampleWriter {
  public:
    SampleWriter();
    ~SampleWriter();
    SampleWriter(const SampleWriter &) = delete;
    SampleWriter &operator=(const SampleWriter &) = delete;

    // Where the file goes: the caller opens it (waveDestOpenFile or
    // waveDestOpenSink) before begin, and commits it after finish.
    WaveDest &dest() { return dest_; }
    // Checks the format for the file begun in dest(); false with a reason
    // when the format cannot be written.
    bool begin(const SampleFormat &format);
    // An INFO item to write; only before the first samples. False for an
    // id the INFO table lacks or memory that ran out.
    bool setInfo(FOURCC id, const char *pszText, size_t cch);
    // Interleaved frames; false when they could not be written (the reason
    // is set). A file destination whose data passes 4 GiB becomes RF64;
    // a sink's is refused there.
    bool write(const int16_t *pFrames, uint32_t nFrames);
    // Finishes the file: the last block, the sizes and the frame count. The
    // destination is then ready for its commit (dest()).
    bool finish();
    uint64_t framesWritten() const { return frames_; }
    uint32_t channels() const { return format_.nChannels; }

  private:
    bool startData();
    // A run of blocks given to the pool: its samples, where its blocks go,
    // and the batch that codes them.
    struct Run;
    // Hands the whole blocks pending (with fLast, the last short one too)
    // to the pool as a run, and writes the run before it, which the pool
    // coded meanwhile; with fLast, writes this one too.
    bool flushBlocks(bool fLast);
    // Waits for a run given to the pool and writes its blocks.
    bool writeRun(Run &run);

    SampleFormat format_{};
    WaveDest dest_;
    tINFOCHUNK *info_ = nullptr;
    bool fDataBegun_ = false;
    bool fFailed_ = false;
    uint64_t frames_ = 0;
    uint64_t cbData_ = 0; // data bytes written
    int64_t dataAt_ = 0;  // where the data chunk's header lies
    // ADPCM: the format record, the 16-bit samples of blocks not yet coded,
    // and two runs, so that the pool codes one while the next fills.
    std::vector<uint8_t> adpcmFormat_;
    uint32_t cbBlockIn_ = 0;  // 16-bit sample bytes of one block
    uint32_t cbBlockOut_ = 0; // bytes of one coded block
    uint32_t nBlocksPerRun_ = 0;
    unsigned nThreads_ = 1;
    std::vector<uint8_t> pending_; // sample bytes of the blocks not yet coded
    std::unique_ptr<Run> runs_[2];
    unsigned nextRun_ = 0;
    std::vector<uint8_t> bytes_; // PCM: the converted bytes of one write
};
