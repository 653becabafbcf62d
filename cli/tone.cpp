#include "commands.h"

#include "platform/mmio.h"
#include "platform/waveformat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace cli {
namespace {

bool writeItem(HMMIO h, const char *id, const std::string &text) {
    if (text.empty()) return true;
    _MMCKINFO ck{};
    ck.ckid = mmioStringToFOURCC(id, 0);
    const auto n = int32_t(text.size() + 1);
    return mmioCreateChunk(h, &ck, 0) == 0 && mmioWrite(h, text.c_str(), n) == n &&
           mmioAscend(h, &ck, 0) == 0;
}

} // namespace

int runTone(const ToneOptions &o) {
    if (o.bits != 8 && o.bits != 16) {
        error("--bits must be 8 or 16");
        return 2;
    }
    if (o.channels != 1 && o.channels != 2) {
        error("--channels must be 1 or 2");
        return 2;
    }
    if (o.rate < 1000 || o.rate > 192000 || !(o.seconds > 0) || o.seconds > 3600) {
        error("--rate must lie in 1000..192000 and --seconds in (0, 3600]");
        return 2;
    }

    waveformat_extended_tag wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = o.channels;
    wfx.nSamplesPerSec = o.rate;
    wfx.nBlockAlign = uint16_t(o.channels * o.bits / 8);
    wfx.nAvgBytesPerSec = o.rate * wfx.nBlockAlign;
    wfx.wBitsPerSample = o.bits;

    const auto frames = size_t(std::llround(o.seconds * o.rate));
    MmioHandle f(mmioOpen(o.path.c_str(), nullptr, MMIO_ALLOCBUF | MMIO_CREATE | MMIO_WRITE));
    if (!f.h) {
        error("cannot create '" + o.path + "'");
        return 1;
    }
    _MMCKINFO riff{}, info{}, fmt{}, dat{};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    info.fccType = mmioFOURCC('I', 'N', 'F', 'O');
    fmt.ckid = mmioFOURCC('f', 'm', 't', ' ');
    dat.ckid = mmioFOURCC('d', 'a', 't', 'a');
    bool ok = mmioCreateChunk(f.h, &riff, MMIO_CREATERIFF) == 0;
    const bool hasInfo = !o.title.empty() || !o.artist.empty() || !o.comment.empty();
    if (ok && hasInfo) {
        ok = mmioCreateChunk(f.h, &info, MMIO_CREATELIST) == 0 &&
             writeItem(f.h, "IART", o.artist) && writeItem(f.h, "ICMT", o.comment) &&
             writeItem(f.h, "INAM", o.title) && writeItem(f.h, "ISFT", "morvante tone") &&
             mmioAscend(f.h, &info, 0) == 0;
    }
    ok = ok && mmioCreateChunk(f.h, &fmt, 0) == 0 && mmioWrite(f.h, &wfx, 16) == 16 &&
         mmioAscend(f.h, &fmt, 0) == 0;
    ok = ok && mmioCreateChunk(f.h, &dat, 0) == 0;
    // Written a piece at a time, so that a long tone needs little memory.
    const double w = 2.0 * M_PI * o.frequency / o.rate;
    std::vector<uint8_t> piece;
    for (size_t start = 0; ok && start < frames; start += 4096) {
        const size_t n = std::min<size_t>(4096, frames - start);
        piece.assign(n * wfx.nBlockAlign, 0);
        for (size_t k = 0; k < n; ++k) {
            const size_t i = start + k;
            // A short fade at both ends keeps the tone free of clicks.
            const double fade =
                std::fmin(1.0, std::fmin(double(i), double(frames - 1 - i)) / 200.0);
            const double v = 0.5 * fade * std::sin(w * double(i));
            for (uint16_t c = 0; c < o.channels; ++c) {
                uint8_t *p = piece.data() + k * wfx.nBlockAlign + c * (o.bits / 8);
                if (o.bits == 8) {
                    *p = uint8_t(std::lround(128.0 + 127.0 * v));
                } else {
                    const auto s = int16_t(std::lround(32767.0 * v));
                    std::memcpy(p, &s, 2);
                }
            }
        }
        ok = mmioWrite(f.h, piece.data(), int32_t(piece.size())) == int32_t(piece.size());
    }
    ok = ok && mmioAscend(f.h, &dat, 0) == 0 && mmioAscend(f.h, &riff, 0) == 0;
    if (mmioClose(f.release(), 0) != 0) ok = false;
    if (!ok) {
        std::remove(o.path.c_str());
        error("cannot write '" + o.path + "'");
        return 1;
    }
    return 0;
}

} // namespace cli
