// What the library benchmarks share: a scratch folder in memory where the
// system has one, so that the disk plays no part, and the timing of a whole
// conversion call.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <stdlib.h>
#include <string>

#include "morvante.h"

namespace bench {

// A new folder in /dev/shm (or /tmp without it); the process ends without one.
inline std::string scratchFolder() {
    char shm[] = "/dev/shm/morvante-bench-XXXXXX";
    char tmp[] = "/tmp/morvante-bench-XXXXXX";
    const char *d = mkdtemp(shm);
    if (!d) d = mkdtemp(tmp);
    if (!d) std::abort();
    return d;
}

// Times convert() once an iteration, counting nFrames frames each time.
template <class Convert>
void timeConversion(benchmark::State &state, uint64_t nFrames, Convert convert) {
    for (auto _ : state) {
        if (convert() != MORVANTE_ERR_NONE) {
            state.SkipWithError("the conversion failed");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * nFrames));
}

} // namespace bench
