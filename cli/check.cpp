// morvante test: reads each file's sample data through, as a conversion
// would, without writing anything, and says for each file whether it is
// whole. Several files are read side by side, one a core.
#include "commands.h"

#include "morvante.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace cli {
namespace {

// What was found in one file.
struct Verdict {
    bool whole = false; // nothing wrong
    bool done = false;
    std::string line; // "'a.wav': ok", or what is wrong and where
};

// What is wrong with the file, each finding after the other; empty when
// nothing is.
std::string findings(const MorvanteWaveInfo &w, const MorvanteDataCheck &c,
                     const MorvanteDamage &d) {
    std::vector<std::string> found;
    const uint32_t rate = w.nSamplesPerSec;
    if (d.dwBlocks) found.push_back(damageSummary(d, rate));
    if (c.dwDataHeld < c.dwDataClaimed)
        found.push_back("cut off: its data chunk claims " + std::to_string(c.dwDataClaimed) +
                        " bytes, the file holds " + std::to_string(c.dwDataHeld) + " (it ends at " +
                        frameTime(c.dwFrames, rate) + ")");
    if (c.cbPartial)
        found.push_back("its data ends inside a " +
                        std::string(w.wFormatTag == 2 ? "block header" : "frame") + " (" +
                        std::to_string(c.cbPartial) + " byte" + (c.cbPartial == 1 ? "" : "s") +
                        " past the last whole one)");
    // A short last block holds fewer frames than the others, and the count
    // says so: more frames counted than the blocks hold is what is wrong.
    if (w.wFormatTag == 2 && c.dwFactFrames > c.dwFrames && c.dwDataHeld == c.dwDataClaimed)
        found.push_back("its 'fact' chunk counts " + std::to_string(c.dwFactFrames) +
                        " frames, the blocks hold " + std::to_string(c.dwFrames));
    std::string s;
    for (const std::string &f : found)
        s += (s.empty() ? "" : "; ") + f;
    return s;
}

Verdict check(const std::string &path) {
    Verdict v;
    const std::string name = "'" + shown(path) + "'";
    MorvanteWaveFile *f = nullptr;
    if (const int32_t r = quietOpen(path, &f)) {
        v.line = openFailure(path, r);
        return v;
    }
    MorvanteWaveInfo w{};
    w.cbStruct = sizeof w;
    MorvanteWaveGetInfo(f, &w);
    MorvanteDataCheck c{};
    c.cbStruct = sizeof c;
    MorvanteDamage d{};
    d.cbStruct = sizeof d;
    const int32_t r = MorvanteWaveCheck(f, &c, &d);
    MorvanteWaveClose(f);
    if (r == MORVANTE_ERR_STOPPED) {
        v.line = name + ": not read to its end (stopped)";
        return v;
    }
    if (r != MORVANTE_ERR_NONE) {
        v.line = failure(path, r);
        return v;
    }
    const std::string wrong = findings(w, c, d);
    v.whole = wrong.empty();
    v.line = name + ": " + (v.whole ? "ok" : wrong);
    return v;
}

unsigned coresAllowed() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

int runTest(const std::vector<std::string> &files) {
    if (std::count(files.begin(), files.end(), "-") > 1) {
        error("'-' (standard input) can be read only once");
        return kExitUsage;
    }
    SignalGuard guard;
    StdinSource source;
    std::vector<std::string> paths = files;
    for (std::string &p : paths)
        if (p == "-") {
            if (const int s = openStdin(source)) return s;
            p = source.path;
        }

    // Each file on a thread of its own, as many at once as there are cores;
    // the lines come out in the order of the files, each as soon as it and
    // those before it are done.
    std::vector<Verdict> verdicts(paths.size());
    std::mutex m;
    std::condition_variable cv;
    size_t next = 0;
    auto work = [&] {
        for (;;) {
            size_t i;
            {
                std::lock_guard lock(m);
                if (next >= paths.size() || caughtSignal()) return;
                i = next++;
            }
            Verdict v = check(paths[i]);
            std::lock_guard lock(m);
            verdicts[i] = std::move(v);
            verdicts[i].done = true;
            cv.notify_all();
        }
    };
    const unsigned nThreads =
        unsigned(std::min<size_t>(paths.size(), std::max(1u, coresAllowed())));
    std::vector<std::thread> threads;
    try {
        for (unsigned t = 1; t < nThreads; ++t)
            threads.emplace_back(work);
    } catch (...) {
        // Fewer threads: the ones there are, and this one, read them all.
    }
    // This thread reads files too, and prints once the next one is done.
    std::thread printer;
    size_t bad = 0;
    auto print = [&] {
        for (size_t i = 0; i < paths.size(); ++i) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return verdicts[i].done || (next <= i && caughtSignal()); });
            if (!verdicts[i].done) return;
            const Verdict &v = verdicts[i];
            bad += !v.whole;
            lock.unlock();
            if (v.whole) {
                if (!isQuiet()) std::printf("%s\n", v.line.c_str());
            } else {
                std::printf("%s\n", v.line.c_str());
            }
            std::fflush(stdout);
        }
    };
    try {
        printer = std::thread(print);
        work();
    } catch (...) {
        work();
    }
    for (auto &t : threads)
        t.join();
    {
        std::lock_guard lock(m);
        cv.notify_all();
    }
    if (printer.joinable())
        printer.join();
    else
        print();
    if (const int sig = caughtSignal()) return 128 + sig;
    return bad ? kExitFailed : kExitOk;
}

} // namespace cli
