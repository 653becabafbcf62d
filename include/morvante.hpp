/*
 * morvante.hpp - a small C++17 layer over the C interface of morvante.h:
 * RAII readers and writers, reads into spans, and exceptions that carry the
 * error number, its name and the library's reason. Header-only: it adds no
 * symbol to the library and calls only the exported functions.
 *
 * Thread safety is the C interface's: objects on different threads are
 * independent; one object is used by one thread at a time.
 */
#ifndef MORVANTE_HPP
#define MORVANTE_HPP

#include "morvante.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#if __cplusplus >= 202002L
#include <span>
#endif

namespace morvante {

/* A failed call: what() is "<what>: <name> (<reason>)". */
class Error : public std::runtime_error {
  public:
    Error(int32_t number, const std::string &what)
        : std::runtime_error(describe(number, what)), number_(number),
          reason_(MorvanteGetErrorReason()) {}
    /* The MORVANTE_ERR_* number. */
    int32_t number() const noexcept { return number_; }
    /* The library's words for the number ("is not a PCM file", ...). */
    const char *name() const noexcept { return MorvanteGetErrorName(number_); }
    /* Why, in the system's or the library's words; may be empty. */
    const std::string &reason() const noexcept { return reason_; }

  private:
    static std::string describe(int32_t number, const std::string &what) {
        std::string s = what + ": " + MorvanteGetErrorName(number);
        const char *why = MorvanteGetErrorReason();
        if (why && *why) s += std::string(" (") + why + ")";
        return s;
    }
    int32_t number_;
    std::string reason_;
};

namespace detail {
inline void check(int32_t r, const char *what) {
    if (r != MORVANTE_ERR_NONE) throw Error(r, what);
}
inline uint32_t checkCount(int64_t r, const char *what) {
    if (r < 0) throw Error(int32_t(-r), what);
    return uint32_t(r);
}
} // namespace detail

/* Reads a WAVE file's samples: PCM of 8 to 32 bits, float, extensible, and
   ADPCM decoded as it is read. */
class Reader {
  public:
    explicit Reader(const std::string &path) {
        detail::check(MorvanteReaderOpen(path.c_str(), &h_), path.c_str());
        load();
    }
    /* The bytes must outlive the reader. */
    Reader(const void *bytes, uint64_t size) {
        detail::check(MorvanteReaderOpenMemory(bytes, size, &h_), "memory");
        load();
    }
    Reader(Reader &&o) noexcept : h_(std::exchange(o.h_, nullptr)), info_(o.info_) {}
    Reader &operator=(Reader &&o) noexcept {
        if (this != &o) {
            MorvanteReaderClose(h_);
            h_ = std::exchange(o.h_, nullptr);
            info_ = o.info_;
        }
        return *this;
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader() { MorvanteReaderClose(h_); }

    const MorvanteReaderInfo &info() const noexcept { return info_; }
    uint32_t channels() const noexcept { return info_.nChannels; }
    uint32_t rate() const noexcept { return info_.nSamplesPerSec; }
    uint64_t frames() const noexcept { return info_.qwFrames; }

    /* Interleaved frames into the buffer (its size a whole number of
       frames); the frames read, 0 at the end. */
    uint32_t read(int16_t *frames, uint32_t count) {
        return detail::checkCount(MorvanteReaderRead(h_, frames, count), "read");
    }
    uint32_t read(float *frames, uint32_t count) {
        return detail::checkCount(MorvanteReaderReadFloat(h_, frames, count), "read");
    }
#if __cplusplus >= 202002L
    uint32_t read(std::span<int16_t> samples) {
        return read(samples.data(), uint32_t(samples.size() / channels()));
    }
    uint32_t read(std::span<float> samples) {
        return read(samples.data(), uint32_t(samples.size() / channels()));
    }
#endif
    /* Every frame from the position on. */
    std::vector<int16_t> readAll() {
        std::vector<int16_t> all;
        std::vector<int16_t> piece(size_t(16384) * channels());
        while (uint32_t n = read(piece.data(), 16384))
            all.insert(all.end(), piece.begin(), piece.begin() + ptrdiff_t(n) * channels());
        return all;
    }
    void seek(uint64_t frame) {
        detail::check(MorvanteReaderSeek(h_, frame), "seek");
    }

    /* The C handle, for the calls this class does not wrap. */
    MorvanteReader *handle() const noexcept {
        return h_;
    }

  private:
    void load() {
        info_.cbStruct = sizeof info_;
        detail::check(MorvanteReaderGetInfo(h_, &info_), "info");
    }
    MorvanteReader *h_ = nullptr;
    MorvanteReaderInfo info_{};
};

/* The format a Writer writes: rate and channels are the caller's, the rest
   the recommended choices (ADPCM, good quality, a full last block). */
inline MorvanteWriteFormat writeFormat(uint32_t rate, uint32_t channels,
                                       int32_t encoding = MORVANTE_ENCODING_ADPCM) {
    MorvanteWriteFormat f;
    MorvanteWriteFormatInit(&f);
    f.nSamplesPerSec = rate;
    f.nChannels = channels;
    f.iEncoding = encoding;
    return f;
}

/* Writes a WAVE file from samples. The file reaches its place at close();
   a writer destroyed without it leaves the destination as it was. */
class Writer {
  public:
    Writer(const std::string &path, const MorvanteWriteFormat &format)
        : channels_(format.nChannels) {
        detail::check(MorvanteWriterOpen(path.c_str(), &format, &h_), path.c_str());
    }
    /* Into memory: close() hands the bytes back. */
    explicit Writer(const MorvanteWriteFormat &format)
        : channels_(format.nChannels), memory_(true) {
        detail::check(MorvanteWriterOpenMemory(&format, &h_), "memory");
    }
    Writer(Writer &&o) noexcept
        : h_(std::exchange(o.h_, nullptr)), channels_(o.channels_), memory_(o.memory_) {}
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    ~Writer() { MorvanteWriterAbort(h_); }

    /* An INFO item ("INAM", "IART", ...), before the first samples. */
    void setInfo(const char *id, const std::string &text) {
        detail::check(MorvanteWriterSetInfo(h_, id, text.c_str()), id);
    }
    void write(const int16_t *frames, uint32_t count) {
        detail::checkCount(MorvanteWriterWrite(h_, frames, count), "write");
    }
    void write(const float *frames, uint32_t count) {
        detail::checkCount(MorvanteWriterWriteFloat(h_, frames, count), "write");
    }
#if __cplusplus >= 202002L
    void write(std::span<const int16_t> samples) {
        write(samples.data(), uint32_t(samples.size() / channels_));
    }
    void write(std::span<const float> samples) {
        write(samples.data(), uint32_t(samples.size() / channels_));
    }
#endif
    /* Finishes the file; a memory writer's bytes come back. */
    std::vector<uint8_t> close() {
        void *p = nullptr;
        uint64_t cb = 0;
        MorvanteWriter *h = std::exchange(h_, nullptr);
        const int32_t r =
            memory_ ? MorvanteWriterClose(h, &p, &cb) : MorvanteWriterClose(h, nullptr, nullptr);
        detail::check(r, "close");
        std::vector<uint8_t> bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + cb);
        MorvanteFree(p);
        return bytes;
    }

  private:
    MorvanteWriter *h_ = nullptr;
    uint32_t channels_;
    bool memory_ = false;
};

} // namespace morvante

#endif /* MORVANTE_HPP */
