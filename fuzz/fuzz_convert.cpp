// Both conversion exports on an arbitrary file, then a reopen of whatever
// they wrote: a conversion that reports success must have written a WAVE
// file of the other format, and a failed one must have written nothing.
#include "fuzz_support.h"

#include "morvante.h"
#include "waveio/waveio.h"

#include <sys/stat.h>

namespace {

bool exists(const std::string &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

void check(int32_t result, const std::string &out, uint16_t tag) {
    tWAVEIOCB *wio = nullptr;
    const bool there = exists(out);
    if (result != 0) {
        if (there) __builtin_trap();
        return;
    }
    fuzz::answerWith(0xFF);
    if (wioFileOpen(&wio, out.c_str(), 0) != 0 || wio->wfx.wFormatTag != tag) __builtin_trap();
    wioFileClose(&wio, 0);
    ::unlink(out.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string in = fuzz::writeFile("in.wav", data + 1, size - 1);
    const std::string out = fuzz::scratch() + "/out.wav";
    ::unlink(out.c_str());

    fuzz::answerWith(data[0]);
    check(CONVERT2ADPCM(0, in.c_str(), out.c_str()), out, 2);
    fuzz::answerWith(data[0]);
    check(CONVERT2PCM(0, in.c_str(), out.c_str(), (data[0] & 0x80) ? 16 : 8), out, 1);
    return 0;
}
