// Shared pieces of the fuzz targets.
#pragma once

#include "platform/msgbox.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzz {

// Questions are answered from one byte of the input, a bit per question,
// so that the fuzzer reaches both answers of each.
inline uint8_t gAnswerBits = 0;
inline int gQuestion = 0;

inline int32_t answerFromInput(void *, HWND, const char *, const char *, uint32_t style) {
    if ((style & MB_TYPEMASK) != MB_YESNO) return IDOK;
    const bool yes = (gAnswerBits >> (gQuestion++ & 7)) & 1;
    return yes ? IDYES : IDNO;
}

inline void answerWith(uint8_t bits) {
    gAnswerBits = bits;
    gQuestion = 0;
    msgboxSetHandler(answerFromInput, nullptr);
}

// A scratch directory for this process, removed at exit.
inline const std::string &scratch() {
    static const std::string dir = [] {
        // Memory-backed when the system has it: the targets write files on
        // every input.
        char shm[] = "/dev/shm/morvante-fuzz-XXXXXX";
        char tmp[] = "/tmp/morvante-fuzz-XXXXXX";
        const char *d = mkdtemp(shm);
        if (!d) d = mkdtemp(tmp);
        if (!d) std::abort();
        std::string s = d;
        static std::string toRemove = s;
        std::atexit([] { std::system(("rm -rf '" + toRemove + "'").c_str()); });
        return s;
    }();
    return dir;
}

// Writes bytes to a file of the scratch directory and returns its path.
inline std::string writeFile(const char *name, const uint8_t *data, size_t size) {
    const std::string path = scratch() + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path;
}

} // namespace fuzz
