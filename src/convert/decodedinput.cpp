#include "convert/decodedinput.h"

#include "codec/pcm.h"
#include "platform/le.h"
#include "platform/reason.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace {

// -3 dB: what a centre or surround channel gives each side it goes to.
constexpr double kMinus3dB = 0.70710678118654752440;

// The left and right weights of each speaker position of the extensible
// header's channel mask, bit by bit: front left, front right, front centre,
// low frequency (dropped), back left, back right, front left and right of
// centre, back centre, side left, side right, then the top positions as the
// floor positions under them.
constexpr double kSpeaker[18][2] = {
    {1, 0},                 // front left
    {0, 1},                 // front right
    {kMinus3dB, kMinus3dB}, // front centre
    {0, 0},                 // low frequency
    {kMinus3dB, 0},         // back left
    {0, kMinus3dB},         // back right
    {1, 0},                 // front left of centre
    {0, 1},                 // front right of centre
    {kMinus3dB, kMinus3dB}, // back centre
    {kMinus3dB, 0},         // side left
    {0, kMinus3dB},         // side right
    {kMinus3dB, kMinus3dB}, // top centre
    {1, 0},                 // top front left
    {kMinus3dB, kMinus3dB}, // top front centre
    {0, 1},                 // top front right
    {kMinus3dB, 0},         // top back left
    {kMinus3dB, kMinus3dB}, // top back centre
    {0, kMinus3dB},         // top back right
};
constexpr uint32_t kKnownPositions = (1u << 18) - 1;

// The positions of 3 to 8 channels without a mask that names them: 3.0,
// quadraphonic, 5.0, 5.1, 6.1 and 7.1, as WAVE files lay them out.
constexpr uint32_t kUsualMask[9] = {0, 0, 0, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};

// Frames decoded per step of a read.
constexpr uint64_t kStepFrames = 8192;

} // namespace

bool channelMixFor(uint32_t nIn, uint32_t nOut, uint32_t channelMask, ChannelMix *pMix) {
    ChannelMix m;
    m.nIn = nIn;
    m.nOut = nOut;
    if (nOut < 1 || nOut > 2 || nIn < 1 || nIn > 8) return false;
    if (nIn == nOut || nIn == 1) {
        // The same channels, or mono heard on both sides.
        m.fPick = true;
        m.pick[0] = 0;
        m.pick[1] = uint8_t(nIn == 1 ? 0 : 1);
        *pMix = m;
        return true;
    }
    double lr[2][8] = {};
    if (nIn == 2) {
        lr[0][0] = 1;
        lr[1][1] = 1;
    } else {
        uint32_t mask = channelMask;
        if ((mask & ~kKnownPositions) || uint32_t(std::popcount(mask)) != nIn)
            mask = kUsualMask[nIn];
        for (uint32_t i = 0, bit = 0; i < nIn; ++i, ++bit) {
            while (!(mask & (1u << bit)))
                ++bit;
            lr[0][i] = kSpeaker[bit][0];
            lr[1][i] = kSpeaker[bit][1];
        }
    }
    for (uint32_t i = 0; i < nIn; ++i) {
        if (nOut == 2) {
            m.weight[0][i] = lr[0][i];
            m.weight[1][i] = lr[1][i];
        } else {
            m.weight[0][i] = (lr[0][i] + lr[1][i]) / 2;
        }
    }
    *pMix = m;
    return true;
}

DecodedInput::DecodedInput(std::unique_ptr<SampleReader> reader, const ChannelMix &mix,
                           uint64_t dataOffset)
    : reader_(std::move(reader)), mix_(mix), base_(dataOffset) {}

int64_t DecodedInput::size() {
    return int64_t(base_ + reader_->frames() * frameBytes());
}

bool DecodedInput::decode(uint64_t frame, uint64_t wanted) {
    cache_.clear();
    cacheAt_ = frame * frameBytes();
    if (frame != reader_->position() && reader_->seek(frame) != SREAD_OK) return false;
    const uint32_t nIn = mix_.nIn, nOut = mix_.nOut;
    const uint32_t n = uint32_t(std::clamp<uint64_t>(wanted, 1, kStepFrames));
    int err = SREAD_OK;
    int64_t got;
    try {
        cache_.resize(size_t(n) * frameBytes());
        if (mix_.fPick) {
            in16_.resize(size_t(n) * nIn);
            got = reader_->read(in16_.data(), n, &err);
        } else {
            inFloat_.resize(size_t(n) * nIn);
            got = reader_->read(inFloat_.data(), n, &err);
        }
    } catch (const std::bad_alloc &) {
        reasonSet(kReasonNoMemory);
        return false;
    }
    if (got < 0) return false;
    uint8_t *out = cache_.data();
    for (int64_t f = 0; f < got; ++f) {
        for (uint32_t o = 0; o < nOut; ++o) {
            int16_t s;
            if (mix_.fPick) {
                s = in16_[size_t(f) * nIn + mix_.pick[o]];
            } else {
                // Summed in double from the float samples, then rounded and
                // clipped as a float source is reduced.
                double x = 0;
                for (uint32_t i = 0; i < nIn; ++i)
                    x += mix_.weight[o][i] * double(inFloat_[size_t(f) * nIn + i]);
                s = pcmFloatTo16(x);
            }
            putLe16(out, uint16_t(s));
            out += 2;
        }
    }
    cache_.resize(size_t(got) * frameBytes());
    return true;
}

int64_t DecodedInput::readAt(uint64_t offset, void *p, size_t n) {
    auto *to = static_cast<uint8_t *>(p);
    size_t done = 0;
    // Nothing but the samples is read through this source; the bytes before
    // them read as zeros.
    if (offset < base_) {
        const size_t k = size_t(std::min<uint64_t>(n, base_ - offset));
        std::memset(to, 0, k);
        done = k;
    }
    const uint32_t cb = frameBytes();
    while (done < n) {
        const uint64_t at = offset + done - base_;
        if (at >= cacheAt_ && at < cacheAt_ + cache_.size()) {
            const size_t k = size_t(std::min<uint64_t>(n - done, cacheAt_ + cache_.size() - at));
            std::memcpy(to + done, cache_.data() + (at - cacheAt_), k);
            done += k;
            continue;
        }
        const uint64_t frame = at / cb;
        if (frame >= reader_->frames()) break;
        if (!decode(frame, (at % cb + (n - done) + cb - 1) / cb)) {
            if (!reasonText()[0]) reasonSet("the source could not be read");
            return -1;
        }
        if (cache_.empty()) break; // the source ended before its header said
    }
    return int64_t(done);
}
