// The samples of a source that the encoder cannot take as they are stored
// (G.711, IMA ADPCM, block ADPCM, or a channel count other than the
// output's): decoded by the sample reader, mixed to the output's channels,
// and presented as the 16-bit PCM bytes of a data chunk at the source's own
// data offset, so that the conversion reads them as it reads a 16-bit PCM
// source and writes the same bytes it writes for one.
#pragma once

#include "platform/source.h"
#include "waveio/samplereader.h"

#include <cstdint>
#include <memory>
#include <vector>

// How the output's channels are made from the source's: out[o] is the sum of
// weight[o][i] * in[i]. A pick (every output one source channel at full
// level) is copied sample by sample, without rounding.
struct ChannelMix {
    uint32_t nIn = 0, nOut = 0;
    double weight[2][8] = {};
    bool fPick = false;
    uint8_t pick[2] = {};
};

// The mix of nIn channels into nOut (1 or 2): the same count kept, 1 -> 2
// duplicated, 2 -> 1 as (L + R) / 2, 3 to 8 channels by the standard
// left/right weights of their speaker positions (channelMask when it names
// exactly nIn of the positions below, else the usual order for the count),
// then to mono as (L + R) / 2. False for a count it does not mix.
bool channelMixFor(uint32_t nIn, uint32_t nOut, uint32_t channelMask, ChannelMix *pMix);

class DecodedInput final : public ByteSource {
  public:
    DecodedInput(std::unique_ptr<SampleReader> reader, const ChannelMix &mix, uint64_t dataOffset);

    int64_t readAt(uint64_t offset, void *p, size_t n) override;
    // The data offset and the 16-bit bytes of every frame the reader gives.
    int64_t size() override;
    const SampleReader &reader() const { return *reader_; }
    uint32_t frameBytes() const { return 2 * mix_.nOut; }

  private:
    // Decodes the frames from frame on into cache_; false on a read error.
    bool decode(uint64_t frame, uint64_t wanted);

    std::unique_ptr<SampleReader> reader_;
    ChannelMix mix_;
    uint64_t base_;
    std::vector<uint8_t> cache_; // output bytes from cacheAt_ on
    uint64_t cacheAt_ = 0;       // in bytes after the base
    std::vector<int16_t> in16_;
    std::vector<float> inFloat_;
};
