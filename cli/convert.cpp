#include "commands.h"

#include "morvante.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {
namespace {

// A bar on stderr, shown only on a terminal and only once the job has run
// for a moment, so quick jobs and scripts see nothing.
struct Progress {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool shown = false;
    int lastPercent = -1;

    static void update(void *user, uint32_t done, uint32_t total) {
        auto *p = static_cast<Progress *>(user);
        using namespace std::chrono;
        if (!p->shown && steady_clock::now() - p->start < milliseconds(300)) return;
        const int percent = total ? int(uint64_t(done) * 100 / total) : 100;
        if (percent == p->lastPercent) return;
        p->shown = true;
        p->lastPercent = percent;
        char bar[41];
        for (int i = 0; i < 40; ++i)
            bar[i] = i < percent * 40 / 100 ? '#' : '.';
        bar[40] = '\0';
        std::fprintf(stderr, "\r[%s] %3d%%", bar, percent);
        std::fflush(stderr);
    }
    ~Progress() {
        if (shown) std::fputs("\r\033[K", stderr);
    }
};

// Whether both paths exist and name one file, however they are spelt.
bool sameFile(const std::string &a, const std::string &b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The format tag of a file, read without asking the user anything; 0 when
// it cannot be read.
uint16_t formatTag(const std::string &path) {
    return quietFormatTag(path);
}

int report(int32_t result, const std::string &in, const std::string &out) {
    const std::string text = MorvanteGetErrorText();
    const std::string reason = MorvanteGetErrorReason();
    switch (result) {
    case MORVANTE_ERR_NONE: {
        uint32_t claimed = 0, held = 0;
        if (MorvanteGetShortSource(&claimed, &held))
            error("warning: '" + in + "' is shorter than its header says: its data chunk claims " +
                  std::to_string(claimed) + " bytes, the file holds " + std::to_string(held) +
                  "; converted what it holds");
        return 0;
    }
    case MORVANTE_ERR_OPENFAILED:
        // The export tells no more than that the open failed.
        error(text + ": " + openFailure(in, MORVANTE_ERR_NOTWAVE));
        break;
    case MORVANTE_ERR_NOTADPCM: {
        // Only a file that encode takes is pointed at encode.
        const uint16_t tag = formatTag(in);
        const bool pcm = tag == 1 || tag == 3 || tag == 0xFFFE;
        error(failure(in, result) + "; decode converts 4-bit ADPCM (format tag 2) to PCM" +
              (pcm           ? " (encode goes the other way)"
               : tag == 0x11 ? " (IMA ADPCM is a different ADPCM; convert it with sox)"
                             : ""));
        break;
    }
    case MORVANTE_ERR_NOTPCM:
        if (!reason.empty())
            error("'" + in + "': " + reason);
        else
            error(failure(in, result) + "; encode converts PCM to ADPCM" +
                  (formatTag(in) == 2 ? " (decode goes the other way)" : ""));
        break;
    case MORVANTE_ERR_DESTCORRUPT: {
        if (sameFile(in, out))
            error(text + " (the destination is the source file)");
        else if (!reason.empty())
            error(failure(out, result) + ": " + reason);
        else
            error(text + " (" + failure(out, result) + ")");
        break;
    }
    default:
        // A refusal of the source: the library says why and what to do.
        if (!reason.empty())
            error("'" + in + "': " + reason);
        else
            error(text);
        break;
    }
    return 1;
}

// A signal that ends the tool while a job runs stops the job instead, so
// that its temporary file goes and the destination stays as it was.
volatile std::sig_atomic_t gSignal = 0;
volatile int32_t gStop = 0;

void onSignal(int sig) {
    gSignal = sig;
    gStop = 1;
}

struct StopOnSignals {
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction old[3];
    StopOnSignals() {
        gSignal = 0;
        gStop = 0;
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        // No SA_RESTART: a destination that waits for a reader (a FIFO)
        // gives up its wait.
        for (int i = 0; i < 3; ++i)
            sigaction(kSignals[i], &sa, &old[i]);
    }
    ~StopOnSignals() {
        for (int i = 0; i < 3; ++i)
            sigaction(kSignals[i], &old[i], nullptr);
    }
};

const char *signalName(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
}

struct Job {
    Progress progress;
    bool bar = false;
    static void step(void *user, uint32_t done, uint32_t total) {
        auto *job = static_cast<Job *>(user);
        if (job->bar) Progress::update(&job->progress, done, total);
    }
};

// What both directions ask of the library: the tool's progress and stop,
// chunks and unknown INFO items carried unless chunks are dropped.
template <class Options> Options jobOptions(Job &job, bool dropChunks) {
    Options o{};
    o.cbStruct = sizeof o;
    o.fCarryChunks = !dropChunks;
    o.fKeepUnknownInfo = 1;
    o.pfnProgress = Job::step;
    o.pProgressUser = &job;
    o.pStop = &gStop;
    return o;
}

int runJob(const std::string &in, const std::string &out, const EncodeFlags *enc,
           const DecodeFlags *dec) {
    Job job;
    job.bar = ::isatty(STDERR_FILENO);
    int32_t r;
    int sig;
    {
        StopOnSignals stop;
        if (enc) {
            auto o = jobOptions<MorvanteEncodeOptions>(job, enc->dropChunks);
            o.dwFramesPerBlock = enc->framesPerBlock;
            o.fFullLastBlock = !enc->shortLastBlock;
            o.iQuality = enc->quality;
            r = MorvanteEncodeFile(in.c_str(), out.c_str(), &o);
        } else {
            auto o = jobOptions<MorvanteDecodeOptions>(job, dec->dropChunks);
            o.dwOutputBits = uint32_t(dec->bits);
            o.fCutAtFact = !dec->keepPadding;
            r = MorvanteDecodeFile(in.c_str(), out.c_str(), &o);
        }
        sig = gSignal;
    }
    if (sig) {
        error(std::string("stopped by ") + signalName(sig) +
              (r == MORVANTE_ERR_NONE ? ", after '" + out + "' was written"
                                      : ": '" + out + "' was left as it was"));
        return 128 + sig;
    }
    return report(r, in, out);
}

} // namespace

int runEncode(const std::string &in, const std::string &out, const EncodeFlags &f) {
    if (f.framesPerBlock == 1 || f.framesPerBlock > 65535) {
        error("--block-size must be 2 to 65535 frames (a block's header holds 2)");
        return 2;
    }
    return runJob(in, out, &f, nullptr);
}

int runDecode(const std::string &in, const std::string &out, const DecodeFlags &f) {
    if (f.bits != 8 && f.bits != 16) {
        error("--bits must be 8 or 16");
        return 2;
    }
    return runJob(in, out, nullptr, &f);
}

} // namespace cli
