// The tool at its edges, tried on the real binary: standard input or output
// opened on the source, signals at its first and last moments, a reader
// that goes away, batches under descriptor and memory limits, and what a
// batch of many files costs in memory.
#include "support/fixture.h"
#include "support/run.h"
#include "support/tool_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using fx::Bytes;
namespace fs = std::filesystem;

namespace {

const std::string kCli = MORVANTE_CLI_PATH;

std::string text(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

// How a spawned tool ended.
struct Ended {
    bool exited = false;
    int status = -1; // the exit status, or the signal that ended it
    long maxRssKb = 0;
};

Ended waitFor(pid_t pid) {
    int raw = 0;
    struct rusage ru {};
    Ended e;
    if (::wait4(pid, &raw, 0, &ru) != pid) return e;
    e.exited = WIFEXITED(raw);
    e.status = e.exited ? WEXITSTATUS(raw) : WTERMSIG(raw);
    e.maxRssKb = ru.ru_maxrss;
    return e;
}

// Starts the tool with args; stdin, stdout and stderr from the given
// descriptors (-1: /dev/null), and the signals in blocked held back.
pid_t start(const std::vector<std::string> &args, int in, int out, int err,
            const sigset_t *blocked = nullptr, const std::vector<std::string> &env = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const int fds[3] = {in, out, err};
    for (int i = 0; i < 3; ++i) {
        if (fds[i] < 0)
            posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i ? O_WRONLY : O_RDONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&fa, fds[i], i);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (blocked) {
        posix_spawnattr_setsigmask(&attr, blocked);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    }
    std::vector<std::string> argv = {kCli};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> a;
    for (std::string &s : argv)
        a.push_back(s.data());
    a.push_back(nullptr);
    std::vector<std::string> envs = env;
    std::vector<char *> e;
    for (char **p = environ; *p; ++p)
        e.push_back(*p);
    for (std::string &s : envs)
        e.push_back(s.data());
    e.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, kCli.c_str(), &fa, &attr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// Starts the tool with sig already pending and held back when it begins (as
// a signal sent the moment before a program starts is): the child holds it,
// sends it to itself and then becomes the tool, which inherits both. Its
// standard output and input are /dev/null, its stderr err.
pid_t startWithPending(const std::vector<std::string> &args, int err, int sig) {
    std::vector<std::string> argv = {kCli};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> a;
    for (std::string &s : argv)
        a.push_back(s.data());
    a.push_back(nullptr);
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, sig);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Only what is safe after a fork of a process with threads.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::sigprocmask(SIG_BLOCK, &held, nullptr);
    ::kill(::getpid(), sig);
    ::execv(kCli.c_str(), a.data());
    ::_exit(127);
}

// Reads a descriptor to its end.
std::string drain(int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return got;
        got.append(buf, size_t(n));
    }
}

// Whether the process's main thread waits in a write on its stderr.
bool writingStderr(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    std::string nr, fd;
    return f >> nr >> fd && nr == "1" && fd == "0x2";
}

class CliEdges : public ToolTest {
  protected:
    std::string pcm(const std::string &name, size_t frames, uint16_t channels = 1) {
        return tmp.write(name, fx::wave({fx::chunk("fmt ", fx::fmtPcm(channels, 22050, 16)),
                                         fx::chunk("data", fx::signal(frames, channels, 16))}));
    }
    // What is left of the tool's temporary files.
    std::vector<std::string> leftovers() {
        std::vector<std::string> found = tmp.leftovers();
        for (const auto &e : fs::recursive_directory_iterator(spool))
            found.push_back(e.path().string());
        return found;
    }
    // n names in folder for one file (hard links): a batch of n sources.
    std::vector<std::string> copies(const std::string &file, const std::string &folder, size_t n) {
        fs::create_directories(tmp.file(folder));
        std::vector<std::string> names;
        for (size_t i = 0; i < n; ++i) {
            names.push_back(tmp.file(folder + "/f" + std::to_string(i) + ".wav"));
            fs::create_hard_link(file, names.back());
        }
        return names;
    }
};

TEST_F(CliEdges, StandardInputOrOutputOnTheSourceIsRefusedAsTwoNamesOfItAre) {
    const std::string a = pcm("a.wav", 20000);
    ASSERT_EQ(morvante("encode " + q("a.wav") + " " + q("c.wav")).status, 0);
    const Bytes pcmBytes = fx::readFile(a), adpcmBytes = fx::readFile(tmp.file("c.wav"));
    // The words for a destination named as the source, which name the file
    // behind "-" as well.
    const auto named = [&](const char *file) {
        return morvante("encode " + q(file) + " " + q(file));
    };
    ASSERT_EQ(named("a.wav").status, 1);
    ASSERT_NE(named("a.wav").err, "");
    const std::string c = cli(), A = q("a.wav"), C = q("c.wav");
    struct Case {
        std::string line;
        const char *file;
        const Bytes *was;
    };
    const Case cases[] = {
        {c + " encode " + A + " - 1<>" + A, "a.wav", &pcmBytes},
        {c + " encode " + A + " - >>" + A, "a.wav", &pcmBytes},
        {c + " decode - - <" + C + " 1<>" + C, "c.wav", &adpcmBytes},
        {c + " encode - " + A + " -y <" + A, "a.wav", &pcmBytes},
        // Standard input that is not at its start is kept in a copy first;
        // the destination is still the file it comes from.
        {"{ dd bs=4 count=1 of=/dev/null 2>/dev/null; " + c + " encode - " + A + " -y; } <" + A,
         "a.wav", &pcmBytes},
    };
    for (const Case &k : cases) {
        const auto r = fx::run(k.line);
        EXPECT_EQ(r.status, 1) << k.line;
        EXPECT_EQ(r.err, named(k.file).err) << k.line;
        EXPECT_TRUE(fx::readFile(tmp.file(k.file)) == *k.was) << k.line;
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << k.line;
    }
}

// When the signal comes: pending as the tool starts (held back by whoever
// started it, delivered at the first moment the tool lets it in), or once
// the output is complete, while the tool's last words wait on a full stderr.
enum class Moment { AtStart, AfterOutput };

TEST_F(CliEdges, ASignalAtTheFirstOrTheLastMomentEndsWithItsStatusAndSaysWhatWasDone) {
    const std::string a = pcm("a.wav", 20000), b = pcm("b.wav", 3000), c = pcm("c.wav", 9000);
    for (const char *n : {"a", "b", "c"})
        ASSERT_EQ(
            morvante("encode " + q(std::string(n) + ".wav") + " " + q(std::string(n) + "-ref.wav"))
                .status,
            0);
    struct Case {
        std::vector<std::string> args;
        Moment when;
        int sig;
        int status;
        std::string err;
        std::vector<std::pair<std::string, std::string>> made; // file, its reference
        std::vector<std::string> absent;
    };
    const std::string o1 = tmp.file("o1.wav"), o2 = tmp.file("o2.wav"), t = tmp.file("t.wav");
    const std::string d1 = tmp.file("d1"), d2 = tmp.file("d2");
    const std::string refA = tmp.file("a-ref.wav"), refB = tmp.file("b-ref.wav"),
                      refC = tmp.file("c-ref.wav");
    const Case cases[] = {
        {{"encode", a, o1},
         Moment::AtStart,
         SIGTERM,
         143,
         "morvante: stopped by SIGTERM: nothing was written to '" + o1 + "'\n",
         {},
         {o1}},
        {{"encode", a, b, c, "-o", d1},
         Moment::AtStart,
         SIGINT,
         130,
         "morvante: stopped by SIGINT\nmorvante: 0 converted, 0 failed, 0 skipped, 3 not "
         "started\n",
         {},
         {d1 + "/a.wav", d1 + "/b.wav", d1 + "/c.wav"}},
        {{"info", a},
         Moment::AtStart,
         SIGHUP,
         129,
         "morvante: stopped by SIGHUP before '" + a + "' was shown\n",
         {},
         {}},
        {{"tone", t},
         Moment::AtStart,
         SIGTERM,
         143,
         "morvante: stopped by SIGTERM: nothing was written to '" + t + "'\n",
         {},
         {t}},
        {{"play", "--device", "null", a},
         Moment::AtStart,
         SIGTERM,
         143,
         "0:00.0 / 0:00.9 (stopped)\n",
         {},
         {}},
        {{"-v", "encode", a, o2},
         Moment::AfterOutput,
         SIGTERM,
         143,
         "stopped by SIGTERM after the output was complete\n",
         {{o2, refA}},
         {}},
        {{"-y", "encode", a, b, c, "-o", d2},
         Moment::AfterOutput,
         SIGINT,
         130,
         "morvante: 3 converted, 0 failed, 0 skipped\nmorvante: stopped by SIGINT after the "
         "output was complete\n",
         {{d2 + "/a.wav", refA}, {d2 + "/b.wav", refB}, {d2 + "/c.wav", refC}},
         {}},
    };
    for (const Case &k : cases) {
        const std::string what = k.args[0] == "-v" || k.args[0] == "-y" ? k.args[1] : k.args[0];
        SCOPED_TRACE(what + (k.when == Moment::AtStart ? " at start" : " after output"));
        std::string err;
        Ended e;
        if (k.when == Moment::AtStart) {
            const std::string errFile = tmp.file("err.txt");
            const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            const pid_t pid = startWithPending(k.args, fd, k.sig);
            ::close(fd);
            ASSERT_GT(pid, 0);
            e = waitFor(pid);
            err = text(fx::readFile(errFile));
        } else {
            // A pipe filled to the brim: the tool's first word on stderr
            // waits until the test reads.
            int p[2];
            ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
            const int flags = ::fcntl(p[1], F_GETFL);
            ::fcntl(p[1], F_SETFL, flags | O_NONBLOCK);
            const std::string junk(4096, 'x');
            size_t filled = 0;
            for (ssize_t n; (n = ::write(p[1], junk.data(), junk.size())) > 0;)
                filled += size_t(n);
            ::fcntl(p[1], F_SETFL, flags);
            const pid_t pid = start(k.args, -1, -1, p[1]);
            ::close(p[1]);
            ASSERT_GT(pid, 0);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!writingStderr(pid) && std::chrono::steady_clock::now() < limit)
                ::usleep(200);
            const bool waiting = writingStderr(pid);
            ::kill(pid, k.sig);
            err = drain(p[0]).substr(filled);
            ::close(p[0]);
            e = waitFor(pid);
            ASSERT_TRUE(waiting) << "the tool never wrote on stderr: " << err;
        }
        ASSERT_TRUE(e.exited) << "ended by signal " << e.status << "; " << err;
        EXPECT_EQ(e.status, k.status) << err;
        if (k.when == Moment::AtStart)
            EXPECT_EQ(err, k.err);
        else
            EXPECT_TRUE(err.size() >= k.err.size() &&
                        err.compare(err.size() - k.err.size(), k.err.size(), k.err) == 0)
                << err;
        for (const auto &[file, ref] : k.made)
            EXPECT_TRUE(fx::readFile(file) == fx::readFile(ref)) << file;
        for (const std::string &file : k.absent)
            EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(CliEdges, AReaderThatGoesAwayEndsEveryCommandQuietlyWith141) {
    // Each writes far more than a pipe holds.
    const std::string big = pcm("big.wav", 22050 * 20, 2);
    ASSERT_EQ(morvante("encode " + q("big.wav") + " " + q("big-adpcm.wav")).status, 0);
    std::vector<std::string> manyInfo = {"info", "--json"};
    for (int i = 0; i < 1000; ++i)
        manyInfo.push_back(big);
    struct Case {
        std::vector<std::string> args;
        std::string stdinFile;
    };
    const Case cases[] = {
        {{"decode", tmp.file("big-adpcm.wav"), "-"}, ""},
        {{"encode", "-", "-"}, big},
        {manyInfo, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args[0] + " " + k.args[1]);
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        const std::string errFile = tmp.file("err.txt");
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = k.stdinFile.empty() ? -1 : ::open(k.stdinFile.c_str(), O_RDONLY | O_CLOEXEC);
        const pid_t pid = start(k.args, in, p[1], err, nullptr, {"TMPDIR=" + spool});
        ::close(p[1]);
        ::close(err);
        if (in >= 0) ::close(in);
        ASSERT_GT(pid, 0);
        char first[10];
        EXPECT_EQ(::read(p[0], first, sizeof first), ssize_t(sizeof first));
        ::close(p[0]);
        const Ended e = waitFor(pid);
        EXPECT_TRUE(e.exited) << "ended by signal " << e.status;
        EXPECT_EQ(e.status, 141);
        EXPECT_EQ(text(fx::readFile(errFile)), "");
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(CliEdges, TheSummaryAfterAStopCountsTheJobsThatNeverStarted) {
    // More files than can run at once, each long enough to be caught.
    const std::string one = pcm("one.wav", 22050 * 3, 2);
    std::vector<std::string> args = {"-y", "encode"};
    const std::vector<std::string> names = copies(one, "in", 60);
    args.insert(args.end(), names.begin(), names.end());
    const std::string out = tmp.file("out");
    args.push_back("-o");
    args.push_back(out);
    const std::string errFile = tmp.file("err.txt");
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = start(args, -1, -1, err);
    ::close(err);
    ASSERT_GT(pid, 0);
    // Freeze the tool once the folder holds anything (a temporary file or a
    // first result), then stop it: the jobs have begun, and most of them
    // cannot have.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool frozen = false;
    while (!frozen && std::chrono::steady_clock::now() < limit) {
        std::error_code ec;
        frozen = fs::is_directory(out, ec) && !fs::is_empty(out, ec);
        if (!frozen) ::usleep(100);
    }
    ::kill(pid, SIGSTOP);
    ::kill(pid, SIGINT);
    ::kill(pid, SIGCONT);
    const Ended e = waitFor(pid);
    ASSERT_TRUE(frozen);
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.status, 130);
    const std::string said = text(fx::readFile(errFile));
    std::smatch m;
    const std::regex summary("morvante: (\\d+) converted, 0 failed, 0 skipped(, (\\d+) stopped)?, "
                             "(\\d+) not started\n$");
    ASSERT_TRUE(std::regex_search(said, m, summary)) << said;
    const size_t converted = std::stoul(m[1]), stopped = m[3].matched ? std::stoul(m[3]) : 0,
                 notStarted = std::stoul(m[4]);
    EXPECT_EQ(converted + stopped + notStarted, 60u) << said;
    EXPECT_GT(notStarted, 0u);
    size_t written = 0;
    for (const auto &f : fs::directory_iterator(out))
        written += f.path().extension() == ".wav";
    EXPECT_EQ(written, converted);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(CliEdges, ABatchFitsTheDescriptorAndMemoryLimits) {
    pcm("src.wav", 20000, 2);
    ASSERT_EQ(morvante("encode " + q("src.wav") + " " + q("adpcm.wav")).status, 0);
    std::string files;
    for (const std::string &f : copies(tmp.file("adpcm.wav"), "in", 200))
        files += " " + fx::shq(f);
    struct Case {
        const char *limit;
        bool addressSpace;
    };
    const Case cases[] = {
        {"ulimit -n 8", false}, {"ulimit -n 16", false}, {"ulimit -v 65536", true}};
    ASSERT_EQ(morvante("decode " + q("adpcm.wav") + " " + q("one.wav")).status, 0);
    const Bytes one = fx::readFile(tmp.file("one.wav"));
    int run = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.limit);
        if (k.addressSpace && fx::kSanitized) continue;
        const std::string dir = tmp.file("out-" + std::to_string(++run));
        const auto r = fx::run(std::string(k.limit) + "; exec " + cli() + " -y decode" + files +
                               " -o " + fx::shq(dir));
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
        EXPECT_EQ(r.err, "morvante: 200 converted, 0 failed, 0 skipped\n") << r.err.substr(0, 2000);
        size_t same = 0;
        for (int i = 0; i < 200; ++i)
            same += fx::readFile(dir + "/f" + std::to_string(i) + ".wav") == one;
        EXPECT_EQ(same, 200u);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(CliEdges, MemoryThatRunsOutFailsOneFileAndTheBatchGoesOn) {
    if (fx::kSanitized) GTEST_SKIP() << "a preloaded allocator does not go with the sanitizers";
    // Two short files, and one of two blocks of 65000 frames, whose decoded
    // block (130000 bytes) is more than the allocator below gives; the
    // others' buffers (64 KiB at most) are less.
    pcm("a.wav", 20000);
    pcm("b.wav", 9000);
    pcm("big.wav", 2 * 65000);
    ASSERT_EQ(morvante("encode " + q("a.wav") + " " + q("a-adpcm.wav")).status, 0);
    ASSERT_EQ(morvante("encode " + q("b.wav") + " " + q("b-adpcm.wav")).status, 0);
    ASSERT_EQ(
        morvante("encode --block-size 65000 " + q("big.wav") + " " + q("big-adpcm.wav")).status, 0);
    const std::string out = tmp.file("out");
    const auto r =
        fx::run("env LD_PRELOAD=" + fx::shq(MORVANTE_FAILING_MALLOC_PATH) +
                " MORVANTE_TEST_FAIL_FROM=100000 " + cli() + " decode " + q("a-adpcm.wav") + " " +
                q("big-adpcm.wav") + " " + q("b-adpcm.wav") + " -o " + fx::shq(out));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "morvante: '" + tmp.file("big-adpcm.wav") +
                         "' could not be converted: not enough memory\n"
                         "morvante: 2 converted, 1 failed, 0 skipped\n");
    EXPECT_TRUE(fs::exists(out + "/a-adpcm.wav"));
    EXPECT_TRUE(fs::exists(out + "/b-adpcm.wav"));
    EXPECT_FALSE(fs::exists(out + "/big-adpcm.wav"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(CliEdges, ABatchKeepsNothingOfAFinishedFileButItsName) {
    if (fx::kSanitized) GTEST_SKIP() << "the sanitizers keep freed memory for a while";
    const std::string tiny = pcm("tiny.wav", 1000);
    const std::vector<std::string> names = copies(tiny, "in", 2000);
    // The peak memory of a batch of n of the files.
    auto peakKb = [&](size_t n) {
        std::vector<std::string> args = {"-q", "encode"};
        args.insert(args.end(), names.begin(), names.begin() + long(n));
        args.push_back("-o");
        args.push_back(tmp.file("out-" + std::to_string(n)));
        const pid_t pid = start(args, -1, -1, -1);
        const Ended e = waitFor(pid);
        EXPECT_TRUE(e.exited && e.status == 0) << n << " files";
        return e.maxRssKb;
    };
    const long few = peakKb(200), many = peakKb(2000);
    // A file's name, its record and its line in the summary's counts take
    // well under a kilobyte; a thread kept to the end took tens.
    EXPECT_LT(many - few, 1800 * 4) << few << " KiB for 200 files, " << many << " for 2000";
}

} // namespace
