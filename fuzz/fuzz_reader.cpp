// Opens arbitrary bytes as a sample reader, from memory and as a stream of
// the host's, and reads and seeks through them as the input's first bytes
// say: what it reads must add up to the frames it claims.
#include "fuzz_support.h"

#include "morvante.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// A host stream over the input bytes. next is one past the last byte handed out, so a read may
// skip ahead but must not go back over bytes already given. A request crossing the end gets only
// the bytes left, and one at or past it gets 0 and leaves next as it was.
struct Stream {
    const uint8_t *p;
    size_t n;
    uint64_t next = 0;
    static int64_t readAt(void *u, uint64_t off, void *dst, uint32_t cb) {
        auto *s = static_cast<Stream *>(u);
        if (off < s->next) __builtin_trap(); // a stream is only ever read forward
        if (off >= s->n) return 0;
        const size_t take = std::min<size_t>(cb, s->n - off);
        std::memcpy(dst, s->p + off, take);
        s->next = off + take;
        return int64_t(take);
    }
};

void exercise(MorvanteReader *r, const uint8_t *ops, size_t nOps) {
    MorvanteReaderInfo info{};
    info.cbStruct = sizeof info;
    if (MorvanteReaderGetInfo(r, &info) != MORVANTE_ERR_NONE || info.nChannels == 0)
        __builtin_trap();
    // Room for 1024 frames in the file's own channel count. The largest read below asks for 1 + 63
    // * 16 = 1009 frames, so it fits.
    std::vector<int16_t> s(size_t(1024) * info.nChannels);
    std::vector<float> f(s.size());
    MorvanteDamage d{};
    d.cbStruct = sizeof d;
    for (size_t i = 0; i < nOps; ++i) {
        // The low two bits of an operation choose it and the upper six are its argument: 0x41 is a
        // float read of 1 + 16 * 16 = 257 frames.
        const uint8_t op = ops[i];
        uint64_t before = 0;
        MorvanteReaderTell(r, &before);
        const uint64_t frames = info.qwFrames;
        switch (op & 3) {
        case 0:
        case 1: {
            const uint32_t want = 1u + (op >> 2) * 16u;
            const int64_t n = (op & 1) ? MorvanteReaderReadFloat(r, f.data(), want)
                                       : MorvanteReaderRead(r, s.data(), want);
            if (n < 0 || uint64_t(n) > want) __builtin_trap();
            uint64_t after = 0;
            MorvanteReaderTell(r, &after);
            if (after != before + uint64_t(n)) __builtin_trap();
            break;
        }
        case 2: {
            // The argument 0 to 63 is scaled over the whole file, both ends included: with 700
            // frames, 1 gives frame 11 and 63 gives frame 700, the end itself.
            const uint64_t at = frames ? frames * (op >> 2) / 63 : 0;
            const int32_t e = MorvanteReaderSeek(r, at);
            // A refused seek is accepted; only one that reports success must land exactly on the
            // frame asked for.
            if (e == MORVANTE_ERR_NONE) {
                uint64_t after = 0;
                MorvanteReaderTell(r, &after);
                if (after != at) __builtin_trap();
            }
            break;
        }
        default:
            MorvanteReaderGetDamage(r, &d);
            break;
        }
        // Fetched again so that the next seek is scaled by the count the reader gives now.
        MorvanteReaderGetInfo(r, &info);
    }
    // Read to the end: the position reaches the frame count.
    while (MorvanteReaderRead(r, s.data(), 1024) > 0) {
    }
    uint64_t end = 0;
    MorvanteReaderTell(r, &end);
    MorvanteReaderGetInfo(r, &info);
    if (end != info.qwFrames) __builtin_trap();
    MorvanteInfoItem item{};
    item.cbStruct = sizeof item;
    for (uint32_t k = 0; MorvanteReaderGetInfoItem(r, k, &item) == MORVANTE_ERR_NONE; ++k)
        if (item.cchText && !item.pText) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    fuzz::answerWith(data[0]);
    // The modulo comes after the limit, so there are at most 16 operations and they never run past
    // the input.
    const size_t nOps = std::min<size_t>(data[1], size - 2) % 17;
    const uint8_t *ops = data + 2;
    const uint8_t *file = ops + nOps;
    const size_t cb = size - 2 - nOps;

    MorvanteReader *r = nullptr;
    if (MorvanteReaderOpenMemory(file, cb, &r) == MORVANTE_ERR_NONE) {
        exercise(r, ops, nOps);
        MorvanteReaderClose(r);
    } else if (r) {
        __builtin_trap();
    }

    fuzz::answerWith(data[0]);
    Stream st{file, cb};
    MorvanteIO io{};
    io.cbStruct = sizeof io;
    io.pfnReadAt = Stream::readAt;
    // The handle from the first pass may be closed by now, so it is cleared before being used
    // again.
    r = nullptr;
    if (MorvanteReaderOpenIO(&io, &st, &r) == MORVANTE_ERR_NONE) {
        exercise(r, ops, nOps);
        MorvanteReaderClose(r);
    }
    return 0;
}
