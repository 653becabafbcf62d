// The tool's command-line conventions, tried on the real binary: '-' for
// standard input and output, several files into a folder, overwrite control,
// questions on a terminal, -q and -v, JSON info, versions and exit statuses.
#include "morvante.h"
#include "support/fixture.h"
#include "support/pty_session.h"
#include "support/run.h"
#include "support/tool_test.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves it to the program to declare this. It is handed to the one posix_spawn below that
// passes the test's environment on unchanged.
extern char **environ;

using fx::Bytes;
namespace fs = std::filesystem;

namespace {

const std::string kCli = MORVANTE_CLI_PATH;

std::string text(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

class CliConventions : public ToolTest {
  protected:
    fx::RunResult sh(const std::string &line) { return fx::run(line); }
    // A PCM file with a name, frames of a signal of its own.
    std::string pcm(const std::string &name, size_t frames, uint16_t channels = 1,
                    uint32_t seed = 1) {
        // The INAM item holds the file's own name, which lets a test tell by the text which file
        // was read. Different seeds keep files of equal length apart.
        return tmp.write(name,
                         fx::wave({fx::chunk("fmt ", fx::fmtPcm(channels, 22050, 16)),
                                   fx::infoList({{"INAM", name}}),
                                   fx::chunk("data", fx::signal(frames, channels, 16, seed))}));
    }
    // Starts the tool with args, $TMPDIR the spool, and a pipe as its
    // standard input (fd 0) or output (fd 1); *ours is the test's end of it.
    // Its standard error goes to errFile where one is named. 0 on failure.
    pid_t spawnOnPipe(const std::vector<std::string> &args, int fd, int *ours,
                      const std::string &errFile = "") {
        int fds[2];
        if (::pipe(fds) != 0) return 0;
        // A pipe's first descriptor is read and its second written: the tool reads its standard
        // input from fds[0], or writes its standard output to fds[1].
        const int theirs = fd == 0 ? fds[0] : fds[1];
        *ours = fd == 0 ? fds[1] : fds[0];
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, theirs, fd);
        // The tool must not inherit the test's end. Holding the writing end of its own standard
        // input, it would never see the end of that input.
        posix_spawn_file_actions_addclose(&fa, *ours);
        if (!errFile.empty())
            posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
        // The strings are all in place before pointers to them are taken, since a growing vector
        // would move them. They must stay alive until posix_spawn returns.
        std::vector<std::string> argStore = {kCli};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : argStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // TMPDIR is the tool's whole environment here; nothing of the test's own is passed on.
        std::string env = "TMPDIR=" + spool;
        char *envp[] = {env.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, kCli.c_str(), &fa, nullptr, argv.data(), envp) != 0) pid = 0;
        // The test's copy of the tool's end is closed as well. For standard output this matters to
        // the reader, who would otherwise wait for an end of file after the tool has exited.
        posix_spawn_file_actions_destroy(&fa);
        ::close(theirs);
        return pid;
    }
    // What is left in $TMPDIR and in the test's folder of the tool's
    // temporary files.
    std::vector<std::string> leftovers() {
        // The spool is searched to every depth and whatever lies in it counts, while the test's
        // folder, which also holds sources and results, goes by the fixture's own rule.
        std::vector<std::string> found = tmp.leftovers();
        for (const auto &e : fs::recursive_directory_iterator(spool))
            found.push_back(e.path().string());
        return found;
    }
};

// The format tag a file's "fmt " chunk holds, 0 for none.
uint16_t tagOf(const std::string &path) {
    const fx::ParsedRiff r = fx::parseRiff(fx::readFile(path));
    const fx::ParsedChunk *f = r.find("fmt ");
    // The tag is little-endian in the first two bytes. The tests use it to tell what a path holds:
    // 1 is PCM, 2 is a finished ADPCM file, and a placeholder text without a "fmt " chunk gives 0.
    return f && f->data.size() >= 2 ? uint16_t(f->data[0] | f->data[1] << 8) : 0;
}

TEST_F(CliConventions, VersionNamesTheToolAndTheLoadedLibrary) {
    // The tool is built with the project's version, as the header's macros
    // are; the library says its own.
    const std::string built = std::to_string(MORVANTE_VERSION_MAJOR) + "." +
                              std::to_string(MORVANTE_VERSION_MINOR) + "." +
                              std::to_string(MORVANTE_VERSION_PATCH);
    // Both spellings must print one line with two versions, the one the tool was built with and
    // the one the library gives when asked.
    const std::string want =
        "morvante " + built + " (library " + std::string(MorvanteGetVersion()) + ")\n";
    for (const char *args : {"--version", "version"}) {
        const auto r = morvante(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.out, want) << args;
    }
}

TEST_F(CliConventions, DashIsStandardInputAndStandardOutput) {
    const std::string a = pcm("a.wav", 30000);
    // The conversions by file name come first and serve as the reference for each way of using '-'
    // below.
    ASSERT_EQ(morvante("encode " + fx::shq(a) + " " + q("ref.wav")).status, 0);
    const Bytes ref = fx::readFile(tmp.file("ref.wav"));
    ASSERT_EQ(morvante("decode " + q("ref.wav") + " " + q("ref-back.wav")).status, 0);
    const Bytes refBack = fx::readFile(tmp.file("ref-back.wav"));
    struct Case {
        std::string line, result;
        const Bytes *want;
    };
    const std::string c = cli();
    const Case cases[] = {
        {"cat " + fx::shq(a) + " | " + c + " encode - - > " + q("1.wav"), "1.wav", &ref},
        {"cat " + fx::shq(a) + " | " + c + " encode - " + q("2.wav"), "2.wav", &ref},
        {c + " encode " + fx::shq(a) + " - | cat > " + q("3.wav"), "3.wav", &ref},
        // Standard output a file the shell opened: written into, in place.
        {c + " encode " + fx::shq(a) + " - > " + q("4.wav"), "4.wav", &ref},
        {c + " encode - " + q("5.wav") + " < " + fx::shq(a), "5.wav", &ref},
        {"cat " + q("ref.wav") + " | " + c + " decode - - | cat > " + q("6.wav"), "6.wav",
         &refBack},
    };
    for (const Case &k : cases) {
        const auto r = sh(k.line);
        EXPECT_EQ(r.status, 0) << k.line << "\n" << r.err;
        // Standard error must stay empty too, so no progress or message slips in when the tool
        // works on a pipe.
        EXPECT_EQ(r.err, "") << k.line;
        EXPECT_TRUE(fx::readFile(tmp.file(k.result)) == *k.want) << k.line;
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << k.line;
    }

    // info reads standard input as the file itself.
    const auto direct = morvante("info " + fx::shq(a));
    const auto piped = sh("cat " + fx::shq(a) + " | " + c + " info -");
    EXPECT_EQ(piped.status, 0) << piped.err;
    // The first line names the source and so differs between the two. The comparison starts at the
    // first line break, and the next check covers the name.
    EXPECT_EQ(piped.out.substr(piped.out.find('\n')), direct.out.substr(direct.out.find('\n')));
    EXPECT_EQ(piped.out.rfind("File:         -\n", 0), 0u) << piped.out;
    EXPECT_EQ(sh("cat " + fx::shq(a) + " | " + c + " info - INAM").out, "a.wav\n");
}

// A pipe is read as it arrives; a file that holds more than its header and
// its data (or less) is converted again from the tool's copy. Either way the
// result and what the tool says are those of the same bytes read as a file.
TEST_F(CliConventions, APipeConvertsToWhatTheFileConvertsTo) {
    const Bytes fmt = fx::chunk("fmt ", fx::fmtPcm(2, 22050, 16));
    const Bytes fmt8 = fx::chunk("fmt ", fx::fmtPcm(1, 11025, 8));
    const Bytes data = fx::chunk("data", fx::signal(90001, 2, 16, 7));
    // 4001 frames of 8-bit mono make an odd number of bytes, so the chunk is followed by a pad
    // byte that must not be taken for sound.
    const Bytes oddData = fx::chunk("data", fx::signal(4001, 1, 8, 3));
    const Bytes info = fx::infoList({{"INAM", "piped"}, {"ICMT", "after"}});
    const Bytes cue = fx::chunk("cue ", fx::cat({fx::le32(1), fx::zeros(24)}));
    Bytes streamed = fx::wave({fmt, data});
    // The data chunk comes last, so its size field lies 4 bytes into the final data.size() bytes.
    // With a 12-byte header and 24 bytes of "fmt ", that is offset 40; offset 4 is the RIFF size.
    // Both become 0xFFFFFFFF.
    for (size_t at : {size_t(4), streamed.size() - data.size() + 4})
        for (int i = 0; i < 4; ++i)
            streamed[at + i] = 0xFF;
    const Bytes whole = fx::wave({fmt, info, data});
    // An ADPCM file whose INFO list follows its data, and one whose "fact"
    // cuts its last blocks.
    const std::string made = tmp.write("made.wav", whole);
    ASSERT_EQ(morvante("encode " + fx::shq(made) + " " + q("made-adpcm.wav")).status, 0);
    // The encoded file is taken apart so that the cases can put its chunks in another order and
    // give it a "fact" of their own.
    const fx::ParsedRiff enc = fx::parseRiff(fx::readFile(tmp.file("made-adpcm.wav")));
    ASSERT_TRUE(enc.find("fmt ") && enc.find("fact") && enc.find("data"));
    const Bytes adpcmFmt = fx::chunk("fmt ", enc.find("fmt ")->data);
    const Bytes adpcmData = fx::chunk("data", enc.find("data")->data);
    struct Case {
        const char *what, *verb;
        Bytes file;
    };
    // The cases differ in whether the source can be converted in one pass: chunks after the data,
    // a "fmt " that comes too late or sizes that do not hold are learnt only once the bytes have
    // gone by. Some of these may fail, which is right as long as the file read by name fails in
    // the same way.
    const Case cases[] = {
        {"its header and data", "encode", fx::wave({fmt, data})},
        {"INFO before the data, an odd size and its pad byte", "encode",
         fx::wave({fmt8, info, oddData})},
        {"INFO after the data", "encode", fx::wave({fmt, data, info})},
        {"another chunk after the data", "encode", fx::wave({fmt, info, data, cue})},
        {"streamed sizes", "encode", streamed},
        {"cut short", "encode", Bytes(whole.begin(), whole.begin() + long(whole.size() / 2))},
        {"'fmt ' after the data", "encode", fx::wave({data, fmt})},
        {"no data", "encode", fx::wave({fmt, info})},
        {"ADPCM, INFO after the data", "decode",
         fx::wave({adpcmFmt, fx::chunk("fact", fx::le32(90001)), adpcmData, info})},
        {"ADPCM, fact cuts the last blocks", "decode",
         fx::wave({adpcmFmt, fx::chunk("fact", fx::le32(5000)), info, adpcmData})},
    };
    for (const Case &k : cases) {
        const std::string src = tmp.write("src.wav", k.file);
        // The last case's results are removed, so that a conversion that writes nothing is not
        // compared by what an earlier one left.
        fs::remove(tmp.file("file.wav"));
        fs::remove(tmp.file("pipe.wav"));
        const auto byName =
            morvante(std::string(k.verb) + " " + fx::shq(src) + " " + q("file.wav"));
        const auto piped =
            sh("cat " + fx::shq(src) + " | " + cli() + " " + k.verb + " - " + q("pipe.wav"));
        EXPECT_EQ(piped.status, byName.status) << k.what << "\n" << piped.err;
        EXPECT_TRUE(fx::readFile(tmp.file("pipe.wav")) == fx::readFile(tmp.file("file.wav")))
            << k.what;
        std::string said = byName.err;
        // Messages quote the source's path where the piped run quotes '-'. The loop ends because
        // the text put in does not contain the path it looks for.
        for (size_t at; (at = said.find("'" + src + "'")) != std::string::npos;)
            said.replace(at, src.size() + 2, "'-'");
        EXPECT_EQ(piped.err, said) << k.what;
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << k.what;
    }
}

// The conversion of a pipe begins before the pipe ends: its destination is
// being written while the rest of the source has yet to come.
TEST_F(CliConventions, APipeIsConvertedWhileItArrives) {
    const Bytes file = fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 44100, 16)),
                                 fx::chunk("data", fx::signal(441000, 2, 16, 5))});
    const std::string src = tmp.write("src.wav", file);
    ASSERT_EQ(morvante("encode " + fx::shq(src) + " " + q("file.wav")).status, 0);
    // The destination gets a folder of its own, so that a file being written there can only be the
    // result and not the source or the reference.
    const std::string outDir = tmp.file("out");
    fs::create_directory(outDir);
    int in = -1;
    const pid_t pid = spawnOnPipe({"encode", "-", outDir + "/x.wav"}, 0, &in);
    ASSERT_NE(pid, 0);
    auto send = [&](size_t from, size_t to) {
        // A write to a pipe may take fewer bytes than it was given, so it is repeated from where
        // it stopped.
        for (size_t at = from; at < to;) {
            const ssize_t n = ::write(in, file.data() + at, to - at);
            if (n <= 0) return false;
            at += size_t(n);
        }
        return true;
    };
    // Ten seconds of 16-bit stereo are about 1.7 MB. Half of that is far more than a pipe usually
    // buffers, so the first send returns only when the tool has been reading.
    const size_t half = file.size() / 2;
    EXPECT_TRUE(send(0, half));
    // The wait ends as soon as the tool is seen writing. The 30 seconds only bound a run in which
    // that never happens.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fx::writesInto(pid, outDir) && std::chrono::steady_clock::now() < limit)
        ::usleep(1000);
    EXPECT_TRUE(fx::writesInto(pid, outDir)) << "nothing written before the pipe's end";
    // The second half follows only after the check, which shows that the destination was begun
    // before the rest was sent. The close after it is what ends the tool's input; without it the
    // wait below would not return.
    EXPECT_TRUE(send(half, file.size()));
    ::close(in);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fx::readFile(outDir + "/x.wav") == fx::readFile(tmp.file("file.wav")));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A file whose sizes are known before its data goes to standard output while
// it is converted: the first bytes arrive while the tool's own copy is still
// being written, and what arrives is the converted file.
TEST_F(CliConventions, StandardOutputGetsTheFileWhileItIsConverted) {
    // Two minutes of stereo at the best quality give a result much larger than a pipe's buffer.
    // While the test does not read on, the tool cannot get all of it out.
    const size_t frames = 44100 * 120;
    const std::string src =
        tmp.write("src.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 44100, 16)),
                                       fx::chunk("data", fx::signal(frames, 2, 16, 9))}));
    ASSERT_EQ(morvante("encode --quality best " + fx::shq(src) + " " + q("file.wav")).status, 0);
    const Bytes want = fx::readFile(tmp.file("file.wav"));
    int out = -1;
    const pid_t pid = spawnOnPipe({"encode", "--quality", "best", src, "-"}, 1, &out);
    ASSERT_NE(pid, 0);
    Bytes got(4096);
    ssize_t n = 0;
    // A read broken off by a signal is tried again. This one returns as soon as the first bytes
    // arrive, which is the moment the test is after.
    while ((n = ::read(out, got.data(), got.size())) < 0 && errno == EINTR) {
    }
    ASSERT_GT(n, 0);
    // The tool's copy, as large as it is when the first bytes came.
    uintmax_t copy = 0;
    // The tool's open descriptors appear here as links. One that points into the spool is its
    // copy, and the link still leads to the file after its name has been removed.
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string().rfind(spool, 0) == 0)
            copy = std::max<uintmax_t>(copy, fs::file_size(e.path(), ec));
    }
    // A tool that finished the file before sending it would show a copy of full size here.
    EXPECT_LT(copy, want.size() / 2) << "the file was finished before any of it went out";
    // The buffer is cut to what the first read gave, and the rest is added until a read returns 0,
    // which means that the tool has closed its end.
    got.resize(size_t(n));
    Bytes more(1 << 16);
    while ((n = ::read(out, more.data(), more.size())) != 0) {
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        got.insert(got.end(), more.begin(), more.begin() + n);
    }
    ::close(out);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(got == want);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // Items set by the conversion change the finished file's header: it goes
    // out only when it is finished.
    ASSERT_EQ(morvante("encode --set ICMT=later " + fx::shq(src) + " " + q("tagged.wav")).status,
              0);
    const auto tagged =
        sh(cli() + " encode --set ICMT=later " + fx::shq(src) + " - > " + q("tagged-out.wav"));
    EXPECT_EQ(tagged.status, 0) << tagged.err;
    EXPECT_TRUE(fx::readFile(tmp.file("tagged-out.wav")) == fx::readFile(tmp.file("tagged.wav")));

    // A block found damaged once part of the file went out: the tool fails,
    // and says what standard output got.
    Bytes damaged = want;
    const fx::ParsedRiff parsed = fx::parseRiff(want);
    ASSERT_TRUE(parsed.find("data"));
    // The data's place in the file is found by its first 64 bytes, since the encoded file may have
    // other chunks before it.
    const size_t data =
        size_t(std::search(want.begin(), want.end(), parsed.find("data")->data.begin(),
                           parsed.find("data")->data.begin() + 64) -
               want.begin());
    // A block is 2048 bytes and starts with this index. At 2036 frames a block the file has 2600
    // blocks, so block 2500, counted from 0, comes late, when much of the decoded file may already
    // have gone out.
    damaged[data + 2048 * 2500] = 9; // a pair index past the seven
    tmp.write("damaged.wav", damaged);
    // The tool's status goes to a file because the pipeline's own status is that of wc, whose
    // output is the number of bytes standard output got.
    const auto r = sh("{ " + cli() + " decode " + q("damaged.wav") + " - 2>" + q("err") +
                      "; echo $? >" + q("status") + "; } | wc -c");
    ASSERT_EQ(r.status, 0);
    const std::string said = text(fx::readFile(tmp.file("err")));
    EXPECT_EQ(text(fx::readFile(tmp.file("status"))), "1\n") << said;
    EXPECT_NE(said.find("block 2500"), std::string::npos) << said;
    // Whether any bytes got out depends on timing, so the check ties the two together: the message
    // must be there exactly when wc counted something.
    EXPECT_EQ(said.find("standard output got part of the file") != std::string::npos,
              std::stoul(r.out) > 0)
        << said << r.out;
}

TEST_F(CliConventions, StandardOutputThatIsAFileIsWrittenAtItsPositionNotReplaced) {
    const std::string a = pcm("a.wav", 5000);
    ASSERT_EQ(morvante("encode " + fx::shq(a) + " " + q("ref.wav")).status, 0);
    // A file renamed over the shell's would lose what the shell wrote
    // before and after the tool.
    const auto r = sh("{ printf head; " + cli() + " encode " + fx::shq(a) +
                      " -; printf tail; } > " + q("out.wav"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fx::readFile(tmp.file("out.wav")) ==
                fx::cat({fx::str("head"), fx::readFile(tmp.file("ref.wav")), fx::str("tail")}));
}

TEST_F(CliConventions, PipeFailuresLeaveNoTemporaryFile) {
    const std::string a = pcm("a.wav", 200000);
    const std::string c = cli();
    struct Case {
        std::string line;
        int status;
        std::string says;
    };
    // The third case ends in "exit 0" because only what is left behind matters there. In the last
    // one cat finds no file, so the tool gets an input that is empty from the start.
    const Case cases[] = {
        {"printf 'not a wave file' | " + c + " encode - " + q("x.wav"), 1,
         "'-' is not a readable RIFF WAVE file"},
        {"printf 'not a wave file' | " + c + " info --json -", 1,
         "'-' is not a readable RIFF WAVE file"},
        // The reader goes away after a few bytes.
        {c + " encode " + fx::shq(a) + " - | head -c 10 > /dev/null; exit 0", 0, ""},
        {"cat " + q("none.wav") + " 2>/dev/null | " + c + " decode - " + q("x.wav"), 1,
         "'-' is not a readable RIFF WAVE file"},
    };
    for (const Case &k : cases) {
        const auto r = sh(k.line);
        EXPECT_EQ(r.status, k.status) << k.line << "\n" << r.err;
        // An empty text is found in any output, so the case that expects no message passes here
        // whatever the tool said.
        EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(tmp.file("x.wav"))) << k.line;
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << k.line;
    }
}

TEST_F(CliConventions, ASignalWhileStandardInputIsReadLeavesNothingBehind) {
    int in = -1;
    const pid_t pid = spawnOnPipe({"encode", "-", tmp.file("x.wav")}, 0, &in, tmp.file("err"));
    ASSERT_NE(pid, 0);
    // A header without data is sent and the pipe stays open, so the tool is left waiting for more
    // when the signal comes.
    const Bytes part = fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 16))});
    ASSERT_EQ(::write(in, part.data(), part.size()), ssize_t(part.size()));
    // The spool is made once the tool stops on signals; its name is gone at
    // once, but the tool holds it open while it reads.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fx::writesInto(pid, spool) && std::chrono::steady_clock::now() < limit)
        ::usleep(1000);
    // Without this the signal could arrive before the tool handles signals, and the test would
    // look at the system's default instead.
    ASSERT_TRUE(fx::writesInto(pid, spool));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    // The pipe is closed only after the tool has ended, so it is the signal and not the end of
    // input that stopped it.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(in);
    // The tool must end by its own exit, having cleaned up, and not die of the signal. Its status
    // still follows the shell's rule of 128 plus the signal's number: SIGTERM is 15, which gives
    // 143.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_EQ(text(fx::readFile(tmp.file("err"))),
              "morvante: stopped by SIGTERM while reading standard input\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(tmp.file("x.wav")));
}

TEST_F(CliConventions, PlayReadsAPipeAndASignalGivesItsOwnStatus) {
    // 2400 one-byte samples at 8000 Hz last 0.3 seconds, the time shown below. 0x80 is silence in
    // unsigned 8-bit sound.
    const std::string p = tmp.write("p.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)),
                                                       fx::chunk("data", Bytes(2400, 0x80))}));
    const auto r = sh("cat " + fx::shq(p) + " | " + cli() + " play --device null -");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "0:00.3 / 0:00.3\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // A minute of sound, so that the signal sent after one second comes in the middle of playing.
    const std::string longer =
        tmp.write("l.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)),
                                     fx::chunk("data", Bytes(8000 * 60, 0x80))}));
    for (auto [sig, name, status] : {std::tuple{SIGTERM, "TERM", 143}, {SIGHUP, "HUP", 129}}) {
        // Without --preserve-status, timeout would return 124 for both signals and hide the status
        // the tool gives. SIGHUP is 1, hence 129.
        const auto stopped =
            sh(fx::kNoExitLeakCheck + std::string("timeout --preserve-status -s ") + name + " 1 " +
               cli() + " play --device null " + fx::shq(longer));
        EXPECT_EQ(stopped.status, status) << name << ": " << stopped.err;
    }
}

TEST_F(CliConventions, BinaryDataIsNotWrittenToATerminal) {
    const std::string a = pcm("a.wav", 1000);
    // With exec the tool takes the shell's place, so the status waited for is the tool's own.
    auto t = fx::PtySession::shell("exec " + cli() + " encode " + fx::shq(a) + " -");
    if (!t.ok()) GTEST_SKIP() << "no pseudo-terminal to be had";
    EXPECT_EQ(t.wait(), 2);
    EXPECT_NE(t.shown().find("redirect it (> out.wav)"), std::string::npos) << t.shown();
    EXPECT_EQ(t.shown().find("RIFF"), std::string::npos);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    auto in = fx::PtySession::shell("exec " + cli() + " encode - " + q("x.wav"));
    // The end of input is sent so that a tool that wrongly began to read the terminal would come
    // to an end instead of hanging the test.
    in.endOfInput();
    EXPECT_EQ(in.wait(), 2);
    EXPECT_NE(in.shown().find("standard input, which is a terminal"), std::string::npos)
        << in.shown();
}

TEST_F(CliConventions, AnExistingDestinationIsAQuestionOnATerminal) {
    const std::string a = pcm("a.wav", 1000);
    struct Case {
        const char *typed; // nullptr: the end of input
        bool replaced;
    };
    // Only a typed yes replaces the file. A bare Enter and the end of input both take the default,
    // which is No here.
    const Case cases[] = {
        {"y\n", true}, {"yes\n", true}, {"\n", false}, {"n\n", false}, {nullptr, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed ? c.typed : "end of input");
        // The file is written anew for each answer, since an earlier yes has replaced it.
        const std::string b = tmp.write("b.wav", fx::str("precious"));
        auto t =
            fx::PtySession::shell("exec " + cli() + " encode " + fx::shq(a) + " " + fx::shq(b));
        if (!t.ok()) GTEST_SKIP() << "no pseudo-terminal to be had";
        ASSERT_TRUE(t.waitForText("'" + b + "' exists. Replace it? [y/N] ")) << t.shown();
        if (c.typed)
            t.type(c.typed);
        else
            t.endOfInput();
        // Declining is the user's choice and no failure, so the status is 0 for either answer.
        EXPECT_EQ(t.wait(), 0) << t.shown();
        EXPECT_EQ(tagOf(b) == 2, c.replaced) << t.shown();
        if (!c.replaced) {
            EXPECT_EQ(fx::readFile(b), fx::str("precious"));
        }
    }
}

TEST_F(CliConventions, LibraryQuestionsOnATerminalTakeTheDefaultOnEnterAndAtTheEnd) {
    // An ADPCM file without "fact": the open asks whether to go on (Yes by
    // default).
    const std::string f =
        tmp.write("nofact.wav",
                  fx::wave({fx::chunk("fmt ", fx::fmtAdpcm(1, 8000, 256, 500)),
                            fx::infoList({{"INAM", "Song"}}), fx::chunk("data", fx::zeros(256))}));
    struct Case {
        const char *typed;
        int status;
        bool printed;
    };
    // The default is Yes here, so Enter and the end of input go on and write the file. Only "n"
    // stops the job, with status 1 and no destination.
    const Case cases[] = {{"\n", 0, true}, {"n\n", 1, false}, {"y\n", 0, true}, {nullptr, 0, true}};
    const std::string out = tmp.file("out.wav");
    // The text starts at the command with a blank before it, so that a global option such as
    // --trace can be put in front of it below.
    const std::string decode = " decode " + fx::shq(f) + " " + fx::shq(out);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed ? c.typed : "end of input");
        fs::remove(out);
        auto t = fx::PtySession::shell("exec " + cli() + decode);
        if (!t.ok()) GTEST_SKIP() << "no pseudo-terminal to be had";
        ASSERT_TRUE(t.waitForText("'" + f + "': This wave file does not have a 'fact' chunk"))
            << "the question names the file: " << t.shown();
        ASSERT_TRUE(t.waitForText("Attempt to load it anyway? [Y/n] ")) << t.shown();
        if (c.typed)
            t.type(c.typed);
        else
            t.endOfInput();
        EXPECT_EQ(t.wait(), c.status) << t.shown();
        EXPECT_EQ(fs::exists(out), c.printed) << t.shown();
        // The caption belongs to --trace. The question itself must do without it.
        EXPECT_EQ(t.shown().find("wioFileOpen"), std::string::npos)
            << "the caption only with --trace: " << t.shown();
    }
    // Looking at it asks nothing, even where it could.
    auto info = fx::PtySession::shell("exec " + cli() + " info " + fx::shq(f) + " INAM");
    EXPECT_EQ(info.wait(), 0) << info.shown();
    // The terminal turns the line feed into a carriage return and a line feed. Nothing but the
    // item's text may appear, so any question would show up here.
    EXPECT_EQ(info.shown(), "Song\r\n");
    fs::remove(out);
    auto traced = fx::PtySession::shell("exec " + cli() + " --trace" + decode);
    ASSERT_TRUE(traced.waitForText("Missing 'fact' chunk: This wave file")) << traced.shown();
    traced.type("\n");
    EXPECT_EQ(traced.wait(), 0);
}

// Runs cmd on a terminal, freezes it for a moment once its job's temporary
// file is in dir (so that the status line is due whatever the machine's
// speed) and returns what the terminal showed; "" when the job ended before
// it could be frozen, three times.
std::string screenOfALongJob(const std::string &cmd, const std::string &dir, int *status) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto t = fx::PtySession::shell("exec " + cmd);
        if (!t.ok()) return "";
        bool frozen = false;
        // This polls without a pause, because the job may be short and has to be caught while its
        // temporary file is still there. It also ends when the tool does.
        while (!frozen && t.running())
            frozen = fx::writesInto(t.pid(), dir);
        // While the tool is stopped for half a second its clock runs on, so a status line that
        // depends on elapsed time is overdue when it continues.
        if (frozen) {
            ::kill(t.pid(), SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ::kill(t.pid(), SIGCONT);
        }
        *status = t.wait();
        if (frozen) return t.shown();
        // The finished job has left its result in the folder. The next attempt would meet it and
        // ask on the terminal whether to replace it, with nobody to answer.
        fs::remove_all(dir);
    }
    return "";
}

TEST_F(CliConventions, TheProgressBarShowsNameSpeedAndTimeLeftOnATerminalOnly) {
    const std::string big = tmp.file("big.wav");
    // Five minutes of stereo give the job enough length to be caught at work.
    ASSERT_EQ(morvante("tone " + fx::shq(big) + " --seconds 300 --rate 44100 --channels 2").status,
              0);
    int status = -1;
    std::string screen = screenOfALongJob(cli() + " encode " + fx::shq(big) + " -o " + q("o1"),
                                          tmp.file("o1"), &status);
    if (screen.empty()) GTEST_SKIP() << "no pseudo-terminal, or the job ended at once";
    EXPECT_EQ(status, 0) << screen;
    // The carriage return before the name shows that the line is drawn over itself. The figures
    // vary from run to run, so only the fixed text around them is looked for.
    for (const char *part : {"\rbig.wav  [", "%  ", "x real time", " left"})
        EXPECT_NE(screen.find(part), std::string::npos) << part << " in " << screen;
    EXPECT_EQ(screen.find(" done"), std::string::npos) << "no count for one file";

    // Several files: the count of files too.
    fs::copy_file(big, tmp.file("big2.wav"));
    screen =
        screenOfALongJob(cli() + " encode " + fx::shq(big) + " " + q("big2.wav") + " -o " + q("o2"),
                         tmp.path().string() + "/o2", &status);
    EXPECT_EQ(status, 0) << screen;
    // The freeze may fall into either file, or after one of them is done, so both counts are
    // right.
    EXPECT_TRUE(screen.find("\r0/2 done  [") != std::string::npos ||
                screen.find("\r1/2 done  [") != std::string::npos)
        << screen;

    // Not in a pipe: the same job shows nothing.
    const auto piped = morvante("encode -y " + fx::shq(big) + " " + q("o1/big.wav"));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
}

TEST_F(CliConventions, SeveralFilesGoIntoAFolderAndABrokenOneStopsNoOther) {
    // Lengths, channels and seeds all differ, so a result written under another file's name would
    // not match its reference.
    const std::string a = pcm("a.wav", 40000, 2, 1), b = pcm("b.wav", 3000, 1, 2),
                      c = pcm("c.wav", 70000, 1, 3);
    // The file starts with the right four letters but has no WAVE form, so it has to be opened and
    // read before it can be refused.
    const std::string broken = tmp.write("broken.wav", fx::str("RIFF but not a wave"));
    // Neither of the two folders exists yet; the tool has to make both.
    const std::string dir = tmp.file("new/deeper");
    const auto r = morvante("encode " + fx::shq(a) + " " + fx::shq(broken) + " " + fx::shq(b) +
                            " " + fx::shq(c) + " -o " + fx::shq(dir));
    // The broken file comes second, ahead of two good ones. They must still be converted, while
    // the status tells of the failure.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("'" + broken + "' is not a readable RIFF WAVE file"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("morvante: 3 converted, 1 failed, 0 skipped\n"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir + "/broken.wav"));
    // Each file as one conversion of its own writes it.
    for (const std::string &src : {a, b, c}) {
        const std::string name = fs::path(src).filename().string();
        ASSERT_EQ(morvante("encode " + fx::shq(src) + " " + q("one-" + name)).status, 0);
        EXPECT_TRUE(fx::readFile(dir + "/" + name) == fx::readFile(tmp.file("one-" + name)))
            << name;
    }
    // And back, into a folder that exists.
    const auto d =
        morvante("decode --bits 8 " + fx::shq(dir + "/a.wav") + " " + fx::shq(dir + "/c.wav") +
                 " -o " + fx::shq(tmp.path().string() + "/back"));
    EXPECT_EQ(d.status, 0) << d.err;
    // The summary is the whole of standard error when nothing goes wrong.
    EXPECT_EQ(d.err, "morvante: 2 converted, 0 failed, 0 skipped\n");
    EXPECT_EQ(tagOf(tmp.file("back/a.wav")), 1);
    EXPECT_EQ(tagOf(tmp.file("back/c.wav")), 1);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(CliConventions, CommandsThatCannotBeRightAreUsageErrorsBeforeAnyWork) {
    const std::string a = pcm("a.wav", 1000);
    fs::create_directories(tmp.file("x"));
    // A second file with the same last name in another folder: into one output folder, both would
    // become a.wav.
    const std::string twin = tmp.write("x/a.wav", fx::readFile(a));
    struct Case {
        std::string args, says;
    };
    const Case cases[] = {
        {"encode " + fx::shq(a) + " " + fx::shq(twin) + " -o " + q("out"),
         "'" + a + "' and '" + twin + "' would both be written to '" + tmp.file("out") + "/a.wav'"},
        {"encode -", "'-' (standard input) has no name to derive the destination's from"},
        {"decode " + fx::shq(a) + " " + fx::shq(a) + " " + q("c.wav"), "-o DIR"},
        {"encode - " + fx::shq(a) + " -o " + q("out"), "'-' (standard input) has no name"},
        {"encode " + fx::shq(a) + " " + q("b.wav") + " --bits 8", "--bits"},
        {"decode --bits 12 " + fx::shq(a) + " " + q("b.wav"), "--bits must be 8 or 16"},
        {"info " + fx::shq(a) + " 23", "unknown INFO field '23'"},
        {"info --field INAMX " + fx::shq(a), "unknown INFO field 'INAMX'"},
        {"info --json -f 14 " + fx::shq(a), "--field and --json do not go together"},
        {"-y --no encode " + fx::shq(a) + " " + q("b.wav"), "excludes"},
        {"-q -v info " + fx::shq(a), "excludes"},
        {"", "no command given; the commands are "},
        {"frobnicate", "unknown command 'frobnicate'; the commands are "},
        {"encode --block-size x " + fx::shq(a) + " " + q("b.wav"), "block-size"},
    };
    for (const Case &c : cases) {
        const auto r = morvante(c.args);
        // Status 2 marks a command that is wrong in itself, apart from the 1 of a job that failed.
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
        // The output folder must not even have been made, which shows that the whole command is
        // checked before anything is written.
        EXPECT_FALSE(fs::exists(tmp.file("out"))) << c.args;
        EXPECT_FALSE(fs::exists(tmp.file("b.wav"))) << c.args;
    }
    const auto help = morvante("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("129  stopped by SIGHUP, 130 by SIGINT (Ctrl-C), 143 by SIGTERM"),
              std::string::npos)
        << help.out;
}

TEST_F(CliConventions, AnExistingDestinationWithoutATerminal) {
    const std::string a = pcm("a.wav", 1000);
    struct Case {
        std::string flags;
        int status;
        bool replaced;
        std::string says;
    };
    // With no terminal there is nobody to ask, and a plain run counts the existing file as a
    // failure. With one of the -n spellings keeping it is what was asked for, so the status is 0.
    const Case cases[] = {
        {"", 1, false, "exists: not replaced without a terminal to ask; -y replaces it"},
        {"-n", 0, false, "exists: skipped (-n keeps existing files)"},
        {"--no-clobber", 0, false, "exists: skipped"},
        {"--no", 0, false, "exists: skipped"},
        {"-q -n", 0, false, ""},
        {"-y", 0, true, ""},
        {"--yes", 0, true, ""},
    };
    for (const Case &c : cases) {
        const std::string b = tmp.write("b.wav", fx::str("precious"));
        // The flags go before or after the command alike.
        for (const std::string &args :
             {c.flags + " encode " + fx::shq(a) + " " + fx::shq(b),
              "encode " + fx::shq(a) + " " + fx::shq(b) + " " + c.flags}) {
            // Both orders need the placeholder back, because with -y the first one replaces it.
            tmp.write("b.wav", fx::str("precious"));
            const auto r = morvante(args);
            EXPECT_EQ(r.status, c.status) << args << "\n" << r.err;
            EXPECT_EQ(tagOf(b) == 2, c.replaced) << args;
            if (c.says.empty())
                EXPECT_EQ(r.err, "") << args;
            else
                EXPECT_NE(r.err.find("'" + b + "' " + c.says), std::string::npos) << r.err;
        }
    }
    // With several files, the skipped ones are counted.
    const std::string b = pcm("b.wav", 1000);
    fs::create_directories(tmp.file("out"));
    tmp.write("out/a.wav", fx::str("precious"));
    // Both sources are PCM, which decode refuses, yet a.wav counts as skipped and not as failed:
    // its existing destination settles the matter first.
    const auto r = morvante("decode -n " + fx::shq(a) + " " + fx::shq(b) + " -o " + q("out"));
    EXPECT_EQ(r.status, 1) << "b.wav is PCM: decode fails on it";
    EXPECT_NE(r.err.find("0 converted, 1 failed, 1 skipped"), std::string::npos) << r.err;
    EXPECT_EQ(fx::readFile(tmp.file("out/a.wav")), fx::str("precious"));
}

TEST_F(CliConventions, AFileThatAppearsWhileItIsConvertedIsNotReplaced) {
    const std::string big = tmp.file("big.wav");
    ASSERT_EQ(morvante("tone " + fx::shq(big) + " --seconds 300 --rate 44100 --channels 2").status,
              0);
    struct Case {
        const char *flags;
        int status;
        bool replaced;
        const char *says;
    };
    const Case cases[] = {
        {"", 1, false, "appeared while it was converted: not replaced; -y replaces it\n"},
        {"-n", 0, false, "appeared while it was converted: skipped (-n keeps existing files)\n"},
        {"-y", 0, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        // The folder is separate for each set of flags, so that a file seen being written in it
        // belongs to this run.
        const std::string dir = tmp.file(std::string("appear") + c.flags);
        fs::create_directories(dir);
        const std::string out = dir + "/out.wav", err = tmp.file("err");
        bool frozen = false;
        int status = 0;
        for (int attempt = 0; attempt < 3 && !frozen; ++attempt) {
            // An attempt that came too late has left a destination. It must be gone at the start,
            // or the tool would find the file there before it converts.
            fs::remove(out);
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            // Standard input is the null device, so the tool has no terminal to ask on even when
            // the test itself is run from one.
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
            std::string a0 = kCli, a1 = "encode", a2 = big, a3 = out, a4 = c.flags;
            // For the case without flags a null takes the flag's place and ends the list early,
            // since an empty string would be passed as an argument of its own.
            char *argv[] = {
                a0.data(), a1.data(), a2.data(), a3.data(), a4.empty() ? nullptr : a4.data(),
                nullptr};
            pid_t pid = 0;
            ASSERT_EQ(posix_spawn(&pid, kCli.c_str(), &fa, nullptr, argv, environ), 0);
            posix_spawn_file_actions_destroy(&fa);
            // Freeze the tool while its temporary file is there, put a file
            // at the destination, and let it go on.
            for (;;) {
                frozen = fx::writesInto(pid, dir);
                // The wait does not block. It returns the pid when the tool has ended before it
                // was caught, and the next attempt then starts without waiting for it again.
                if (frozen || ::waitpid(pid, &status, WNOHANG) == pid) break;
            }
            if (!frozen) continue;
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
            // A stop signal takes effect a little after it is sent. This returns when the tool has
            // really stopped, so the next look at its files cannot be overtaken.
            ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
            // The tool may have finished its file between the first look and the stop. In that
            // case this attempt shows nothing and another is made, after the tool has been
            // continued and waited for.
            frozen = fx::writesInto(pid, dir); // still converting
            // The fixture writes by a name within its own folder, so the full path is turned back
            // into a relative one.
            tmp.write(fs::path(out).lexically_relative(tmp.path()).string(), fx::str("precious"));
            ASSERT_EQ(::kill(pid, SIGCONT), 0);
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }
        if (!frozen) GTEST_SKIP() << "the job ended before it could be frozen";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        const std::string said = text(fx::readFile(err));
        if (*c.says)
            EXPECT_EQ(said, "morvante: '" + out + "' " + c.says);
        else
            EXPECT_EQ(said, "");
        EXPECT_EQ(tagOf(out) == 2, c.replaced);
        if (!c.replaced) {
            EXPECT_EQ(fx::readFile(out), fx::str("precious"));
        }
        EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
    }
}

TEST_F(CliConventions, QuietPrintsOnlyErrorsAndVerboseALinePerFile) {
    // 22050 frames at 22050 Hz are the 1.000 seconds expected below, and 11025 frames the 0.500.
    const std::string a = pcm("a.wav", 22050, 2), b = pcm("b.wav", 11025);
    const auto v = morvante("-v encode " + fx::shq(a) + " " + fx::shq(b) + " -o " + q("v"));
    ASSERT_EQ(v.status, 0) << v.err;
    for (const std::string &line :
         {"'" + a + "' -> '" + tmp.file("v/a.wav") +
              "' (ADPCM): PCM 16-bit 22050 Hz stereo, 22050 frames (1.000 s), ",
          "'" + b + "' -> '" + tmp.file("v/b.wav") +
              "' (ADPCM): PCM 16-bit 22050 Hz mono, 11025 frames (0.500 s), "}) {
        const size_t at = v.err.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << v.err;
        // What follows the fixed part, up to the line's end, is the time taken and the speed.
        // These differ from run to run, so they are only read as numbers.
        const std::string rest =
            v.err.substr(at + line.size(), v.err.find('\n', at) - at - line.size());
        double took = -1, speed = -1;
        ASSERT_EQ(std::sscanf(rest.c_str(), "%lf s, %lfx real time", &took, &speed), 2) << rest;
        // A quick job may show a time that rounds to zero, so zero is allowed here.
        EXPECT_GE(took, 0);
        EXPECT_GT(speed, 0);
    }
    const auto q1 = morvante("-q encode " + fx::shq(a) + " " + fx::shq(b) + " -o " + q("q"));
    EXPECT_EQ(q1.status, 0);
    EXPECT_EQ(q1.err, "") << "no summary with -q";
    // The run before has left both results in the folder, so they are skipped here, silently
    // because of -q. The missing source is still an error and still sets the status.
    const auto q2 = morvante("-q -n encode " + fx::shq(a) + " " + fx::shq(b) + " " +
                             q("missing.wav") + " -o " + q("q"));
    EXPECT_EQ(q2.status, 1);
    EXPECT_EQ(q2.err, "morvante: cannot open '" + tmp.file("missing.wav") +
                          "': No such file or directory\n")
        << "only the error";
}

TEST_F(CliConventions, InfoJsonHoldsWhatTheFileHolds) {
    // Chunks at offsets the fixture knows: an odd-sized one, a cue chunk,
    // INFO items of the table, one outside it, one whose text is not UTF-8
    // and one with a control character.
    const Bytes info =
        fx::list("INFO", fx::cat({fx::infoItem("INAM", "Song \xc3\xa9t\xc3\xa9"),
                                  fx::infoItem("IPRT", "Track 3"), fx::infoItem("ICMT", "caf\xe9"),
                                  fx::infoItem("IART", "a\x1b[2Jb")}));
    // The three bytes of "odd!" are followed by a pad byte. If it were not counted, the offset of
    // each chunk after it would be one too low.
    const Bytes file = fx::wave(
        {fx::chunk("fmt ", fx::fmtPcm(2, 44100, 16)), fx::chunk("odd!", fx::str("abc")), info,
         fx::chunk("cue ", fx::le32(0)), fx::chunk("data", fx::signal(4410, 2, 16))});
    const std::string path = tmp.write("j.wav", file);
    const std::string adpcm = tmp.file("j-adpcm.wav");
    ASSERT_EQ(morvante("encode " + fx::shq(path) + " " + fx::shq(adpcm)).status, 0);
    // The missing file comes last and must still get an object of its own, so that the output has
    // one line for each file named.
    const auto r =
        morvante("info --json " + fx::shq(path) + " " + fx::shq(adpcm) + " " + q("missing.wav"));
    EXPECT_EQ(r.status, 1) << "one file cannot be opened";
    std::istringstream lines(r.out);
    std::vector<nlohmann::json> objects;
    for (std::string line; std::getline(lines, line);)
        objects.push_back(nlohmann::json::parse(line)); // throws on invalid JSON
    ASSERT_EQ(objects.size(), 3u) << r.out;

    // The ADPCM file goes through the same checks as its source, since the encoding must keep the
    // rate, the frame count and the INFO items.
    for (size_t k = 0; k < 2; ++k) {
        const nlohmann::json &j = objects[k];
        const std::string name = k == 0 ? path : adpcm;
        SCOPED_TRACE(name);
        EXPECT_EQ(j["file"], name);
        const fx::ParsedRiff parsed = fx::parseRiff(fx::readFile(name));
        // The expected ids, offsets and sizes come from the fixture's own parser and not from the
        // library under test.
        ASSERT_EQ(j["chunks"].size(), parsed.chunks.size()) << j["chunks"].dump();
        for (size_t i = 0; i < parsed.chunks.size(); ++i) {
            const fx::ParsedChunk &c = parsed.chunks[i];
            const nlohmann::json &got = j["chunks"][i];
            EXPECT_EQ(got["id"], c.id);
            EXPECT_EQ(got["offset"], c.offset) << c.id;
            EXPECT_EQ(got["size"], c.size) << c.id;
            if (c.id == "LIST")
                EXPECT_EQ(got["type"], std::string(c.data.begin(), c.data.begin() + 4));
            else
                EXPECT_FALSE(got.contains("type"));
        }
        EXPECT_EQ(j["sample_rate"], 44100);
        EXPECT_EQ(j["channels"], 2);
        EXPECT_EQ(j["frames"], 4410);
        // 4410 frames at 44100 Hz.
        EXPECT_DOUBLE_EQ(j["duration"].get<double>(), 0.1);
        const nlohmann::json &items = j["info"];
        ASSERT_EQ(items.size(), 4u) << items.dump();
        // The table's fields in the table's order, then the others.
        EXPECT_EQ(items[0]["id"], "IART");
        EXPECT_EQ(items[0]["text"], "a\x1b[2Jb");
        EXPECT_EQ(items[1]["id"], "ICMT");
        EXPECT_EQ(items[1]["field"], 3);
        EXPECT_EQ(items[1]["name"], "Comments");
        EXPECT_EQ(items[1]["text"], "caf\xef\xbf\xbd") << "the byte that is not UTF-8 replaced";
        EXPECT_EQ(items[1]["text_hex"], "636166e9") << "and the exact bytes kept";
        EXPECT_EQ(items[2]["text"], "Song \xc3\xa9t\xc3\xa9");
        // The exact bytes are added only where the text could not be shown as it is; accented
        // letters in valid UTF-8 need no such copy.
        EXPECT_FALSE(items[2].contains("text_hex"));
        EXPECT_EQ(items[3]["id"], "IPRT");
        EXPECT_TRUE(items[3]["field"].is_null());
        EXPECT_TRUE(items[3]["name"].is_null());
        EXPECT_EQ(items[3]["text"], "Track 3");
    }
    const nlohmann::json &pcmObj = objects[0], &adpcmObj = objects[1];
    EXPECT_EQ(pcmObj["format"], (nlohmann::json{{"tag", 1}, {"name", "PCM"}}));
    EXPECT_EQ(pcmObj["bits"], 16);
    // Two channels of two bytes each. PCM has no larger unit, so the frames per block are null.
    EXPECT_EQ(pcmObj["block_size"], 4);
    EXPECT_TRUE(pcmObj["frames_per_block"].is_null());
    EXPECT_EQ(adpcmObj["format"], (nlohmann::json{{"tag", 2}, {"name", "ADPCM"}}));
    EXPECT_EQ(adpcmObj["bits"], 4);
    EXPECT_EQ(adpcmObj["block_size"], 2048);
    // Each channel spends 7 of the 2048 bytes on its header, which itself holds two samples. The
    // 2034 bytes left carry two 4-bit codes each, one frame for the two channels, so 2034 + 2 =
    // 2036.
    EXPECT_EQ(adpcmObj["frames_per_block"], 2036);
    EXPECT_EQ(objects[2]["file"], tmp.file("missing.wav"));
    EXPECT_NE(objects[2]["error"].get<std::string>().find("No such file"), std::string::npos);

    // The text listing shows the item outside the table too.
    const auto listing = morvante("info " + fx::shq(path));
    EXPECT_NE(listing.out.find("   - IPRT  (not in the table) Track 3"), std::string::npos)
        << listing.out;
}

} // namespace
