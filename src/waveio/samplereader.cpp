/*
 * Turns the data chunk of a parsed wave file into interleaved 16-bit or float samples. create()
 * checks the format header once and stores the sizes that later arithmetic divides by. Both read()
 * overloads go through readAny(), which loads plain formats with readRaw() and converts them, and
 * serves block formats from a window of decoded frames that fill() replaces when pos_ leaves it.
 * seek() just sets pos_, and source offsets are worked out from it at the next read. When the
 * source ends early, endAt() lowers dataBytes_ and frames_, so later reads stop there.
 */
#include "waveio/samplereader.h"

#include "codec/g711.h"
#include "codec/imaadpcm.h"
#include "codec/pcm.h"
#include "platform/le.h"
#include "platform/reason.h"
#include "waveio/wavesup.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Source bytes (or decoded ones, the wider) handled per step: enough for the
// decoder to work on many blocks side by side and for reads to cost little
// beside it, small enough that a seek decodes little it does not need.
constexpr uint32_t kStepBytes = 128u << 10;

// Formats the reason for a refused header. The format string may use up to three unsigned values,
// and arguments it does not use are ignored. The callers here drop the result and return their own
// SREAD code.
bool refuse(const char *fmt, unsigned a = 0, unsigned b = 0, unsigned c = 0) {
    char text[192];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    reasonSet(text);
    return false;
}

int32_t signed24(const uint8_t *p) {
    // The three bytes go into the top of the word, so that the shift back down copies the sign
    // bit: FF FF FF becomes 0xFFFFFF00 and then -1, and 00 00 80 becomes -8388608.
    return int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
}

} // namespace

int SampleReader::create(WaveFileRef file, std::unique_ptr<SampleReader> *pOut) {
    // Cleared before anything can fail, so every refusal below leaves the caller with null.
    pOut->reset();
    std::unique_ptr<SampleReader> r;
    try {
        r.reset(new SampleReader);
    } catch (const std::bad_alloc &) {
        reasonSet(kReasonNoMemory);
        return SREAD_NOMEM;
    }
    const tWAVEIOCB *lpwio = file->lpwio;
    const waveformat_extended_tag &wfx = lpwio->wfx;
    // The bytes of the format record actually held. Fields behind the basic header are read only
    // after a check against it or against wioFormatRecordComplete().
    const size_t cbRecord = wioFormatRecordSize(lpwio);
    uint16_t kind = wfx.wFormatTag;
    if (kind == WAVE_FORMAT_EXTENSIBLE) {
        // The extension is 22 bytes behind the 18-byte basic header, 40 in all. Both the claim in
        // cbSize and the bytes held must cover it before the sub-format is looked up.
        if (wfx.cbSize < 22 || cbRecord < WAVE_EXTENSIBLE_SIZE) {
            refuse("the extensible format header is cut short (%u bytes of 40)",
                   unsigned(cbRecord));
            return SREAD_BADFORMAT;
        }
        kind = waveSubFormat(&wfx, cbRecord);
    }
    r->subFormat_ = kind;
    r->nChannels_ = wfx.nChannels;
    r->nBits_ = wfx.wBitsPerSample;
    const uint32_t nBits = wfx.wBitsPerSample;
    // The tag itself must be ADPCM: an extensible header has other fields after cbSize, so the
    // cast below would misread it. Such a file falls through to the last refusal.
    if (kind == WAVE_FORMAT_ADPCM && wfx.wFormatTag == WAVE_FORMAT_ADPCM) {
        // What the decoding conversion takes, and nothing else.
        r->kind_ = SampleKind::Adpcm;
        const auto *lpwf = reinterpret_cast<const adpcmwaveformat_tag *>(&wfx);
        // The order matters: the record must be known to be complete before the later tests look
        // at fields beyond cbSize. The last test also fills pcm16_, the 16-bit format that the
        // decoder writes.
        if (!wioFormatRecordComplete(lpwio) || !adpcmIsValidFormat(&wfx) ||
            lpwf->wSamplesPerBlock < ADPCM_HEADER_FRAMES ||
            !adpcmBlockFrames(wfx.nBlockAlign, wfx.nChannels) ||
            !adpcmBuildFormatHeader(&wfx, &r->pcm16_, 16)) {
            refuse("the ADPCM format header is not valid for decoding");
            return SREAD_BADFORMAT;
        }
        if (wfx.nSamplesPerSec == 0 || wfx.nSamplesPerSec > ADPCM_MAX_RATE) {
            refuse("%u Hz; ADPCM is read at 1 to %u Hz, as it is written",
                   unsigned(wfx.nSamplesPerSec), unsigned(ADPCM_MAX_RATE));
            return SREAD_BADFORMAT;
        }
        // Points into the file's own control block, which lives as long as file_ does.
        r->lpwf_ = lpwf;
        r->cbBlock_ = wfx.nBlockAlign;
        r->framesPerBlock_ = adpcmUnitFrames(lpwf, wfx.nBlockAlign);
        r->cbStride_ = uint32_t(adpcmDecodedFrames(lpwf, wfx.nBlockAlign)) * r->pcm16_.nBlockAlign;
        // The larger of the encoded and decoded block size sets the run. With blocks of 1024 bytes
        // that decode to 4096, 131072 / 4096 gives 32 blocks; a block larger than the step still
        // gets a run of one.
        r->blocksPerRun_ = std::max(1u, kStepBytes / std::max(r->cbBlock_, r->cbStride_));
    } else if (kind == WAVE_FORMAT_PCM || kind == WAVE_FORMAT_IEEE_FLOAT) {
        const bool fFloat = kind == WAVE_FORMAT_IEEE_FLOAT;
        r->kind_ = fFloat ? SampleKind::Float : SampleKind::Pcm;
        // These widths are all whole bytes, and readAny() relies on the list: its default case
        // takes whatever is left to be 64-bit float.
        if (fFloat ? (nBits != 32 && nBits != 64)
                   : (nBits != 8 && nBits != 16 && nBits != 24 && nBits != 32)) {
            refuse(fFloat ? "%u-bit float; 32 or 64 bits are read"
                          : "%u-bit PCM; 8, 16, 24 or 32 bits are read",
                   nBits);
            return SREAD_BADFORMAT;
        }
        if (wfx.nChannels == 0) {
            refuse("the format header gives 0 channels");
            return SREAD_BADFORMAT;
        }
        // Samples are read frame by frame: a header whose frame size says
        // otherwise does not describe its data.
        const uint32_t frame = uint32_t(wfx.nChannels) * (nBits / 8);
        if (wfx.nBlockAlign != frame) {
            refuse("the format header's frame size (%u bytes) is not %u bytes; the header is "
                   "broken",
                   unsigned(wfx.nBlockAlign), frame);
            return SREAD_BADFORMAT;
        }
        r->cbFrame_ = frame;
    } else if (kind == WAVE_FORMAT_ALAW || kind == WAVE_FORMAT_MULAW) {
        r->kind_ = SampleKind::G711;
        if (nBits != 8) {
            refuse("%u-bit G.711; its samples are 8 bits", nBits);
            return SREAD_BADFORMAT;
        }
        if (wfx.nChannels == 0) {
            refuse("the format header gives 0 channels");
            return SREAD_BADFORMAT;
        }
        if (wfx.nBlockAlign != wfx.nChannels) {
            refuse("the format header's frame size (%u bytes) is not %u bytes; the header is "
                   "broken",
                   unsigned(wfx.nBlockAlign), unsigned(wfx.nChannels));
            return SREAD_BADFORMAT;
        }
        r->cbFrame_ = wfx.nChannels;
    } else if (kind == WAVE_FORMAT_IMA_ADPCM && wfx.wFormatTag == WAVE_FORMAT_IMA_ADPCM) {
        r->kind_ = SampleKind::Ima;
        if (nBits != 4) {
            refuse("%u-bit IMA ADPCM; 4 bits are read", nBits);
            return SREAD_BADFORMAT;
        }
        if (wfx.nChannels == 0) {
            refuse("the format header gives 0 channels");
            return SREAD_BADFORMAT;
        }
        // The frames of a block follow from its size; the header's count
        // (after cbSize) says how many of them a block holds.
        const uint32_t fit = imaBlockFrames(wfx.nBlockAlign, wfx.nChannels);
        // The first two bytes behind the 18-byte basic header, low byte first: F9 01 is 505
        // frames. They count only if cbSize covers them and the record holds 20 bytes; otherwise
        // the block size decides.
        const auto *extra = reinterpret_cast<const uint8_t *>(&wfx) + 18;
        const uint32_t perBlock =
            wfx.cbSize >= 2 && cbRecord >= 20 ? uint32_t(extra[0] | extra[1] << 8) : fit;
        // A count below what fits is accepted and the rest of each block is left undecoded. A
        // larger one would ask for frames the block does not have.
        if (fit < 2 || perBlock == 0 || perBlock > fit) {
            refuse("the IMA ADPCM header gives %u frames per block, and its block of %u bytes "
                   "holds %u",
                   perBlock, unsigned(wfx.nBlockAlign), fit);
            return SREAD_BADFORMAT;
        }
        r->cbBlock_ = wfx.nBlockAlign;
        r->framesPerBlock_ = perBlock;
        r->cbStride_ = perBlock * 2 * wfx.nChannels;
        r->blocksPerRun_ = std::max(1u, kStepBytes / std::max(r->cbBlock_, r->cbStride_));
    } else {
        char name[64];
        wsupGetFormatNameOf(&wfx, cbRecord, name, sizeof name);
        // A name that starts with '<' is replaced by plain words; the tag number in the message
        // still identifies the format.
        if (name[0] == '<') std::snprintf(name, sizeof name, "an unknown format");
        char text[192];
        std::snprintf(text, sizeof text,
                      "%s (format tag 0x%04X) is not read; PCM, float, G.711, ADPCM and IMA "
                      "ADPCM are",
                      name, unsigned(wfx.wFormatTag));
        reasonSet(text);
        return SREAD_BADFORMAT;
    }

    // What the data chunk holds: its claim, as far as the source goes. A
    // stream's end is found when it is met.
    if (lpwio->dwDataOffset) {
        r->dataOffset_ = lpwio->dwDataOffset;
        r->dataBytes_ = lpwio->dwDataBytes;
        // A claim of 1000 bytes at offset 44 in a source of 544 bytes is cut to 500, and an offset
        // beyond the end gives 0. A stream, or a source of unknown size, keeps the claim.
        const int64_t size = file->source->seekable() ? file->source->size() : -1;
        if (size >= 0)
            r->dataBytes_ = std::min<uint64_t>(
                r->dataBytes_, uint64_t(std::max<int64_t>(0, size - int64_t(r->dataOffset_))));
    }
    // Must come before framesIn(), which reads the "fact" count through file_. The block sizes
    // must be set by then too.
    r->file_ = std::move(file);
    r->frames_ = r->framesIn(r->dataBytes_);
    *pOut = std::move(r);
    return SREAD_OK;
}

uint64_t SampleReader::framesIn(uint64_t cbData) const {
    // A partial frame at the end is dropped by the division.
    if (!blocks()) return cbData / cbFrame_;
    const uint32_t cbLast = uint32_t(cbData % cbBlock_);
    const uint64_t last =
        kind_ == SampleKind::Adpcm
            ? adpcmUnitFrames(lpwf_, cbLast)
            : std::min(framesPerBlock_, cbLast ? imaBlockFrames(cbLast, nChannels_) : 0);
    // With blocks of 256 bytes and 505 frames, 600 bytes give 2 * 505 = 1010 frames plus whatever
    // the remaining 88 bytes decode to.
    uint64_t n = cbData / cbBlock_ * framesPerBlock_ + last;
    // The frames past the "fact" count are the padding of the last block;
    // a file without a count is not cut.
    const uint32_t fact = file_->lpwio->dwDataSamples;
    if (fact != 0) n = std::min<uint64_t>(n, fact);
    return n;
}

int64_t SampleReader::readData(uint64_t offset, void *p, size_t n) {
    return file_->source->readAt(dataOffset_ + offset, p, n);
}

// Called after a short read. Both values can only go down, so frames already cut by the "fact"
// count do not come back.
void SampleReader::endAt(uint64_t cbData) {
    dataBytes_ = std::min(dataBytes_, cbData);
    frames_ = std::min(frames_, framesIn(dataBytes_));
}

int64_t SampleReader::readRaw(uint32_t n, int *pErr) {
    const size_t want = size_t(n) * cbFrame_;
    const uint64_t at = pos_ * cbFrame_;
    // The buffer only grows, so its size says nothing about how much of it the last read filled.
    if (raw_.size() < want) raw_.resize(want);
    const int64_t got = readData(at, raw_.data(), want);
    if (got < 0) {
        *pErr = SREAD_READERROR;
        return -1;
    }
    // If 10 of 400 wanted bytes arrive with 4-byte frames, the data now ends at those 10 bytes and
    // 2 whole frames are returned.
    if (size_t(got) < want) endAt(at + uint64_t(got));
    return got / cbFrame_;
}

void SampleReader::noteDamage(uint64_t iBlock, uint32_t nFrames, int32_t iPair) {
    // One bit for each block, 64 to a word: block 70 is bit 6 of word 1. The bit keeps a block
    // that is read again after a seek from being counted twice.
    const size_t word = size_t(iBlock / 64);
    const uint64_t bit = uint64_t(1) << (iBlock % 64);
    try {
        if (damageSeen_.size() <= word) damageSeen_.resize(word + 1);
    } catch (const std::bad_alloc &) {
        return; // counted too seldom rather than twice
    }
    if (damageSeen_[word] & bit) return;
    damageSeen_[word] |= bit;
    const uint32_t block = uint32_t(std::min<uint64_t>(iBlock, UINT32_MAX));
    // The count rises for every new block, but the details are replaced only by a lower-numbered
    // one, since seeks can meet blocks out of order. Values too large for the 32-bit fields stop
    // at UINT32_MAX.
    if (damage_.dwBlocks++ == 0 || block < damage_.dwFirstBlock) {
        damage_.dwFirstBlock = block;
        damage_.dwFirstFrame = uint32_t(std::min<uint64_t>(iBlock * framesPerBlock_, UINT32_MAX));
        damage_.dwFirstFrames = nFrames;
        damage_.dwFirstPair = uint32_t(iPair);
        damage_.dwPairs = lpwf_->wNumCoef & 0xFF;
    }
}

bool SampleReader::fill(int *pErr) {
    // Cleared first, so that after a failed read the next call fills again instead of using a
    // half-replaced window.
    winValid_ = false;
    winDamage_.clear();
    // Decoding can start only at a block, so the window begins at or before the position. With 505
    // frames in 256 bytes, position 1200 lies in block 2: the window starts at frame 1010 and the
    // bytes at 512.
    const uint64_t block = pos_ / framesPerBlock_;
    const uint64_t at = block * cbBlock_;
    winStart_ = block * framesPerBlock_;
    winFrames_ = 0;
    // An empty window is not an error here: readAny() sees that the position is still outside it
    // and ends the data there.
    if (at >= dataBytes_) return true;
    const uint32_t want =
        uint32_t(std::min<uint64_t>(uint64_t(blocksPerRun_) * cbBlock_, dataBytes_ - at));
    // Rounded up, so that a cut-off last block gets a full slot: 600 bytes of 256-byte blocks need
    // 3. win_ holds 16-bit samples, hence the stride in bytes is halved.
    const size_t units = (want + cbBlock_ - 1) / cbBlock_;
    if (raw_.size() < want) raw_.resize(want);
    if (win_.size() < units * cbStride_ / 2) win_.resize(units * cbStride_ / 2);
    if (out_.size() < units) out_.resize(units);
    const int64_t got = readData(at, raw_.data(), want);
    if (got < 0) {
        *pErr = SREAD_READERROR;
        return false;
    }
    if (uint32_t(got) < want) endAt(at + uint64_t(got));
    const uint32_t len = uint32_t(got);
    if (len == 0) return true;
    if (kind_ == SampleKind::Ima) {
        winFrames_ = decodeIma(len);
        winValid_ = true;
        return true;
    }
    auto *dst = reinterpret_cast<uint8_t *>(win_.data());
    // Each block is decoded into its own slot, cbStride_ bytes apart, and out_ receives the bytes
    // each one gave. The loop below closes the gaps.
    adpcmDecodeBlocks(&file_->lpwio->wfx, raw_.data(), &pcm16_, dst, len, cbStride_, out_.data());
    const uint32_t cbFrame = pcm16_.nBlockAlign;
    // Each block's frames follow the one before's: they lie where the
    // decoder put them unless a block claims more frames than it holds.
    uint64_t frames = 0;
    for (uint32_t i = 0; i * cbBlock_ < len; ++i) {
        const uint32_t n = std::min(cbBlock_, len - i * cbBlock_);
        uint32_t m = out_[i] / cbFrame;
        uint8_t *to = dst + frames * cbFrame;
        if (m == 0) {
            // A block that cannot be decoded is silence of the frames it
            // stands for, so that every later frame keeps its place.
            const int32_t iPair = adpcmBlockBadPair(lpwf_, raw_.data() + size_t(i) * cbBlock_, n);
            if (iPair >= 0) {
                m = adpcmUnitFrames(lpwf_, n);
                std::memset(to, 0, size_t(m) * cbFrame);
                // Only noted here. readAny() counts it once its frames are delivered, so damage
                // that is decoded ahead but never read is not reported.
                winDamage_.push_back({block + i, winStart_ + frames, m, iPair});
            }
        } else if (to != dst + size_t(i) * cbStride_) {
            // If the first slot of 4096 bytes gave only 4000, the second block moves from 4096
            // down to 4000. The two ranges can overlap, so memcpy would not do.
            std::memmove(to, dst + size_t(i) * cbStride_, size_t(m) * cbFrame);
        }
        frames += m;
    }
    winFrames_ = frames;
    winValid_ = true;
    return true;
}

uint64_t SampleReader::decodeIma(uint32_t len) {
    // Every block but a cut-off last one gives its whole count.
    uint64_t frames = 0;
    for (uint32_t at = 0; at < len; at += cbBlock_) {
        const uint32_t n = std::min(cbBlock_, len - at);
        const uint32_t m = std::min(framesPerBlock_, imaBlockFrames(n, nChannels_));
        // Written straight behind the previous block, so no gaps need closing. The cap at
        // framesPerBlock_ keeps the total within the slots that fill() sized.
        imaDecodeBlock(raw_.data() + at, n, nChannels_, m, win_.data() + frames * nChannels_);
        frames += m;
    }
    return frames;
}

// Each pass delivers what one window or one raw read can give. An error returns -1 even if earlier
// passes filled part of p, and pos_ then stands after those frames.
template <class T> int64_t SampleReader::readAny(T *p, uint32_t n, int *pErr) {
    constexpr bool fFloat = std::is_same_v<T, float>;
    const uint32_t ch = nChannels_;
    uint64_t done = 0;
    while (done < n && pos_ < frames_) {
        T *to = p + done * ch;
        const uint64_t left = std::min<uint64_t>(n - done, frames_ - pos_);
        if (blocks()) {
            // seek() leaves the window alone, so a move within it costs no new decoding.
            if (!winValid_ || pos_ < winStart_ || pos_ >= winStart_ + winFrames_) {
                if (!fill(pErr)) return -1;
                if (pos_ >= winStart_ + winFrames_) {
                    frames_ = pos_; // the source ended before the header said
                    break;
                }
            }
            const uint64_t k = std::min(left, winStart_ + winFrames_ - pos_);
            const int16_t *from = win_.data() + (pos_ - winStart_) * ch;
            if constexpr (fFloat) {
                // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just below 1.0.
                for (uint64_t i = 0; i < k * ch; ++i)
                    to[i] = float(from[i]) * (1.0f / 32768.0f);
            } else {
                std::memcpy(to, from, size_t(k * ch) * sizeof(int16_t));
            }
            // Counts each damaged block that overlaps the frames just copied, even by one frame.
            // This has to come before pos_ advances, because the test uses the old position.
            for (const WinDamage &d : winDamage_)
                if (d.startFrame < pos_ + k && d.startFrame + d.frames > pos_)
                    noteDamage(d.block, d.frames, d.pair);
            pos_ += k;
            done += k;
            continue;
        }
        // Bounds one read to about kStepBytes: frames of 4 bytes are taken at most 32768 at a
        // time.
        const uint32_t want =
            uint32_t(std::min<uint64_t>(left, std::max(1u, kStepBytes / cbFrame_)));
        const int64_t got = readRaw(want, pErr);
        if (got < 0) return -1;
        const size_t samples = size_t(got) * ch;
        const uint8_t *b = raw_.data();
        if constexpr (fFloat) {
            // One key for kind and width: float adds 0x100, so 32-bit float does not meet 32-bit
            // integer, and G.711 has its own value because its 8 bits would otherwise be read as
            // 8-bit PCM.
            switch (kind_ == SampleKind::G711 ? 0x200
                                              : nBits_ | (kind_ == SampleKind::Float ? 0x100 : 0)) {
            case 0x200: {
                const bool fAlaw = subFormat_ == WAVE_FORMAT_ALAW;
                for (size_t i = 0; i < samples; ++i)
                    to[i] =
                        float(fAlaw ? g711AlawTo16(b[i]) : g711MulawTo16(b[i])) * (1.0f / 32768.0f);
                break;
            }
            // 8-bit PCM is unsigned with silence at 128: 0 becomes -1.0 and 255 becomes 0.9921875.
            case 8:
                for (size_t i = 0; i < samples; ++i)
                    to[i] = float(int32_t(b[i]) - 128) * (1.0f / 128.0f);
                break;
            case 16:
                for (size_t i = 0; i < samples; ++i)
                    to[i] = float(int16_t(le16(b + 2 * i))) * (1.0f / 32768.0f);
                break;
            case 24:
                for (size_t i = 0; i < samples; ++i)
                    to[i] = float(signed24(b + 3 * i)) * (1.0f / 8388608.0f);
                break;
            // A float has 24 bits of precision, so the lowest bits are rounded away and the
            // largest integer comes out as exactly 1.0.
            case 32:
                for (size_t i = 0; i < samples; ++i)
                    to[i] = float(int32_t(le32(b + 4 * i))) * (1.0f / 2147483648.0f);
                break;
            // The bits are taken over as they are: values beyond -1.0 to 1.0 are not clipped.
            case 0x100 | 32:
                for (size_t i = 0; i < samples; ++i)
                    to[i] = std::bit_cast<float>(le32(b + 4 * i));
                break;
            default: // 64-bit float
                for (size_t i = 0; i < samples; ++i) {
                    // Two little-endian halves, the low one first, make up the double, which is
                    // then narrowed to float.
                    const uint64_t v = uint64_t(le32(b + 8 * i)) | uint64_t(le32(b + 8 * i + 4))
                                                                       << 32;
                    to[i] = float(std::bit_cast<double>(v));
                }
                break;
            }
        } else if (kind_ == SampleKind::G711) {
            g711Expand(subFormat_ == WAVE_FORMAT_ALAW, b, to, samples);
        } else if (kind_ == SampleKind::Pcm && nBits_ == 8) {
            for (size_t i = 0; i < samples; ++i)
                to[i] = pcm8To16(b[i]);
        } else {
            // Wider samples are reduced exactly as the encoder's input is.
            uint32_t cb = uint32_t(samples) * 2;
            if (nBits_ != 16 || kind_ != SampleKind::Pcm) {
                const PcmWide k = kind_ == SampleKind::Float
                                      ? (nBits_ == 32 ? PcmWide::Float32 : PcmWide::Float64)
                                      : (nBits_ == 24 ? PcmWide::Int24 : PcmWide::Int32);
                // Reduces the samples inside raw_, where b still points, and returns the bytes
                // left: 100 stereo frames of 24 bits go from 600 bytes to 400. Plain 16-bit PCM
                // skips this and is only copied.
                cb = pcmReduceTo16(k, raw_.data(), uint32_t(size_t(got) * cbFrame_));
            }
            for (size_t i = 0; i < cb / 2; ++i)
                to[i] = int16_t(le16(b + 2 * i));
        }
        pos_ += uint64_t(got);
        done += uint64_t(got);
        // A short read means the source has ended. readRaw() has already lowered frames_, so the
        // next call gives 0.
        if (uint64_t(got) < want) break;
    }
    return int64_t(done);
}

int64_t SampleReader::read(int16_t *p, uint32_t n, int *pErr) {
    return readAny(p, n, pErr);
}

int64_t SampleReader::read(float *p, uint32_t n, int *pErr) {
    return readAny(p, n, pErr);
}

int SampleReader::seek(uint64_t frame) {
    // The end itself is allowed, and a read there gives 0 frames. For a stream the limit is the
    // header's promise until the real end is met.
    if (frame > frames_) {
        char text[128];
        std::snprintf(text, sizeof text, "frame %llu is past the end (%llu frames)",
                      static_cast<unsigned long long>(frame),
                      static_cast<unsigned long long>(frames_));
        reasonSet(text);
        return SREAD_BADSEEK;
    }
    // Staying at the current position is allowed on a stream. Going back is refused even when the
    // decoded window still holds the frame.
    if (frame < pos_ && stream()) {
        reasonSet("the source is a stream: it is read once, and seeks go forward only");
        return SREAD_BADSEEK;
    }
    pos_ = frame;
    return SREAD_OK;
}
