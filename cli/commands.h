// The commands of the morvante tool.
#pragma once

#include "morvante.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// A wave file handle that closes on every path out of a scope.
struct WaveHandle {
    MorvanteWaveFile *h = nullptr;
    WaveHandle() = default;
    WaveHandle(const WaveHandle &) = delete;
    WaveHandle &operator=(const WaveHandle &) = delete;
    ~WaveHandle() { MorvanteWaveClose(h); }
};

// The tool's exit statuses; a signal that stops it gives 128 plus its number
// (130 SIGINT, 143 SIGTERM, 129 SIGHUP).
constexpr int kExitOk = 0;     // every job done (files skipped by -n included)
constexpr int kExitFailed = 1; // a job failed (for several files: at least one)
constexpr int kExitUsage = 2;  // the command line asked for something the tool does not do
constexpr int kExitPipe = 141; // standard output's reader went away (128 + SIGPIPE), said nothing

// How the tool answers the library's questions.
enum class Answer { Ask, Yes, No };

// What happens to a destination file that exists already.
enum class Replace { Ask, Always, Never };

// Installs the console's message box handler and, with trace, sends the
// library's debug trace to stderr.
void installConsole(Answer answer, bool trace);

// -q: only errors reach stderr; -v: a line per converted file.
void setVerbosity(bool quiet, bool verbose);
bool isQuiet();
bool isVerbose();

// Notices (OK boxes) wait for Enter on a terminal, the library's messages
// running meanwhile.
void consoleWaitOnNotices(bool fWait);

// Prints "morvante: <message>" on stderr (errors: also with -q).
void error(const std::string &message);
// The same without allocating anything: for when memory has run out.
void errorText(const char *message) noexcept;
// The same for what is not an error (warnings, notes); nothing with -q.
void note(const std::string &message);

// A status line on stderr, redrawn in place; cleared before any message.
void statusLine(const std::string &text);
void statusClear();

// The columns of the terminal on stderr (80 when it is none).
int terminalColumns();

// What the status line of a conversion shows: one file, or several of
// which done have ended.
struct Progress {
    size_t done = 0, total = 1;       // files
    double fraction = 0;              // of all the sources' bytes
    double speed = 0;                 // seconds of sound per second, 0 when not known
    double secondsLeft = -1;          // negative when not known
    std::vector<std::string> running; // the names of the files being converted, in order
};
// The line fitted into width columns (one less: the last would wrap). What
// matters most stays: for one file its name shortened in the middle first,
// then the bar, the speed, the name; for a batch the count and percentage
// stay, the names of the running files come only when they fit.
std::string progressLine(const Progress &p, int width);

// Whether the user can be asked: stdin is a terminal and carries no data.
bool canAsk();
// Asks a yes/no question on the terminal; Enter and the end of input take
// the default.
bool askYesNo(const std::string &question, bool def);

// "'<path>' is shorter than its header says: ...", the claimed and the held
// bytes of its data chunk (a cut-off file).
std::string shortSource(const std::string &path, uint32_t claimed, uint32_t held);
// What the open of a file read otherwise than its header says, on one line
// ("'x': read as the other tools read it: a; b"); "" when nothing.
std::string repairedNote(const std::string &path, MorvanteWaveFile *file);

// "'<path>' <what the library's error number means>".
std::string failure(const std::string &path, int32_t result);

// A message for a failed wave file open (result: the library's error
// number), naming the file and, where the system knows it, the cause.
std::string openFailure(const std::string &path, int32_t result);

// While one lives, the library's questions on this thread name path (as
// the user gave it); answeredNo() tells whether one of them was answered No
// since it was made.
struct QuestionsAbout {
    explicit QuestionsAbout(const std::string &path);
    ~QuestionsAbout();
    QuestionsAbout(const QuestionsAbout &) = delete;
    QuestionsAbout &operator=(const QuestionsAbout &) = delete;
};
bool answeredNo();

// The format tag of a wave file, opened without a question to the user;
// 0 when it cannot be opened.
uint16_t quietFormatTag(const std::string &path);
// What a wave file holds, opened in the same way; false when it cannot be.
bool quietWaveInfo(const std::string &path, MorvanteWaveInfo *info);
// Opens a wave file in the same way; the library's error number.
int32_t quietOpen(const std::string &path, MorvanteWaveFile **file);

// The time of a frame at a rate, to the millisecond: "0:00.138".
std::string frameTime(uint64_t frame, uint32_t rate);
// Where the first damaged block is and why it cannot be decoded: "block 3
// at 0:00.138 is damaged (pair index 9 of 7)".
std::string damagedBlock(const MorvanteDamage &d, uint32_t rate);
// All of the damage: that line for one block; for several, how many and
// the first: "2 blocks are damaged, the first block 3 at 0:00.138 (...)".
std::string damageSummary(const MorvanteDamage &d, uint32_t rate);

// The name the user gave for a path the tool made up in its place: "-" for
// the spooled standard input or the file bound for standard output.
std::string shown(const std::string &path);

// Standard input as a file the library can open: a regular file read from
// its start as it is, anything else (a pipe) kept in a temporary file, which
// goes on every path out (an unnamed file where the system lets it be opened
// by descriptor). The temporary file lives in $TMPDIR or /tmp.
//
// openStdin reads a pipe to its end into the temporary file first.
// openStdinStream reads nothing yet: the caller reads the pipe as it
// arrives through readStdinAt, and every byte read is kept in the temporary
// file too, so that a file that turns out to need more than one pass (a
// chunk after its data, sizes that lie) can be read again from there.
struct StdinSource {
    std::string path;       // what to hand the library
    int fd = -1;            // the spool's descriptor
    std::string named;      // the spool's name while it has one
    bool streaming = false; // a pipe read as it arrives (openStdinStream)
    uint64_t received = 0;  // bytes read from the pipe (and kept) so far
    bool ended = false;     // the pipe's end was read
    int failed = 0;         // the exit status of a failed read, said already
    ~StdinSource();
};
// 0, or the exit status after saying why (a terminal, a full disk, a signal).
int openStdin(StdinSource &s);
int openStdinStream(StdinSource &s);
// Up to cb bytes of the stream from offset at (at least the bytes already
// read: those come from the temporary file); fewer only at the end. -1 once
// a read or the spool failed or a signal came (said once, s.failed set).
int64_t readStdinAt(StdinSource &s, uint64_t at, void *p, uint32_t cb);
// Reads the rest of the pipe into the temporary file; 0, or the exit status.
int drainStdin(StdinSource &s);

// A destination on standard output: the conversion writes a private
// temporary file without a name (handed to the library by its descriptor),
// whose finished bytes are then written to descriptor 1 at its position (a
// pipe, a FIFO, a device or a file the shell opened with "> b.wav"): the
// shell's file is written into, never replaced.
//
// Where the conversion knows every size before its data (a source that holds
// all the data its header gives), the file goes out while it is written:
// its header once the data has begun (the sizes are written there first),
// then the data as it comes. A header that the conversion still changed
// afterwards, or a conversion that fails once bytes went out, is an error.
struct StdoutSender;
struct StdoutTarget {
    std::string path;                     // what to hand the library
    int fd = -1;                          // the private file's descriptor
    std::string named;                    // its name while it has one (no /proc to reach it by)
    std::unique_ptr<StdoutSender> sender; // sending while the file is written
    StdoutTarget();
    ~StdoutTarget();
};
// 0, or the exit status after saying why (a terminal gets no binary data).
int prepareStdout(StdoutTarget &t);
// Starts sending the file while it is written; called once its sizes are
// known. Nothing happens where the file is reached by its name only.
void startSending(StdoutTarget &t);
// Wakes the sender: more of the file was written.
void moreWritten(StdoutTarget &t) noexcept;
// Stops the sender of a conversion that failed; whether any byte went out.
bool stopSending(StdoutTarget &t);
// Writes the finished file (what has not gone yet) to standard output and
// removes it; 0, 1 or a signal's status.
int sendToStdout(StdoutTarget &t);

// While one lives, SIGINT, SIGTERM and SIGHUP stop the running conversions
// and whatever the tool is doing (reads and writes give up their wait)
// instead of ending the tool at once, so that every temporary file goes.
// SIGPIPE is ignored: a write into a pipe nobody reads fails with EPIPE, and
// the command ends quietly with kExitPipe. The tool holds one from the start
// of main to its end; the first one also unblocks the three signals, so that
// one left pending by whoever started the tool is handled at once.
struct SignalGuard {
    SignalGuard();
    ~SignalGuard();
    SignalGuard(const SignalGuard &) = delete;
    SignalGuard &operator=(const SignalGuard &) = delete;
};
int caughtSignal(); // 0 or the signal's number
// Whether standard output failed because its reader went away (a pipe whose
// other end was closed); flushes what stdio and iostreams hold first.
bool stdoutGone();
// The status the tool ends with once the command returned status: a reader
// that went away gives kExitPipe; a signal that came after the command had
// done its work (and said nothing of it) gives 128 plus its number, saying
// that the output was complete. Blocks the three signals: nothing that
// comes later goes unnoticed or ends the tool half way through its exit.
int endOfCommand(int status);
const volatile int32_t *stopFlag(); // non-zero once a signal came
const char *signalName(int sig);

// What becomes of a destination before anything is written to it; encode,
// decode and tone alike.
struct Destination {
    bool existed = false;      // something was at the path when the tool looked
    bool noReplace = false;    // a file that appears meanwhile is not replaced
    bool keepExisting = false; // -n: such a file is skipped, not a failure
};
enum class Settled { Write, Skipped, Refused };
// Whether to write out: an existing file is a question on a terminal, kept
// with -n/--no, replaced with -y, refused without a terminal; the source (in,
// "" for none) itself is refused. Says why when it is not written.
Settled settleDestination(const std::string &in, const std::string &out, Replace replace,
                          Destination &d);
// A destination that was not there when the tool looked and appeared while
// the job ran (the library's MORVANTE_ERR_DESTEXISTS): skipped with -n,
// otherwise refused; said here.
Settled appeared(const std::string &out, bool keepExisting, const char *while_);
// The line for a job that signal sig stopped: whether out was written, left
// as it was, or (when nothing was there before) not made at all.
std::string stoppedLine(int sig, bool written, const std::string &out, bool existed);

// Changes to a file's INFO items, applied as MorvanteSetInfo applies them:
// every item goes with removeAll, then the ids of remove, then each item of
// set replaces those of its id (an empty text removing them).
struct TagEdits {
    std::vector<std::pair<std::string, std::string>> set; // id, text; the last of an id wins
    std::vector<std::string> remove;
    bool removeAll = false;
    bool empty() const;
};
// Whether an id is one a file can hold: four printable ASCII characters.
bool validId(const std::string &id);
// Applies the edits to the WAVE file at path; the library's error number.
int32_t applyTags(const std::string &path, const TagEdits &e);

// tag FILE... [edits] [--import FROM] [--export TO] [--json] [--dry-run]
struct TagOptions {
    std::vector<std::string> files;
    TagEdits edits;
    std::string importFrom, exportTo; // "" for none, "-" for standard input or output
    bool json = false;
    bool dryRun = false;
};
int runTag(const TagOptions &o);

// PCM to ADPCM, and ADPCM to PCM of 8 or 16 bits.
struct EncodeFlags {
    uint32_t framesPerBlock = 0; // 0: the format's block for the rate
    bool shortLastBlock = false; // the last block as short as its frames
    bool dropChunks = false;     // carry only "plst" and the INFO list
    std::string quality;         // how codes are chosen: "compat", "good", "best" or "max"
    uint32_t channels = 0;       // 1 or 2: mixed to that many; 0: the source's
    TagEdits tags;               // set in each file written
};
struct DecodeFlags {
    int bits = 16;
    bool keepPadding = false; // every decoded frame, past the "fact" count too
    bool dropChunks = false;
    bool keepGoing = false; // a damaged block is written as silence instead of ending the job
    bool plainWave = false; // a result past 4 GiB is refused instead of written as RF64
    TagEdits tags;          // set in each file written
};
// The files of a conversion: IN OUT, or IN... with a folder for the results.
struct Batch {
    std::vector<std::string> inputs;
    std::optional<std::string> outDir;
    Replace replace = Replace::Ask;
    bool preserve = false; // -p: each result takes its source's mode and modification time
};
int runEncode(const Batch &b, const EncodeFlags &f);
int runDecode(const Batch &b, const DecodeFlags &f);

// test FILE...: reads every file's data through without writing anything;
// one line per file, "ok" or what is wrong and where.
int runTest(const std::vector<std::string> &files);

// info FILE..., info FILE FIELD, info --field FIELD FILE..., info --json FILE...
struct InfoOptions {
    std::vector<std::string> files;
    bool json = false;
    std::string field;       // --field
    bool fieldGiven = false; // --field was given
};
int runInfo(const InfoOptions &o);

struct ToneOptions {
    std::string path; // "-": standard output
    Replace replace = Replace::Ask;
    double seconds = 2.0;
    uint32_t rate = 22050;
    uint16_t bits = 16;
    uint16_t channels = 1;
    double frequency = 440.0;
    TagEdits tags; // the items to write (--set, --title, ...)
};
int runTone(const ToneOptions &o);

struct PlayOptions {
    std::string path;
    std::string device;       // "sound", "null" or an ALSA PCM; "" for $AUDIODEV or "sound"
    bool quiet = false;       // no progress line
    bool trace = false;       // the sound output's own errors go to stderr too
    bool steps = false;       // through PLAYFROMDISK and its six step boxes
    bool listDevices = false; // list the output devices instead of playing
};
int runPlay(const PlayOptions &o);

} // namespace cli
