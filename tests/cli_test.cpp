/*
 * Runs the built command line tool as a process of its own on WAVE files made for each test, and
 * holds its exit status, its messages and the files it leaves to exact expectations. Tests that
 * need only a result pass a shell command line through the fixture; the two that interrupt a job
 * spawn the binary directly, so that the process ID they signal is the tool's own. Results are
 * read back with the tool's info command or by parsing the chunks. Sources, results and captured
 * messages share one temporary folder, so a test that reuses an output name must remove the file
 * or pass -y first. Where root would get past a check, or could harm a system device, the test
 * takes another path.
 */
#include "morvante.h"
#include "support/fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The spawning tests hand the environment on to the tool; POSIX leaves this declaration to the
// program.
extern char **environ;

using fx::Bytes;

namespace {

const std::string kCli = MORVANTE_CLI_PATH;

// GoogleTest builds a new fixture for each test, so fixed file names do not clash between tests.
class Cli : public ::testing::Test {
  protected:
    fx::TempDir tmp;
    // args is shell text: redirections work in it, and every path must go through fx::shq.
    fx::RunResult morvante(const std::string &args) { return fx::run(fx::shq(kCli) + " " + args); }
    // Writes 1.5 s of silence with the given INFO items: 44100 * 4 * 3 / 2 = 264600 bytes, or
    // 66150 stereo frames. The name is always s.wav, so a second call in one test replaces the
    // first file.
    std::string sample(std::initializer_list<std::pair<std::string_view, std::string_view>> items) {
        return tmp.write("s.wav",
                         fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 44100, 16)), fx::infoList(items),
                                   fx::chunk("data", fx::zeros(44100 * 4 * 3 / 2))}));
    }
};

TEST_F(Cli, InfoShowsTheFormatAndEveryFieldTheFileCarries) {
    const auto r = morvante("info " + fx::shq(sample({{"INAM", "Song"}, {"IART", "Band"}})));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Format:       PCM (tag 1)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Sample rate:  44100 Hz"), std::string::npos);
    EXPECT_NE(r.out.find("Channels:     2"), std::string::npos);
    EXPECT_NE(r.out.find("Bits:         16"), std::string::npos);
    EXPECT_NE(r.out.find("Block size:   4 bytes"), std::string::npos);
    EXPECT_NE(r.out.find("Frames:       66150"), std::string::npos);
    EXPECT_NE(r.out.find("Duration:     1.500 s"), std::string::npos);
    // Table order, not file order.
    const auto art = r.out.find(" 1 IART  Artist             Band");
    // The sample was written with INAM before IART, so finding Artist first proves that the
    // listing does not follow the file. 14 is also the number that selects this field on the
    // command line.
    const auto nam = r.out.find("14 INAM  Name               Song");
    ASSERT_NE(art, std::string::npos) << r.out;
    ASSERT_NE(nam, std::string::npos) << r.out;
    EXPECT_LT(art, nam);
    EXPECT_EQ(r.out.find("ICMT"), std::string::npos) << "fields the file lacks are not listed";
}

TEST_F(Cli, InfoOfOneFieldByNumberOrId) {
    const std::string path = fx::shq(sample({{"INAM", "Song"}, {"ICMT", "Words"}}));
    // The same field by its number, by its ID, and by its ID in lower case.
    for (const char *field : {"14", "INAM", "inam"}) {
        const auto r = morvante("info " + path + " " + field);
        EXPECT_EQ(r.status, 0) << field;
        EXPECT_EQ(r.out, "Song\n") << field;
    }
    EXPECT_EQ(morvante("info " + path + " 3").out, "Words\n");
    // Field 0 exists but is not in this file: that is a success with an empty line, unlike the
    // unknown number 23 below, which is an error.
    EXPECT_EQ(morvante("info " + path + " 0").out, "\n") << "a field the file lacks is empty";
    const auto bad = morvante("info " + path + " 23");
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("unknown INFO field '23'"), std::string::npos) << bad.err;
}

TEST_F(Cli, ControlCharactersInTextsAreEscapedInTheListing) {
    // The text holds a real escape byte, and the sequence it starts would clear a terminal. The
    // listing must show it as the four characters \x1B.
    const auto r = morvante("info " + fx::shq(sample({{"INAM", "a\x1b[2Jb"}})));
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("a\\x1B[2Jb"), std::string::npos) << r.out;
}

TEST_F(Cli, FailuresNameTheFileOnOneLineAndExitNonZero) {
    struct Case {
        std::string path;
        const char *says;
    };
    const Case cases[] = {
        {tmp.file("missing.wav"), "No such file or directory"},
        {tmp.write("text.wav", fx::str("hello")), "is not a readable RIFF WAVE file"},
        {tmp.write("nofmt.wav", fx::wave({fx::chunk("data", fx::zeros(2))})),
         "has no 'fmt ' chunk"},
    };
    for (const Case &c : cases) {
        const auto r = morvante("info " + fx::shq(c.path));
        EXPECT_EQ(r.status, 1) << c.path;
        // Nothing goes to standard output on failure, so a script that captures it does not take a
        // message for data.
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find(c.path), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The first newline is also the last character, so there is exactly one line. An empty
        // text would pass here too, with npos on both sides; the two searches above rule that out.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

TEST_F(Cli, QuestionsAreAnsweredByFlagsOrByTheDefaultWithoutATerminal) {
    // An ADPCM file without "fact": opening it to convert it asks whether to
    // go on, naming the file.
    const std::string file =
        tmp.write("nofact.wav",
                  fx::wave({fx::chunk("fmt ", fx::fmtAdpcm(1, 8000, 256, 500)),
                            fx::infoList({{"INAM", "Song"}}), fx::chunk("data", fx::zeros(256))}));
    // One block of zeros is enough: the question comes from the missing chunk, not from the audio.
    const std::string path = fx::shq(file), out = tmp.file("d.wav");
    const std::string decode = "decode " + path + " " + fx::shq(out);
    const auto no = morvante("--no " + decode);
    EXPECT_EQ(no.status, 1);
    // Position 0: the message has to begin with the quoted file name, with nothing before it.
    EXPECT_EQ(no.err.find("'" + file + "': This wave file does not have a 'fact' chunk"), 0u)
        << "the file and the question, its caption (a function name) left out: " << no.err;
    EXPECT_NE(no.err.find("-> no (--no)"), std::string::npos) << no.err;
    // The refusal says why: the No, not the file.
    EXPECT_NE(no.err.find("morvante: '" + file +
                          "' was not opened: the question whether to open it was answered No; "
                          "nothing was written"),
              std::string::npos)
        << no.err;
    EXPECT_EQ(no.err.find("not a readable RIFF WAVE file"), std::string::npos) << no.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    const auto yes = morvante("-y " + decode);
    EXPECT_EQ(yes.status, 0) << yes.err;
    EXPECT_TRUE(std::filesystem::exists(out));
    // The result has to go before the next run, or the tool would also meet an existing
    // destination and the one question would no longer be tested alone.
    std::filesystem::remove(out);
    // With neither flag and no terminal this question takes its default, which lets the conversion
    // go on.
    const auto asked = morvante(decode); // stdin is not a terminal
    EXPECT_EQ(asked.status, 0);
    EXPECT_NE(asked.err.find("no terminal to ask"), std::string::npos) << asked.err;
    std::filesystem::remove(out);
    // --no refuses the file again, so this run leaves no result and the next one starts without a
    // destination.
    const auto traced = morvante("--trace --no " + decode);
    EXPECT_NE(traced.err.find("Missing 'fact' chunk: This wave file"), std::string::npos)
        << "the caption with --trace: " << traced.err;
    EXPECT_EQ(morvante("-q -y " + decode).err, "") << "-q: no note of the answer";
    // A conversion asks once, though the tool looks at the source first.
    std::filesystem::remove(out);
    const auto dec = morvante(decode);
    EXPECT_EQ(dec.status, 0) << dec.err;
    const size_t first = dec.err.find("does not have a 'fact' chunk");
    // The search below starts from first + 1, so this position must be a real one before it is
    // used.
    ASSERT_NE(first, std::string::npos) << dec.err;
    EXPECT_EQ(dec.err.find("does not have a 'fact' chunk", first + 1), std::string::npos)
        << dec.err;
    // Looking at the file changes nothing: info reads it without a question,
    // whatever the flags say.
    for (const char *flags : {"", "--no ", "-y "}) {
        // --no is the telling case: decode refuses this file under it, while info must still
        // succeed and print nothing on stderr.
        const auto info = morvante(std::string(flags) + "info " + path + " INAM");
        EXPECT_EQ(info.status, 0) << flags << info.err;
        EXPECT_EQ(info.out, "Song\n") << flags;
        EXPECT_EQ(info.err, "") << flags;
    }
}

TEST_F(Cli, TraceGoesToStderr) {
    const auto r = morvante("--trace info " + fx::shq(sample({})));
    EXPECT_EQ(r.status, 0);
    // The trace text ends in a carriage return and a newline, and the search includes both.
    EXPECT_NE(r.err.find("MORVANTE: FreeWaveHeaders!\r\n"), std::string::npos) << r.err;
    EXPECT_EQ(morvante("info " + fx::shq(sample({}))).err, "") << "no trace without --trace";
}

TEST_F(Cli, ToneWritesAFileThatReadsBack) {
    const std::string out = tmp.file("tone.wav");
    const auto w =
        morvante("tone " + fx::shq(out) +
                 " --seconds 0.5 --rate 11025 --bits 8 --channels 2 --title T --comment C");
    ASSERT_EQ(w.status, 0) << w.err;
    const auto r = morvante("info " + fx::shq(out));
    // 0.5 s at 11025 Hz is 5512.5 frames, which the tool rounds up to 5513. The block size below
    // is 2 channels of one byte each.
    EXPECT_NE(r.out.find("Frames:       5513"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Block size:   2 bytes"), std::string::npos) << r.out;
    EXPECT_EQ(morvante("info " + fx::shq(out) + " INAM").out, "T\n");
    EXPECT_NE(morvante("tone " + fx::shq(out) + " --bits 12").status, 0);
}

TEST_F(Cli, ToneThatCannotBeWrittenLeavesTheDestinationInPlace) {
    // A device that takes nothing; root gets a node of its own, which a tool
    // that removed its failed destination would take away.
    std::string full = "/dev/full";
    // Root could delete /dev/full itself, so it works on a private node with the same device
    // numbers, 1 and 7 on Linux.
    if (::geteuid() == 0) {
        full = tmp.file("full");
        ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    }
    const auto r = morvante("tone " + fx::shq(full) + " --seconds 0.1");
    EXPECT_EQ(r.status, 1);
    // The whole of stderr is compared, so a second message or a changed word fails.
    EXPECT_EQ(r.err, "morvante: '" + full + "' could not be written: No space left on device\n");
    struct stat st {};
    ASSERT_EQ(::stat(full.c_str(), &st), 0) << "the destination was removed";
    // Existing is not enough: a tool that put a regular file in the node's place would pass the
    // stat above.
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // The folder "no" does not exist, and the tool is to report that and not create it.
    const auto none = morvante("tone " + fx::shq(tmp.file("no/dir.wav")));
    EXPECT_EQ(none.err, "morvante: '" + tmp.file("no/dir.wav") +
                            "' could not be written: No such file or directory\n");
}

// No command, a command without its file and an unknown command all fail; asking for help is a
// success.
TEST_F(Cli, UsageErrorsExitNonZero) {
    EXPECT_NE(morvante("").status, 0);
    EXPECT_NE(morvante("info").status, 0);
    EXPECT_NE(morvante("frobnicate x").status, 0);
    EXPECT_EQ(morvante("--help").status, 0);
}

} // namespace

namespace {

TEST_F(Cli, EncodeAndDecodeRoundTrip) {
    const std::string src = sample({{"INAM", "Song"}});
    const std::string adpcm = tmp.file("a.wav"), back = tmp.file("b.wav");
    const auto e = morvante("encode " + fx::shq(src) + " " + fx::shq(adpcm));
    ASSERT_EQ(e.status, 0) << e.err;
    // An empty stderr also shows that encoding a whole source gives no warning and asks nothing.
    EXPECT_EQ(e.err, "") << "no progress bar when stderr is not a terminal";
    EXPECT_NE(morvante("info " + fx::shq(adpcm)).out.find("Format:       ADPCM (tag 2)"),
              std::string::npos);
    // Both options of this kind may follow the file names. The 8-bit result is then replaced
    // below, so the second check cannot be met by a leftover.
    ASSERT_EQ(morvante("decode " + fx::shq(adpcm) + " " + fx::shq(back) + " --bits 8").status, 0);
    const auto info = morvante("info " + fx::shq(back));
    EXPECT_NE(info.out.find("Bits:         8"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Song"), std::string::npos);
    // b.wav is there from the run above, so -y is needed to replace it; here it stands after the
    // command's name.
    ASSERT_EQ(morvante("decode -y " + fx::shq(adpcm) + " " + fx::shq(back)).status, 0);
    EXPECT_NE(morvante("info " + fx::shq(back)).out.find("Bits:         16"), std::string::npos)
        << "16 by default";
}

TEST_F(Cli, ConversionFailuresPrintTheReason) {
    const std::string pcm = sample({});
    // A device that takes nothing. Root gets a node of its own: a tool that
    // replaced it by a file would otherwise replace the system's.
    std::string full = "/dev/full";
    // If root may not make the node either, full is emptied. Its row then has empty arguments and
    // the loop passes over it.
    if (::geteuid() == 0) {
        full = tmp.file("full");
        if (::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) full.clear();
    }
    // ADPCM data (sparse) that decodes to one block more than 4 GiB at 16 bits.
    const uint32_t cbHuge = (4294967u + 2u) * 256u;
    // Only the headers are written here. The data is 4294969 blocks of 256 bytes; each decodes to
    // 500 frames or 1000 bytes, so the result is 4294969000 bytes, above the limit of 4294967296.
    // At 8 bits it would be half of that and fit. The size given to fx::riff adds the form type
    // (4), the "fmt " chunk (58), "fact" (12), the data header (8) and the data.
    const std::string huge = tmp.write(
        "huge.wav",
        fx::riff("WAVE",
                 fx::cat({fx::chunk("fmt ", fx::fmtAdpcm(1, 11025, 256, 500)),
                          fx::chunk("fact", fx::le32(1000)), fx::str("data"), fx::le32(cbHuge)}),
                 4 + 58 + 12 + 8 + cbHuge));
    // Extends the file to the size its header claims without writing over a gigabyte of zeros,
    // where the file system keeps holes. It has to follow the write, which sets the length to the
    // headers alone.
    std::filesystem::resize_file(huge, std::filesystem::file_size(huge) + cbHuge);
    struct Case {
        std::string args;
        std::string says;
    };
    const Case cases[] = {
        {"decode " + fx::shq(pcm) + " " + fx::shq(tmp.file("x.wav")), "is not an ADPCM file"},
        {"encode " + fx::shq(tmp.file("none.wav")) + " " + fx::shq(tmp.file("x.wav")),
         "No such file or directory"},
        {"encode " + fx::shq(pcm) + " " + fx::shq(pcm),
         "'" + pcm + "' is the source file itself: nothing was written"},
        {"encode " + fx::shq(pcm) + " " + fx::shq(tmp.file("no/dir.wav")),
         "'" + tmp.file("no/dir.wav") + "' could not be written: No such file or directory"},
        {"encode " + fx::shq(pcm) + " " + fx::shq(tmp.path().string()),
         "'" + tmp.path().string() + "' could not be written: Is a directory"},
        {full.empty() ? "" : "encode " + fx::shq(pcm) + " " + fx::shq(full),
         "'" + full + "' could not be written: No space left on device"},
        {"decode " + fx::shq(pcm) + " " + fx::shq(tmp.file("x.wav")) + " --bits 12",
         "--bits must be 8 or 16"},
        // Every frame the blocks hold (not cut at "fact"): without
        // --plain-wave it would be written as RF64.
        {"decode --plain-wave --keep-padding " + fx::shq(huge) + " " + fx::shq(tmp.file("x.wav")),
         "'" + tmp.file("x.wav") +
             "' could not be written: the converted data (4294969000 bytes) would not fit in a "
             "WAVE file (4 GiB at most); 8-bit output would fit"},
    };
    for (const Case &c : cases) {
        if (c.args.empty()) continue; // root without the right to make a device node
        const auto r = morvante(c.args);
        // Usage errors and failed conversions are mixed in these rows, so only a non-zero status
        // is common to them.
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
    if (::geteuid() != 0) { // root may write a read-only file
        // The folder itself is writable, so renaming a new file over this one would succeed. The
        // refusal therefore has to come from the mode of the file, and its contents must survive.
        const std::string ro = tmp.write("ro.wav", fx::str("precious"));
        ::chmod(ro.c_str(), 0444);
        const auto r = morvante("encode " + fx::shq(pcm) + " " + fx::shq(ro));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "morvante: '" + ro + "' could not be written: Permission denied\n");
        EXPECT_EQ(fx::readFile(ro), fx::str("precious"));
    }
}

// The files in a folder whose names start with prefix.
std::vector<std::string> named(const std::string &dir, const std::string &prefix) {
    // Looks only in the folder itself, not below it. rfind with position 0 can match at the start
    // alone, so a name that holds the prefix further on is not taken.
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path().string());
    return found;
}

TEST_F(Cli, ASignalDuringAJobStopsItAndLeavesTheDestinationAsItWas) {
    // 120 s of 16-bit stereo at 44100 Hz is 120 * 44100 * 4, about 21 million bytes.
    const std::string src = tmp.file("long.wav");
    // Some tens of megabytes: the job runs for many blocks after its
    // temporary file appears.
    ASSERT_EQ(morvante("tone " + fx::shq(src) + " --seconds 120 --rate 44100 --channels 2").status,
              0);
    // The decode rows need an ADPCM source; it is made once and only read by the cases.
    const std::string adpcm = tmp.file("long-adpcm.wav");
    ASSERT_EQ(morvante("encode " + fx::shq(src) + " " + fx::shq(adpcm)).status, 0);
    // A status is 128 plus the signal's number, as shells report it: SIGINT 2 gives 130, SIGTERM
    // 15 gives 143, SIGHUP 1 gives 129.
    struct Case {
        int sig;
        int status;
        const char *name;
        const char *command;
        bool existing; // a file at the destination before
    };
    // A destination that was there is left as it was; one that was not is
    // not made, and the line says that nothing was written. tone writes as
    // the conversions do.
    const Case cases[] = {
        {SIGINT, 130, "SIGINT", "encode", true}, {SIGTERM, 143, "SIGTERM", "encode", false},
        {SIGHUP, 129, "SIGHUP", "decode", true}, {SIGINT, 130, "SIGINT", "decode", false},
        {SIGTERM, 143, "SIGTERM", "tone", true}, {SIGHUP, 129, "SIGHUP", "tone", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.name + (c.existing ? " existing" : " new"));
        const std::string out = tmp.file("out.wav");
        std::filesystem::remove(out);
        // A short known text, so any byte written to the destination shows.
        if (c.existing) tmp.write("out.wav", fx::str("precious"));
        const std::string err = tmp.file("err.txt");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Standard input is /dev/null, so no question can wait for an answer; stderr goes to a
        // file that is read once the tool has ended.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string command = c.command;
        // tone makes its own data and needs no source, so it gets a length instead: 300 s, to keep
        // it busy long enough to be caught. -y lets the rows with an existing destination start.
        std::vector<std::string> args =
            command == "tone"
                ? std::vector<std::string>{kCli,     "tone",  out,          "--seconds", "300",
                                           "--rate", "44100", "--channels", "2",         "-y"}
                : std::vector<std::string>{kCli, command, command == "encode" ? src : adpcm, out,
                                           "-y"};
        // The pointers lead into the strings of args, which must not change or go away before the
        // spawn. The list ends with a null pointer, as exec requires.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, kCli.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        // Wait for the job's temporary file, then freeze the tool while it is
        // still there: the signal then lands in the middle of the job
        // whatever the machine's speed.
        int status = 0;
        bool frozen = false, exited = false;
        while (!frozen && !exited) {
            if (fx::writesInto(pid, tmp.path().string())) {
                ASSERT_EQ(::kill(pid, SIGSTOP), 0);
                // WUNTRACED makes the wait return when the process stops, not only when it ends.
                // kill alone does not say that the stop has taken effect.
                ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
                // Looks a second time once the process stands still: the job may have finished its
                // file between the first look and the stop. In that case it is let run on and the
                // loop tries again.
                frozen = WIFSTOPPED(status) && fx::writesInto(pid, tmp.path().string());
                if (!frozen) ::kill(pid, SIGCONT);
            }
            // WNOHANG polls without waiting, so a job that ended early ends the loop and fails the
            // check below.
            exited = !frozen && ::waitpid(pid, &status, WNOHANG) == pid;
            if (!frozen && !exited) ::usleep(100);
        }
        ASSERT_TRUE(frozen) << "the job ended before it could be stopped";
        // The order matters. A signal sent to a stopped process stays pending and is delivered
        // when SIGCONT wakes it; with SIGCONT first, the job could run to its end before the
        // signal came.
        ASSERT_EQ(::kill(pid, c.sig), 0);
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The tool has to catch the signal and exit by itself. Dying of it would leave no exit
        // status, and no chance to print the line checked below.
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        const Bytes said = fx::readFile(err);
        const std::string by = std::string("morvante: stopped by ") + c.name + ": ";
        EXPECT_EQ(std::string(said.begin(), said.end()),
                  c.existing ? by + "'" + out + "' was left as it was\n"
                             : by + "nothing was written to '" + out + "'\n");
        if (c.existing)
            EXPECT_EQ(fx::readFile(out), fx::str("precious"));
        else
            EXPECT_FALSE(std::filesystem::exists(out));
        // A temporary file named after the destination, with a leading dot, would be found here.
        EXPECT_EQ(named(tmp.path().string(), ".out.wav."), std::vector<std::string>{});
    }
}

// A kill that no handler sees (SIGKILL, a power cut of the process) in the
// middle of a job leaves nothing behind: the temporary file has no name until
// it is complete, in the destination's folder and in $TMPDIR alike, and an
// existing destination is as it was.
TEST_F(Cli, AKilledJobLeavesNoTemporaryFileAnywhere) {
    const std::string src = tmp.file("long.wav");
    ASSERT_EQ(morvante("tone " + fx::shq(src) + " --seconds 120 --rate 44100 --channels 2").status,
              0);
    // Two separate folders, so a leftover can be looked for both in $TMPDIR and beside the
    // destination.
    const std::string spool = tmp.file("spool"), dir = tmp.file("dest");
    std::filesystem::create_directories(spool);
    std::filesystem::create_directories(dir);
    struct Case {
        const char *name;
        bool existing; // the destination is a file that was there
        bool toStdout; // '-': the destination is standard output
    };
    const Case cases[] = {{"a new file", false, false},
                          {"a file that is replaced", true, false},
                          {"standard output", false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir + "/out.wav";
        std::filesystem::remove(out);
        if (c.existing) tmp.write("dest/out.wav", fx::str("precious"));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // For the standard output case descriptor 1 is a regular file in the destination's folder.
        // The path is a temporary string, which is enough because the call copies it.
        posix_spawn_file_actions_addopen(&fa, 1,
                                         c.toStdout ? (dir + "/piped").c_str() : "/dev/null",
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // argv needs pointers to writable characters, so each argument gets a string of its own
        // that outlives the spawn.
        std::string a0 = kCli, a1 = "-y", a2 = "encode", a3 = src, a4 = c.toStdout ? "-" : out;
        char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
        const std::string tmpdir = "TMPDIR=" + spool;
        std::vector<char *> envp;
        // An inherited TMPDIR is left out before the new one is added: with two entries, the tool
        // could find the old one and write where the test does not look.
        for (char **e = environ; *e; ++e)
            if (std::string(*e).rfind("TMPDIR=", 0) != 0) envp.push_back(*e);
        envp.push_back(const_cast<char *>(tmpdir.c_str()));
        envp.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, kCli.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        // Caught while it writes its temporary file.
        const std::string watched = c.toStdout ? spool : dir;
        // The watched folder depends on the case: output to '-' is spooled in $TMPDIR, while a
        // named destination has its temporary file in its own folder.
        int status = 0;
        bool caught = false, exited = false;
        while (!caught && !exited) {
            // The process is not frozen here: SIGKILL follows at once, and the source is long
            // enough for the job to be still at work.
            caught = fx::writesInto(pid, watched);
            exited = !caught && ::waitpid(pid, &status, WNOHANG) == pid;
        }
        ASSERT_TRUE(caught) << "the job ended before it could be killed";
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        // Waits for the end before looking: only then has the kernel closed the tool's files and
        // freed those without a name.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        std::vector<std::string> left;
        // out.wav is judged separately below, and piped was created by the spawn as standard
        // output. Any other entry in either folder is a leftover.
        for (const std::string &d : {spool, dir})
            for (const auto &e : std::filesystem::directory_iterator(d))
                if (e.path().filename() != "out.wav" && e.path().filename() != "piped")
                    left.push_back(e.path().string());
        EXPECT_EQ(left, std::vector<std::string>{});
        if (c.existing) {
            EXPECT_EQ(fx::readFile(out), fx::str("precious"));
        } else {
            // This holds for standard output too: '-' must not make a file at the named path.
            EXPECT_FALSE(std::filesystem::exists(out));
        }
    }
}

// The data size and the frames per block of an ADPCM file, and the data
// size of any file.
struct Shape {
    // Zero stands for a field the file does not have.
    uint32_t dataBytes = 0, blockAlign = 0, samplesPerBlock = 0;
};
// Takes the data size from the chunk's header. The block fields need a format chunk of at least 20
// bytes, since the frames per block lie at offsets 18 and 19; with a shorter one both stay 0.
Shape shapeOf(const std::string &path) {
    const fx::ParsedRiff r = fx::parseRiff(fx::readFile(path));
    Shape s;
    if (const fx::ParsedChunk *d = r.find("data")) s.dataBytes = d->size;
    if (const fx::ParsedChunk *f = r.find("fmt "); f && f->data.size() >= 20) {
        s.blockAlign = uint32_t(f->data[12] | f->data[13] << 8);
        s.samplesPerBlock = uint32_t(f->data[18] | f->data[19] << 8);
    }
    return s;
}

TEST_F(Cli, EncodeAndDecodeFlagsChooseTheBlockTheLastBlockAndTheCut) {
    // 1100 mono frames at 8000 Hz: the default block holds 500 frames (256
    // bytes), so the last one holds 100; a chosen block of 300 frames is 156
    // bytes (a 7-byte header and 149 bytes of codes).
    const std::string src =
        tmp.write("m.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 16)),
                                     fx::chunk("data", fx::signal(1100, 1, 16))}));
    const std::string a = tmp.file("a.wav"), b = tmp.file("b.wav");
    // blocks is 0 for a file with a short last block, whose size is not a whole number of blocks;
    // the loop then checks the exact byte count instead.
    struct Case {
        std::string encodeFlags, decodeFlags;
        uint32_t blockAlign, blocks, decodedFrames;
    };
    const Case cases[] = {
        {"", "", 256, 3, 1100},                  // padded, cut at fact
        {"", "--keep-padding", 256, 3, 3 * 500}, // every frame the blocks hold
        {"--block-size 300", "", 156, 4, 1100},
        {"--short-last-block", "", 256, 0, 1100}, // the export's short tail
        {"--short-last-block", "--keep-padding", 256, 0, 1100},
    };
    for (const Case &c : cases) {
        // -y because every row writes the same two files again.
        auto r = morvante("encode -y " + c.encodeFlags + " " + fx::shq(src) + " " + fx::shq(a));
        ASSERT_EQ(r.status, 0) << c.encodeFlags << ": " << r.err;
        const Shape enc = shapeOf(a);
        EXPECT_EQ(enc.blockAlign, c.blockAlign) << c.encodeFlags;
        // 1100 frames need three blocks of 500, or 768 bytes, and four blocks of 300, or 624
        // bytes. The short form has two full blocks and a tail of 100 frames: a 7-byte header that
        // holds two of them, and 98 codes of half a byte in 49 bytes, 568 in all.
        if (c.blocks)
            EXPECT_EQ(enc.dataBytes, c.blocks * c.blockAlign) << c.encodeFlags;
        else
            EXPECT_EQ(enc.dataBytes, 2 * 256 + 7 + 49) << "a short last block of 100 frames";
        r = morvante("decode -y " + c.decodeFlags + " " + fx::shq(a) + " " + fx::shq(b));
        ASSERT_EQ(r.status, 0) << c.decodeFlags << ": " << r.err;
        // Two bytes a frame: 2200 when cut at "fact", 3000 with the padding kept. A short last
        // block has no padding, so --keep-padding still gives 2200.
        EXPECT_EQ(shapeOf(b).dataBytes, c.decodedFrames * 2)
            << c.encodeFlags << " / " << c.decodeFlags;
    }
    // The value is refused with status 2, where work that fails on its files gives 1.
    const auto bad = morvante("encode --block-size 1 " + fx::shq(src) + " " + fx::shq(a));
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--block-size must be 2 to 65535"), std::string::npos) << bad.err;
}

// --quality: good by default; compat writes the blocks of CONVERT2ADPCM; any
// other name is refused before any work.
TEST_F(Cli, QualityChoosesTheEncoder) {
    const std::string src =
        tmp.write("q.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 11025, 16)),
                                     fx::chunk("data", fx::signal(6000, 2, 16, 3))}));
    const std::string ref = tmp.file("ref.wav"), compat = tmp.file("compat.wav");
    const std::string good = tmp.file("good.wav"), dflt = tmp.file("default.wav");
    // The reference comes from the library, called in this process and not through the tool.
    ASSERT_EQ(CONVERT2ADPCM(0, src.c_str(), ref.c_str()), MORVANTE_ERR_NONE);
    // Only the data chunks are compared, so a difference in the headers does not count.
    auto data = [](const std::string &path) {
        const fx::ParsedRiff r = fx::parseRiff(fx::readFile(path));
        return r.find("data") ? r.find("data")->data : Bytes{};
    };
    // --short-last-block is needed for equal data: the library ends with a short block, while the
    // tool by default fills the last one up.
    auto r = morvante("encode --quality compat --short-last-block " + fx::shq(src) + " " +
                      fx::shq(compat));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(data(compat), data(ref));
    ASSERT_EQ(
        morvante("encode --quality good --short-last-block " + fx::shq(src) + " " + fx::shq(good))
            .status,
        0);
    ASSERT_EQ(morvante("encode --short-last-block " + fx::shq(src) + " " + fx::shq(dflt)).status,
              0);
    EXPECT_EQ(data(dflt), data(good)) << "good is the default";
    // The same size but other bytes: the quality changes which codes are chosen, not how the
    // blocks are laid out.
    EXPECT_EQ(data(good).size(), data(ref).size());
    EXPECT_NE(data(good), data(ref));

    const std::string none = tmp.file("none.wav");
    r = morvante("encode --quality fast " + fx::shq(src) + " " + fx::shq(none));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("--quality"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(none));
}

TEST_F(Cli, RefusalsNameTheFileTheReasonAndTheWayOut) {
    // The header agrees with itself, 5 channels of 2 bytes being 10 bytes a frame and 80000 a
    // second, so the number of channels is the only ground for a refusal.
    const std::string five =
        tmp.write("five.wav", fx::wave({fx::chunk("fmt ", fx::fmtRaw(1, 5, 8000, 80000, 10, 16)),
                                        fx::chunk("data", fx::zeros(100))}));
    const std::string pcm = sample({});
    const std::string alaw =
        tmp.write("alaw.wav",
                  fx::wave({fx::chunk("fmt ", fx::fmtRaw(6, 1, 8000, 8000, 1, 8, 0)),
                            fx::chunk("fact", fx::le32(100)), fx::chunk("data", fx::zeros(100))}));
    // A format that nothing reads.
    const std::string other =
        tmp.write("other.wav",
                  fx::wave({fx::chunk("fmt ", fx::fmtRaw(0x20, 1, 8000, 4000, 1, 4, 0)),
                            fx::chunk("fact", fx::le32(100)), fx::chunk("data", fx::zeros(100))}));
    const std::string x = tmp.file("x.wav");
    struct Case {
        std::string args, says, saysNot;
    };
    // The hint depends on the source. PCM and format 6 are pointed to encode, which takes them;
    // format 0x20 must not be, so the last row forbids the word.
    const Case cases[] = {
        {"encode " + fx::shq(five) + " " + fx::shq(x),
         "'" + five + "': 5 channels; ADPCM holds 1 or 2 (--channels 2 or 1 mixes them down)", ""},
        {"decode " + fx::shq(pcm) + " " + fx::shq(x), "(encode goes the other way)", ""},
        {"decode " + fx::shq(alaw) + " " + fx::shq(x), "(encode converts this format to ADPCM)",
         ""},
        {"decode " + fx::shq(other) + " " + fx::shq(x), "is not an ADPCM file", "encode"},
    };
    for (const Case &c : cases) {
        const auto r = morvante(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The guard is needed: a search for an empty string succeeds at position 0, so rows with
        // nothing to forbid would fail.
        if (!c.saysNot.empty()) {
            EXPECT_EQ(r.err.find(c.saysNot), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

TEST_F(Cli, ConvertingACutOffSourceWarnsInOneLine) {
    // The header claims 100,000 frames of 16-bit mono; the file holds 1,234.
    const std::string in = tmp.write(
        "cut.wav", fx::riff("WAVE",
                            fx::cat({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)), fx::str("data"),
                                     fx::le32(200000), fx::signal(1234, 1, 16)}),
                            4 + 24 + 8 + 200000));
    const std::string out = tmp.file("out.wav");
    const auto r = morvante("encode " + fx::shq(in) + " " + fx::shq(out));
    // A cut-off source is a warning and not a failure: what is there is converted and the status
    // stays 0.
    EXPECT_EQ(r.status, 0) << r.err;
    // 1234 frames of 2 bytes are the 2468 bytes in the message; the 200000 is the header's claim.
    EXPECT_EQ(r.err,
              "morvante: warning: '" + in +
                  "' is shorter than its header says: its data chunk claims 200000 bytes, the file "
                  "holds 2468; converted what it holds\n");
    // -y because out.wav is there from the run above; without it the refusal to replace it would
    // hide what is tested.
    const auto whole = morvante("encode -y " + fx::shq(sample({})) + " " + fx::shq(out));
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.err, "") << "a whole source gets no warning";
}

} // namespace
