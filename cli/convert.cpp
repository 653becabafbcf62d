#include "commands.h"

#include "morvante.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// Whether both paths exist and name one file, however they are spelt.
bool sameFile(const std::string &a, const std::string &b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A destination that names the source, however either is spelt ("-"
// included): the library refuses two names of one file before it writes
// anything, and the tool refuses them before it starts.
std::string sameFileMessage(const std::string &in, const std::string &out) {
    const std::string src = shown(in), dst = shown(out);
    return "'" + dst + "' is the source file" + (src == dst ? "" : " '" + src + "'") +
           " itself: nothing was written; give another destination";
}

// The file behind a path, or behind standard input or output for "-".
bool identify(const std::string &path, int fd, struct stat *st) {
    return path == "-" ? ::fstat(fd, st) == 0 : ::stat(path.c_str(), st) == 0;
}

// Whether a conversion would write over its source through "-": standard
// output opened on the source ("1<> a.wav", ">> a.wav"), or standard input
// opened on the destination; by device and inode, as the library tells two
// names of one file (which it checks itself). Only a file is destroyed so:
// a pipe, or a device on both ends (/dev/null), is not.
bool writesItsSource(const std::string &in, const std::string &out) {
    if (in != "-" && out != "-") return false;
    struct stat si {
    }, so{};
    if (!identify(in, STDIN_FILENO, &si) || !identify(out, STDOUT_FILENO, &so)) return false;
    return (S_ISREG(si.st_mode) || S_ISBLK(si.st_mode)) && si.st_dev == so.st_dev &&
           si.st_ino == so.st_ino;
}

// The file behind "-" (standard input or output) by its name, for a
// message; any other path as it is.
std::string behind(const std::string &path, int fd) {
    if (path != "-") return path;
    char name[PATH_MAX];
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name - 1);
    if (n <= 0) return fd == STDIN_FILENO ? "standard input" : "standard output";
    return std::string(name, size_t(n));
}

// The reason the library gives when memory ran out.
constexpr const char kNoMemory[] = "not enough memory";

// The format tag of a file, read without asking the user anything; 0 when
// it cannot be read.
uint16_t formatTag(const std::string &path) {
    return quietFormatTag(path);
}

// Says why a job failed, on the thread that ran it (the library's error
// number, text and reason are per thread).
void report(int32_t result, const std::string &in, const std::string &out) {
    const std::string text = MorvanteGetErrorText();
    const std::string reason = MorvanteGetErrorReason();
    const std::string src = shown(in);
    // Memory that ran out says nothing of the file, whichever step it hit.
    if (reason == kNoMemory) {
        error("'" + src + "' could not be converted: " + reason);
        return;
    }
    switch (result) {
    case MORVANTE_ERR_OPENFAILED:
        // The export tells no more than that the open failed (its text names
        // a function of the library, which says nothing to a person); a No
        // to its question is why, when there was one.
        if (answeredNo())
            error("'" + src +
                  "' was not opened: the question whether to open it was answered "
                  "No; nothing was written (-y answers Yes)");
        else
            error(openFailure(in, MORVANTE_ERR_NOTWAVE));
        break;
    case MORVANTE_ERR_NOTADPCM: {
        // Only a file that encode takes is pointed at encode.
        const uint16_t tag = formatTag(in);
        const bool pcm = tag == 1 || tag == 3 || tag == 0xFFFE;
        const bool encodeTakes = tag == 6 || tag == 7 || tag == 0x11;
        error(failure(in, result) + "; decode converts 4-bit ADPCM (format tag 2) to PCM" +
              (pcm           ? " (encode goes the other way)"
               : encodeTakes ? " (encode converts this format to ADPCM)"
                             : ""));
        break;
    }
    case MORVANTE_ERR_NOTPCM:
        if (!reason.empty())
            error("'" + src + "': " + reason);
        else
            error(failure(in, result) + "; encode converts PCM to ADPCM" +
                  (formatTag(in) == 2 ? " (decode goes the other way)" : ""));
        break;
    case MORVANTE_ERR_DESTCORRUPT: {
        if (sameFile(in, out))
            error(sameFileMessage(in, out));
        else if (!reason.empty())
            error(failure(out, result) + ": " + reason);
        else
            error(text + " (" + failure(out, result) + ")");
        break;
    }
    default:
        // A refusal of the source: the library says why and what to do.
        if (!reason.empty())
            error("'" + src + "': " + reason);
        else
            error(text);
        break;
    }
}

enum class Outcome { NotStarted, Converted, Failed, Skipped, Stopped };

// One file of the command.
struct Job {
    std::string in, out;
    std::string name;       // the source as the user named it, for a message that may not allocate
    bool noReplace = false; // a file that appears at out meanwhile is not replaced
    bool keepExisting = false; // -n: such a file is skipped, not a failure
    bool existed = false;      // something was at out when the command looked
    bool toStdout = false;
    // Set and read on the job's own thread (by the progress hook): a signal
    // that came before the job started stops it at its first block.
    volatile int32_t stop = 0;
    Outcome outcome = Outcome::NotStarted;
    // The source, opened once by the thread that converts it and read from
    // the same open file; what it holds, for the status line and the
    // verbose line.
    MorvanteWaveFile *file = nullptr;
    int sourceFd = -1; // standard input's private copy, read through its descriptor
    // Standard input read as it arrives, when it is a pipe: the conversion
    // reads it as a stream while every byte is kept in the private copy.
    // A file that is not exactly its header and its data (a chunk after the
    // data, a cut or streamed size) is converted again from the copy, so that
    // the result is always the file's.
    StdinSource *stream = nullptr;
    // Standard output, sent while the file is written where its sizes are
    // known before its data.
    StdoutTarget *liveOut = nullptr;
    bool partSaid = false; // its failure said that standard output got part of the file
    uint64_t dataEnd = 0;  // where the stream's data (and its pad byte) end
    bool fromCopy = false; // the stream was not enough: read the copy
    int32_t openResult = MORVANTE_ERR_NONE;
    bool opened = false;         // the open was tried
    bool openAnsweredNo = false; // its question was answered No
    MorvanteWaveInfo info{};
    bool known = false;
    ~Job() { MorvanteWaveClose(file); }
    std::atomic<uint32_t> done{0}, total{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> started{false}; // its first block was converted
    double seconds = 0;               // time the conversion took
};

// The status line of the whole command: for one file its name; for several
// how many have ended and the names of those running; the percentage of all
// source bytes, the speed in seconds of sound per second and the time left.
// Fitted to the terminal's width, read afresh at each redraw, so that a
// resized terminal gets a line of its new width at once.
struct Status {
    std::vector<std::unique_ptr<Job>> *jobs = nullptr;
    bool on = false;
    size_t skipped = 0; // jobs settled before the start (kept destinations)
    Clock::time_point start = Clock::now(), last{};
    int width = 0; // of the line last drawn
    std::mutex m;
    // Before this moment (the clock's ticks) nobody looks at the line again:
    // asked at every block of every job, most calls end at one reading of
    // the clock, taking no lock and asking the terminal nothing. Its width
    // is still read a hundred times a second, so a resize is drawn at once.
    std::atomic<Clock::rep> nextLook{0};

    void update() {
        if (!on) return;
        using namespace std::chrono;
        const auto now = Clock::now();
        if (now.time_since_epoch().count() < nextLook.load(std::memory_order_relaxed)) return;
        std::unique_lock lock(m, std::try_to_lock);
        if (!lock) return; // another thread draws it right now
        nextLook.store((now + milliseconds(10)).time_since_epoch().count(),
                       std::memory_order_relaxed);
        // Quick jobs show nothing; the line is redrawn at most ten times a
        // second, and at once when the terminal's width changed.
        const int columns = terminalColumns();
        if (now - start < milliseconds(300) || (now - last < milliseconds(100) && columns == width))
            return;
        uint64_t done = 0, total = 0;
        double sound = 0;
        Progress p;
        p.done = skipped;
        p.total = jobs->size();
        for (const auto &j : *jobs) {
            // What a job's thread learnt of its source is read only once
            // the job has said it began or ended (the atomics order it).
            const bool ended = j->finished, began = j->started;
            const uint32_t t = j->total, d = ended ? t : j->done.load();
            done += d;
            total += t;
            if ((began || ended) && j->known && j->info.nAvgBytesPerSec)
                sound += double(d) / j->info.nAvgBytesPerSec;
            p.done += ended;
            if (began && !ended)
                p.running.push_back(std::filesystem::path(j->name).filename().string());
        }
        if (!total) return;
        last = now;
        width = columns;
        const double elapsed = duration<double>(now - start).count();
        p.fraction = double(done) / double(total);
        p.speed = elapsed > 0 ? sound / elapsed : 0.0;
        if (done > 0) p.secondsLeft = elapsed * double(total - done) / double(done);
        if (jobs->size() == 1)
            p.running = {std::filesystem::path(jobs->front()->name).filename().string()};
        statusLine(progressLine(p, columns));
    }
};

Status gStatus;

// Set once a job has said that a signal stopped it (or came as it ended).
std::atomic<bool> gStopSaid{false};

void step(void *user, uint32_t done, uint32_t total) {
    auto *job = static_cast<Job *>(user);
    if (caughtSignal()) job->stop = 1;
    job->done = done;
    job->total = total;
    job->started = true;
    if (job->liveOut) moreWritten(*job->liveOut);
    // Called from within the library: nothing may be thrown back through it
    // (the line's text needs memory, which may have run out).
    try {
        gStatus.update();
    } catch (...) {
    }
}

void recommended(MorvanteEncodeOptions &o) {
    MorvanteEncodeOptionsInit(&o);
}
void recommended(MorvanteDecodeOptions &o) {
    MorvanteDecodeOptionsInit(&o);
}

// What both directions ask of the library: its recommended choices, with the
// tool's progress and stop, and chunks dropped when asked.
template <class Options> Options jobOptions(Job &job, bool dropChunks) {
    Options o;
    recommended(o);
    if (dropChunks) o.fCarryChunks = 0;
    o.pfnProgress = step;
    o.pProgressUser = &job;
    o.pStop = &job.stop;
    o.fNoReplace = job.noReplace;
    return o;
}

std::string describe(const MorvanteWaveInfo &w) {
    char s[96];
    if (w.wFormatTag == 2)
        std::snprintf(s, sizeof s, "ADPCM %u Hz %s", unsigned(w.nSamplesPerSec),
                      w.nChannels == 1   ? "mono"
                      : w.nChannels == 2 ? "stereo"
                                         : "multichannel");
    else
        std::snprintf(s, sizeof s, "%s %u-bit %u Hz %s", w.szFormatName, unsigned(w.wBitsPerSample),
                      unsigned(w.nSamplesPerSec),
                      w.nChannels == 1   ? "mono"
                      : w.nChannels == 2 ? "stereo"
                                         : "multichannel");
    return s;
}

// An id as the user can read it: its characters, each byte that is not a
// printable one as \xHH.
std::string readableId(uint32_t fcc) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const unsigned c = (fcc >> (8 * i)) & 0xFF;
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        s += c >= 0x20 && c <= 0x7E ? std::string(1, char(c)) : std::string(hex);
    }
    return s;
}

// One line for each chunk the conversion did not carry, and why.
void noteLeftOut(const std::string &in) {
    const uint32_t n = MorvanteGetLeftOutCount();
    uint32_t told = 0;
    MorvanteChunkInfo c{};
    c.cbStruct = sizeof c;
    int32_t why = 0;
    for (; MorvanteGetLeftOutChunk(told, &c, &why) == MORVANTE_ERR_NONE; ++told) {
        const char *because =
            why == MORVANTE_LEFTOUT_BADID     ? "its id is not four printable characters"
            : why == MORVANTE_LEFTOUT_DAMAGED ? "it is too short for what it counts"
                                              : "the file ends before it does";
        note("'" + shown(in) + "': chunk '" + readableId(c.fccId) + "' at offset " +
             std::to_string(c.dwOffset) + " was not carried: " + because);
    }
    if (n > told)
        note("'" + shown(in) + "': " + std::to_string(n - told) + " more chunks were not carried");
}

// The reading of standard input as a stream, for the library: bytes as they
// arrive, and at the end of the data a look at what follows. Anything there,
// or an end before the data's, fails the read (job.fromCopy), so that the
// conversion stops before it writes its destination and runs again from the
// copy.
int64_t readStream(void *u, uint64_t at, void *p, uint32_t cb) {
    Job &job = *static_cast<Job *>(u);
    StdinSource &s = *job.stream;
    const int64_t n = readStdinAt(s, at, p, cb);
    if (n < 0) return -1;
    if (!job.dataEnd) return n; // still opening
    if (s.ended || at + uint64_t(n) >= job.dataEnd) {
        if (drainStdin(s) != kExitOk) return -1;
        if (s.received != job.dataEnd) {
            job.fromCopy = true;
            return -1;
        }
    }
    return n;
}

// The data chunk of an open file: where its bytes end (its pad byte not
// counted) and its size; false when it has none or, with fMustBeLast, when a
// chunk follows it.
bool dataChunk(const MorvanteWaveFile *file, bool fMustBeLast, uint64_t *end, uint32_t *size) {
    MorvanteChunkInfo c{};
    c.cbStruct = sizeof c;
    bool found = false, after = false;
    for (uint32_t i = 0; MorvanteWaveGetChunk(file, i, &c) == MORVANTE_ERR_NONE; ++i) {
        if (std::memcmp(c.szId, "data", 5) == 0) {
            found = true;
            after = false;
            *end = uint64_t(c.dwOffset) + 8 + c.dwSize;
            *size = c.dwSize;
        } else {
            after = found;
        }
    }
    return found && !(fMustBeLast && after);
}

// Where a stream's data chunk (the last chunk its open walked) ends, its pad
// byte included; 0 when the stream cannot be taken as it is: a data size of
// 0 or 0xFFFFFFFF (streamed, to be repaired from the copy), or no data.
uint64_t streamDataEnd(const MorvanteWaveFile *file) {
    uint64_t end = 0;
    uint32_t size = 0;
    if (!dataChunk(file, true, &end, &size) || size == 0 || size == UINT32_MAX) return 0;
    return end + (size & 1);
}

// Whether a source file holds all the data its header gives, read as it
// says: its conversion then knows every size before its data.
bool holdsItsData(const Job &job) {
    const char *repair = nullptr;
    if (MorvanteWaveGetRepair(job.file, 0, &repair) == MORVANTE_ERR_NONE) return false;
    uint64_t end = 0;
    uint32_t size = 0;
    struct stat st {};
    return dataChunk(job.file, false, &end, &size) && ::stat(job.in.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode) && end <= uint64_t(st.st_size);
}

// Opens the job's source, asking what its open asks (a question names the
// file), and reads what it holds. Done once, on the thread that converts it.
void openSource(Job &job) {
    if (job.opened) return;
    job.opened = true;
    QuestionsAbout about(job.in);
    if (job.stream && !job.fromCopy) {
        const MorvanteIO io{sizeof io, readStream, nullptr, nullptr};
        job.openResult = MorvanteWaveOpenIO(&io, &job, MORVANTE_OPEN_KEEPUNKNOWNINFO, &job.file);
        if (job.openResult == MORVANTE_ERR_NONE) {
            job.dataEnd = streamDataEnd(job.file);
            // A short stream may have been read to its end by the open.
            if (!job.dataEnd || (job.stream->ended && job.stream->received != job.dataEnd))
                job.fromCopy = true;
        } else if (!job.stream->failed && !answeredNo()) {
            // What the stream could not show (a "fmt " after the data) the
            // copy shows as the file would.
            job.fromCopy = true;
        }
        if (job.fromCopy || job.stream->failed) {
            MorvanteWaveClose(job.file);
            job.file = nullptr;
        }
    }
    if (job.stream && job.fromCopy && job.sourceFd < 0 && !job.stream->failed &&
        drainStdin(*job.stream) == kExitOk)
        job.sourceFd = job.stream->fd;
    if (job.stream && job.stream->failed) {
        if (job.openResult == MORVANTE_ERR_NONE) job.openResult = MORVANTE_ERR_OPENFAILED;
        return;
    }
    if (job.file) {
        // the stream, open
    } else if (job.sourceFd >= 0) {
        // Standard input's copy is read where it is held, not opened again.
        struct Spool {
            static int64_t readAt(void *u, uint64_t at, void *p, uint32_t cb) {
                for (;;) {
                    const ssize_t r = ::pread(*static_cast<const int *>(u), p, cb, off_t(at));
                    if (r >= 0 || errno != EINTR) return r;
                }
            }
            static int64_t size(void *u) {
                struct stat st {};
                return ::fstat(*static_cast<const int *>(u), &st) == 0 ? int64_t(st.st_size) : -1;
            }
        };
        const MorvanteIO io{sizeof io, Spool::readAt, Spool::size, nullptr};
        job.openResult =
            MorvanteWaveOpenIO(&io, &job.sourceFd, MORVANTE_OPEN_KEEPUNKNOWNINFO, &job.file);
    } else {
        job.openResult =
            MorvanteWaveOpenEx(job.in.c_str(), MORVANTE_OPEN_KEEPUNKNOWNINFO, &job.file);
    }
    job.openAnsweredNo = answeredNo();
    if (job.openResult != MORVANTE_ERR_NONE) return;
    job.info = MorvanteWaveInfo{};
    job.info.cbStruct = sizeof job.info;
    job.known = MorvanteWaveGetInfo(job.file, &job.info) == MORVANTE_ERR_NONE;
    if (job.known) job.total = job.info.dwDataBytes;
}

// Says why a job's source could not be opened.
void reportOpenFailure(const Job &job) {
    // Standard input that could not be read said why itself.
    if (job.stream && job.stream->failed) return;
    // A No to its question is why, when there was one.
    if (job.openAnsweredNo)
        error("'" + shown(job.in) +
              "' was not opened: the question whether to open it was answered "
              "No; nothing was written (-y answers Yes)");
    else
        error(openFailure(job.in, job.openResult));
}

int32_t convertSource(Job &job, const EncodeFlags *enc, const DecodeFlags *dec) {
    if (enc) {
        auto o = jobOptions<MorvanteEncodeOptions>(job, enc->dropChunks);
        o.dwFramesPerBlock = enc->framesPerBlock;
        o.fFullLastBlock = !enc->shortLastBlock;
        o.iQuality = enc->quality == "compat" ? MORVANTE_QUALITY_COMPAT
                     : enc->quality == "best" ? MORVANTE_QUALITY_BEST
                     : enc->quality == "max"  ? MORVANTE_QUALITY_MAX
                                              : MORVANTE_QUALITY_GOOD;
        o.dwChannels = enc->channels;
        return MorvanteEncodeWave(job.file, job.out.c_str(), &o);
    }
    auto o = jobOptions<MorvanteDecodeOptions>(job, dec->dropChunks);
    o.dwOutputBits = uint32_t(dec->bits);
    o.fCutAtFact = !dec->keepPadding;
    // A damaged block would leave a gap of silence where sound was: the
    // user decides whether that is good enough (--keep-going).
    o.fStopAtDamage = !dec->keepGoing;
    o.fPlainWave = dec->plainWave;
    return MorvanteDecodeWave(job.file, job.out.c_str(), &o);
}

void runJob(Job &job, const EncodeFlags *enc, const DecodeFlags *dec) {
    const auto start = Clock::now();
    openSource(job);
    QuestionsAbout about(job.in);
    auto failed = [&] {
        job.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        job.finished = true;
        job.outcome = Outcome::Failed;
        // Standard input that a signal stopped said so where it was read.
        if (job.stream && job.stream->failed > 128) {
            job.outcome = Outcome::Stopped;
            gStopSaid = true;
        }
    };
    if (job.openResult != MORVANTE_ERR_NONE) {
        failed();
        reportOpenFailure(job);
        return;
    }
    // A file that holds what its header says is converted with every size
    // known before its data: it goes to standard output as it is written.
    // Items to set are set in the finished file, which changes its header:
    // such a file goes out only when it is finished.
    const TagEdits &edits = enc ? enc->tags : dec->tags;
    if (job.liveOut && !job.stream && edits.empty() && holdsItsData(job))
        startSending(*job.liveOut);
    int32_t r = convertSource(job, enc, dec);
    // A stream that held more than its header and data stopped its
    // conversion before anything was written: converted again from the copy.
    if (job.stream && job.fromCopy && job.sourceFd < 0 && !job.stream->failed && !caughtSignal()) {
        MorvanteWaveClose(job.file);
        job.file = nullptr;
        job.opened = false;
        openSource(job);
        if (job.openResult != MORVANTE_ERR_NONE) {
            failed();
            reportOpenFailure(job);
            return;
        }
        r = convertSource(job, enc, dec);
    }
    if (job.stream && job.stream->failed) {
        failed(); // said where the read failed
        return;
    }
    // The items asked for are set in the finished file (for standard
    // output, in the private file before it is sent).
    const TagEdits &tags = enc ? enc->tags : dec->tags;
    if (r == MORVANTE_ERR_NONE && !tags.empty() && !caughtSignal()) {
        if (const int32_t t = applyTags(job.out, tags); t != MORVANTE_ERR_NONE) {
            job.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            job.finished = true;
            job.outcome = Outcome::Failed;
            const std::string why = MorvanteGetErrorReason();
            error("'" + shown(job.out) + "' was converted but its INFO items could not be set" +
                  (why.empty() ? "" : ": " + why));
            return;
        }
    }
    job.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    job.finished = true;
    if (const int sig = caughtSignal()) {
        // A file in place is converted; one bound for standard output has
        // not reached it yet, and goes no further.
        const bool written = r == MORVANTE_ERR_NONE && !job.toStdout;
        job.outcome = written ? Outcome::Converted : Outcome::Stopped;
        gStopSaid = true;
        if (job.liveOut && stopSending(*job.liveOut))
            error(std::string("stopped by ") + signalName(sig) +
                  ": standard output got part of the file");
        else
            error(stoppedLine(sig, written, job.out, job.existed));
        return;
    }
    if (r == MORVANTE_ERR_DESTEXISTS) {
        job.outcome = appeared(job.out, job.keepExisting, "converted") == Settled::Skipped
                          ? Outcome::Skipped
                          : Outcome::Failed;
        return;
    }
    MorvanteDamage damage{};
    damage.cbStruct = sizeof damage;
    MorvanteGetDamage(&damage);
    const uint32_t rate = job.known ? job.info.nSamplesPerSec : 0;
    if (r == MORVANTE_ERR_DAMAGED) {
        job.outcome = Outcome::Failed;
        struct stat st {};
        job.partSaid = job.liveOut && stopSending(*job.liveOut);
        error("'" + shown(job.in) + "': " + damagedBlock(damage, rate) + "; " +
              (job.partSaid ? std::string("standard output got part of the file")
               : job.toStdout || ::lstat(job.out.c_str(), &st) != 0
                   ? std::string("nothing was written")
                   : "'" + shown(job.out) + "' was left as it was") +
              " (--keep-going writes damaged blocks as silence)");
        return;
    }
    if (r != MORVANTE_ERR_NONE) {
        job.outcome = Outcome::Failed;
        report(r, job.in, job.out);
        return;
    }
    job.outcome = Outcome::Converted;
    if (damage.dwBlocks)
        note("warning: '" + shown(job.in) + "': " + damageSummary(damage, rate) +
             "; written as silence of the same length");
    uint32_t claimed = 0, held = 0;
    if (MorvanteGetShortSource(&claimed, &held))
        note("warning: " + shortSource(job.in, claimed, held) + "; converted what it holds");
    if (const std::string line = repairedNote(job.in, job.file); !line.empty()) note(line);
    noteLeftOut(job.in);
    if (isVerbose() && job.known) {
        const MorvanteWaveInfo &w = job.info;
        const double sound = w.nSamplesPerSec ? double(w.dwFrames) / w.nSamplesPerSec : 0;
        char line[160];
        std::snprintf(line, sizeof line, "%s, %u frames (%.3f s), %.3f s, %.1fx real time",
                      describe(w).c_str(), unsigned(w.dwFrames), sound, job.seconds,
                      job.seconds > 0 ? sound / job.seconds : 0.0);
        error("'" + shown(job.in) + "' -> '" + shown(job.out) + "' (" +
              (enc ? std::string("ADPCM") : "PCM " + std::to_string(dec->bits) + "-bit") +
              "): " + line);
    }
}

// runJob, from which nothing escapes: a job that throws (memory that ran out
// in the tool's own strings) is one failed file, and the others go on.
void runGuarded(Job &job, const EncodeFlags *enc, const DecodeFlags *dec) noexcept {
    char line[512];
    // The source is closed when its job ends, so that a batch holds no more
    // files open than it converts at once.
    struct CloseSource {
        Job &job;
        ~CloseSource() {
            MorvanteWaveClose(job.file);
            job.file = nullptr;
        }
    } closeSource{job};
    try {
        runJob(job, enc, dec);
        return;
    } catch (const std::bad_alloc &) {
        std::snprintf(line, sizeof line, "'%s' could not be converted: %s", job.name.c_str(),
                      kNoMemory);
    } catch (...) {
        std::snprintf(line, sizeof line, "'%s' could not be converted", job.name.c_str());
    }
    job.outcome = Outcome::Failed;
    job.finished = true;
    errorText(line);
}

// The cores this process may run on.
unsigned coresAllowed() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Descriptors a job holds at once at most: its source, its destination, the
// temporary file behind the destination and one to spare (a destination
// copied into, a folder looked at).
constexpr unsigned kDescriptorsPerJob = 4;

// How many jobs the descriptors this process may still open leave room for
// (RLIMIT_NOFILE less those open now), or enough when it is more; at least
// one.
unsigned jobsTheDescriptorsAllow(unsigned enough) {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT32_MAX;
    // Only a low limit matters (the cores bound the jobs long before a high
    // one): the open descriptors are counted below 4096, and not at all when
    // the limit leaves room for enough jobs even with all of those open.
    const int below = int(std::min<rlim_t>(rl.rlim_cur, 4096));
    if ((rl.rlim_cur - rlim_t(below)) / kDescriptorsPerJob >= enough) return enough;
    rlim_t open = 0;
    for (int fd = 0; fd < below; ++fd)
        open += ::fcntl(fd, F_GETFD) != -1;
    const rlim_t free = rl.rlim_cur > open ? rl.rlim_cur - open : 0;
    return unsigned(std::clamp<rlim_t>(free / kDescriptorsPerJob, 1, UINT32_MAX));
}

// How many threads of jobs an address-space limit (RLIMIT_AS, ulimit -v)
// leaves room for: each one's stack is reserved whole, and threads that took
// all of it would leave none for the conversions themselves. A quarter of
// the limit goes to stacks at most; at least one thread (this one).
unsigned jobsTheAddressSpaceAllows() {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT32_MAX;
    size_t stack = 8u << 20;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        size_t n = 0;
        if (pthread_attr_getstacksize(&attr, &n) == 0 && n) stack = n;
        pthread_attr_destroy(&attr);
    }
    return unsigned(std::clamp<rlim_t>(rl.rlim_cur / 4 / stack, 1, UINT32_MAX));
}

// Runs the jobs in their order, one per core at a time: each of a few
// threads takes the next job as soon as it is free, converts it start to end
// (the library's state is per thread) and takes another, so that the threads
// (and their memory) do not grow with the number of files, and never more at
// once than the descriptor and address-space limits leave room for. A long
// file's blocks go to the library's one pool as well, whose threads only
// fill the cores that these leave free: when every thread here converts,
// each converts its own file alone. The jobs are handed out by one counter:
// a thread that takes one wakes nobody and waits for nobody.
void runAll(std::vector<std::unique_ptr<Job>> &jobs, const EncodeFlags *enc,
            const DecodeFlags *dec) {
    std::vector<Job *> todo;
    for (auto &j : jobs)
        if (j->outcome == Outcome::NotStarted) todo.push_back(j.get());
    if (todo.empty()) return;
    if (todo.size() == 1) {
        runGuarded(*todo[0], enc, dec);
        return;
    }
    const unsigned cores = coresAllowed();
    const size_t workers = std::min<size_t>(
        {cores, jobsTheDescriptorsAllow(cores), jobsTheAddressSpaceAllows(), todo.size()});
    // Each job's buffers are freed as it ends, and the next job's are much
    // the same: kept by the allocator for it rather than handed back to the
    // system, they are not faulted in and cleared by the kernel afresh for
    // every file. The memory held stays what the jobs at once need.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    std::atomic<size_t> next{0};
    auto work = [&]() noexcept {
        for (;;) {
            // A signal stops the jobs not yet started: they stay so.
            if (caughtSignal()) return;
            const size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= todo.size()) return;
            runGuarded(*todo[i], enc, dec);
        }
    };
    std::vector<std::thread> threads;
    try {
        threads.reserve(workers - 1);
        for (size_t i = 1; i < workers; ++i)
            threads.emplace_back(work);
    } catch (...) {
        // Fewer threads than hoped for (the system refused more): the jobs
        // are shared among those there are, this one included.
    }
    work();
    for (auto &t : threads)
        t.join();
}

// What the status line counts on before the job opens its source: the
// source's size, near enough its data's.
void look(Job &j) {
    struct stat st {};
    if (::stat(j.in.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        j.total = uint32_t(std::min<uint64_t>(uint64_t(st.st_size), UINT32_MAX));
}

// Decides what happens to an existing destination. False when the job is not
// to run (skipped or refused; said here).
bool settleDestination(Job &j, Replace replace) {
    Destination d;
    const Settled s = settleDestination(j.in, j.out, replace, d);
    j.existed = d.existed;
    j.noReplace = d.noReplace;
    j.keepExisting = d.keepExisting;
    if (s == Settled::Write) return true;
    j.outcome = s == Settled::Skipped ? Outcome::Skipped : Outcome::Failed;
    j.finished = s == Settled::Refused;
    return false;
}

// Whether suffix ends name, in any letter case.
bool endsWith(const std::string &name, const std::string &suffix) {
    if (name.size() <= suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - suffix.size() + i])) !=
            suffix[i])
            return false;
    return true;
}

// The destination named after a source when no OUT is given, beside it:
// encode a.wav (or a.pcm.wav) -> a.adpcm.wav, decode a.adpcm.wav (or
// a.wav) -> a.pcm.wav.
std::string derivedName(const std::string &in, bool encoding) {
    std::string stem = in;
    if (endsWith(stem, ".wav")) stem.resize(stem.size() - 4);
    const std::string was = encoding ? ".pcm" : ".adpcm";
    if (endsWith(stem, was)) stem.resize(stem.size() - was.size());
    return stem + (encoding ? ".adpcm.wav" : ".pcm.wav");
}

// -p: the source's permission bits and modification time on the result.
bool preserve(const std::string &in, const std::string &out) {
    struct stat st {};
    if (::stat(in.c_str(), &st) != 0 || ::chmod(out.c_str(), st.st_mode & 07777) != 0) {
        error("'" + shown(out) +
              "': the source's permissions could not be given to it: " + std::strerror(errno));
        return false;
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, out.c_str(), times, 0) != 0) {
        error("'" + shown(out) + "': the source's modification time could not be given to it: " +
              std::strerror(errno));
        return false;
    }
    return true;
}

int runBatch(const Batch &b, const EncodeFlags *enc, const DecodeFlags *dec) {
    const char *verb = enc ? "encode" : "decode";
    if (b.inputs.empty()) {
        error(std::string(verb) + " needs a source and a destination");
        return kExitUsage;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    // Sources left out by their names: the results of an earlier run.
    std::vector<std::string> earlier;
    if (b.outDir) {
        std::map<std::string, std::string> byName;
        for (const std::string &in : b.inputs) {
            if (in == "-") {
                error("'-' (standard input) has no name to keep in " + *b.outDir +
                      ": convert it alone (" + verb + " - OUT)");
                return kExitUsage;
            }
            const std::string base = std::filesystem::path(in).filename().string();
            if (base.empty() || base == "." || base == "..") {
                error("'" + in + "' names no file");
                return kExitUsage;
            }
            // Two sources of one name would write one destination: the
            // command is refused before anything is written.
            if (auto [it, fresh] = byName.emplace(base, in); !fresh) {
                error("'" + it->second + "' and '" + in + "' would both be written to '" +
                      (std::filesystem::path(*b.outDir) / base).string() +
                      "': convert them into different folders");
                return kExitUsage;
            }
            pairs.emplace_back(in, (std::filesystem::path(*b.outDir) / base).string());
        }
    } else if (b.inputs.size() == 2) {
        // Always IN OUT, as before names were derived: a second name that
        // exists is a destination, asked about or kept as any other is. One
        // that is itself a source of this direction may be a glob's second
        // match: said before the question.
        pairs.emplace_back(b.inputs[0], b.inputs[1]);
        const uint16_t tag = b.replace == Replace::Always || sameFile(b.inputs[0], b.inputs[1])
                                 ? 0
                                 : formatTag(b.inputs[1]);
        if (enc ? tag == 1 || tag == 3 || tag == 0xFFFE : tag == 2)
            note("'" + shown(b.inputs[1]) + "' is the destination: two names are IN OUT (" + verb +
                 " two files one at a time to write each beside itself, or both with -o DIR)");
    } else {
        // Each source beside itself, under the name derived from its own.
        std::map<std::string, std::string> byName;
        for (const std::string &in : b.inputs) {
            if (in == "-") {
                error(std::string("'-' (standard input) has no name to derive the "
                                  "destination's from: ") +
                      verb + " - OUT");
                return kExitUsage;
            }
            // Among several, a name that is what this direction writes
            // (a.adpcm.wav for encode) is the result of an earlier run that
            // `encode *.wav` picks up again: skipped, not converted twice.
            if (b.inputs.size() > 1 && endsWith(in, enc ? ".adpcm.wav" : ".pcm.wav")) {
                earlier.push_back(in);
                pairs.emplace_back(in, "");
                continue;
            }
            const std::string out = derivedName(in, enc != nullptr);
            if (auto [it, fresh] = byName.emplace(out, in); !fresh) {
                error("'" + it->second + "' and '" + in + "' would both be written to '" + out +
                      "': give each its OUT, or -o DIR");
                return kExitUsage;
            }
            pairs.emplace_back(in, out);
        }
    }

    // Standard input or output on the source would destroy it: refused as two
    // names of one file are, before anything is read or written.
    if (!b.outDir && writesItsSource(pairs[0].first, pairs[0].second)) {
        error(sameFileMessage(behind(pairs[0].first, STDIN_FILENO),
                              behind(pairs[0].second, STDOUT_FILENO)));
        return kExitFailed;
    }

    SignalGuard guard;
    StdoutTarget target;
    StdinSource source;
    if (!b.outDir) {
        if (pairs[0].second == "-") {
            if (int s = prepareStdout(target)) return s;
            pairs[0].second = target.path;
        }
        if (pairs[0].first == "-") {
            if (int s = openStdinStream(source)) return s;
            pairs[0].first = source.path;
        }
    } else {
        std::error_code ec;
        std::filesystem::create_directories(*b.outDir, ec);
        if (ec && !std::filesystem::is_directory(*b.outDir)) {
            error("'" + *b.outDir + "' could not be made: " + ec.message());
            return kExitFailed;
        }
    }

    // The status line, and what it counts on before a job opens its source,
    // only on a terminal that is to be told.
    const bool statusShown = ::isatty(STDERR_FILENO) && !isQuiet();
    std::vector<std::unique_ptr<Job>> jobs;
    for (auto &[in, out] : pairs) {
        auto j = std::make_unique<Job>();
        j->in = in;
        j->out = out;
        j->toStdout = out == target.path && !target.path.empty();
        if (j->toStdout) j->liveOut = &target;
        if (in == source.path && !source.path.empty()) {
            if (source.streaming)
                j->stream = &source;
            else
                j->sourceFd = source.fd;
        }
        j->name = shown(in);
        jobs.push_back(std::move(j));
    }
    for (auto &j : jobs) {
        if (caughtSignal()) break;
        if (std::find(earlier.begin(), earlier.end(), j->in) != earlier.end()) {
            j->outcome = Outcome::Skipped;
            note("'" + shown(j->in) + "' skipped: its name is that of " + verb +
                 "'s results (name it alone to convert it)");
            continue;
        }
        if (!j->toStdout && !settleDestination(*j, b.replace)) continue;
        if (statusShown) look(*j);
    }
    gStatus.jobs = &jobs;
    gStatus.skipped = size_t(std::count_if(
        jobs.begin(), jobs.end(), [](const auto &j) { return j->outcome == Outcome::Skipped; }));
    gStatus.on = statusShown;
    gStatus.start = Clock::now();
    if (!caughtSignal()) runAll(jobs, enc, dec);
    statusClear();
    gStatus.on = false;
    size_t unpreserved = 0;
    if (b.preserve)
        for (const auto &j : jobs)
            if (j->outcome == Outcome::Converted && !j->toStdout && j->in != source.path)
                unpreserved += !preserve(j->in, j->out);

    int status = kExitOk;
    if (jobs.size() == 1 && jobs[0]->toStdout && jobs[0]->outcome == Outcome::Converted)
        status = sendToStdout(target);
    else if (stopSending(target) && !caughtSignal() && !jobs[0]->partSaid)
        error("standard output got part of the file before the conversion failed");
    size_t converted = 0, failed = 0, skipped = 0, stopped = 0, notStarted = 0;
    for (const auto &j : jobs) {
        converted += j->outcome == Outcome::Converted;
        failed += j->outcome == Outcome::Failed;
        skipped += j->outcome == Outcome::Skipped;
        stopped += j->outcome == Outcome::Stopped;
        notStarted += j->outcome == Outcome::NotStarted;
    }
    const int sig = caughtSignal();
    // A signal that came before any job could say so.
    if (sig && notStarted && !gStopSaid) {
        struct stat st {};
        // A pipe on standard input is read by its job: a signal before that
        // job began stopped the reading of standard input all the same.
        error(jobs.size() == 1 && jobs[0]->stream
                  ? std::string("stopped by ") + signalName(sig) + " while reading standard input"
              : jobs.size() == 1
                  ? stoppedLine(sig, false, jobs[0]->out, ::lstat(jobs[0]->out.c_str(), &st) == 0)
                  : std::string("stopped by ") + signalName(sig));
    }
    if (jobs.size() > 1)
        note(std::to_string(converted) + " converted, " + std::to_string(failed) + " failed, " +
             std::to_string(skipped) + " skipped" +
             (stopped ? ", " + std::to_string(stopped) + " stopped" : "") +
             (notStarted ? ", " + std::to_string(notStarted) + " not started" : ""));
    // A signal that came once every job had ended stopped nothing: the tool
    // says so on its way out (see endOfCommand).
    if (sig && (stopped || notStarted || gStopSaid)) return 128 + sig;
    if (status != kExitOk) return status;
    return failed || unpreserved ? kExitFailed : kExitOk;
}

} // namespace

Settled settleDestination(const std::string &in, const std::string &out, Replace replace,
                          Destination &d) {
    d = Destination{};
    struct stat lst {
    }, st{};
    if (::lstat(out.c_str(), &lst) != 0) {
        // Nothing there now; nothing that appears meanwhile is replaced
        // unless -y said so.
        d.noReplace = replace != Replace::Always;
        d.keepExisting = replace == Replace::Never;
        return Settled::Write;
    }
    d.existed = true;
    // The conversion would read what it overwrites: refused before any work.
    if (!in.empty() && sameFile(in, out)) {
        error(sameFileMessage(in, out));
        return Settled::Refused;
    }
    const bool target = ::stat(out.c_str(), &st) == 0;
    // A folder, a device or a FIFO is written into or refused by the
    // library, never replaced; a file the user may not write is refused by
    // the library with its own reason.
    if ((target && !S_ISREG(st.st_mode)) || (target && ::access(out.c_str(), W_OK) != 0))
        return Settled::Write;
    const std::string name = "'" + shown(out) + "'";
    switch (replace) {
    case Replace::Always:
        return Settled::Write;
    case Replace::Never:
        note(name + " exists: skipped (-n keeps existing files)");
        return Settled::Skipped;
    case Replace::Ask:
        break;
    }
    if (!canAsk()) {
        error(name + " exists: not replaced without a terminal to ask; -y replaces it, -n "
                     "keeps it");
        return Settled::Refused;
    }
    if (askYesNo(name + " exists. Replace it?", false)) return Settled::Write;
    note(name + " kept");
    return Settled::Skipped;
}

Settled appeared(const std::string &out, bool keepExisting, const char *while_) {
    // Kept, as an existing one would have been (skipped with -n, else
    // refused).
    const std::string kept = "'" + shown(out) + "' appeared while it was " + while_;
    if (keepExisting) {
        note(kept + ": skipped (-n keeps existing files)");
        return Settled::Skipped;
    }
    error(kept + ": not replaced; -y replaces it");
    return Settled::Refused;
}

std::string stoppedLine(int sig, bool written, const std::string &out, bool existed) {
    const std::string by = std::string("stopped by ") + signalName(sig);
    // What was bound for standard output goes there only after the job.
    if (shown(out) == "-") return by + ": nothing was written to standard output";
    const std::string name = "'" + shown(out) + "'";
    if (written) return by + ", after " + name + " was written";
    if (existed) return by + ": " + name + " was left as it was";
    return by + ": nothing was written to " + name;
}

int runEncode(const Batch &b, const EncodeFlags &f) {
    if (f.framesPerBlock == 1 || f.framesPerBlock > 65535) {
        error("--block-size must be 2 to 65535 frames (a block's header holds 2)");
        return kExitUsage;
    }
    return runBatch(b, &f, nullptr);
}

int runDecode(const Batch &b, const DecodeFlags &f) {
    if (f.bits != 8 && f.bits != 16) {
        error("--bits must be 8 or 16");
        return kExitUsage;
    }
    return runBatch(b, nullptr, &f);
}

} // namespace cli
