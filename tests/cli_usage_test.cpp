// What the tool says and refuses before it writes anything, tried on the real
// binary: tone's destination, empty paths, a destination that is the source,
// info of several files, of any id and of cut-off files, and words the
// command line does not know.
#include "morvante.h"
#include "support/fixture.h"
#include "support/pty_session.h"
#include "support/run.h"
#include "support/tool_test.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using fx::Bytes;
namespace fs = std::filesystem;

namespace {

// Fixture shared by the tests below. It adds to ToolTest a maker of small PCM sources and a list
// of files left behind, which a test compares with an empty list once its runs are over.
class CliUsage : public ToolTest {
  protected:
    // Writes a 22050 Hz, 16-bit WAVE file whose INAM title is its own file name, so a test can
    // tell from a printed title which file it came from. The data take frames * channels * 2
    // bytes: 22050 stereo frames make 88200.
    std::string pcm(const std::string &name, size_t frames, uint16_t channels = 1) {
        return tmp.write(name, fx::wave({fx::chunk("fmt ", fx::fmtPcm(channels, 22050, 16)),
                                         fx::infoList({{"INAM", name}}),
                                         fx::chunk("data", fx::signal(frames, channels, 16, 3))}));
    }
    // Joins what the temporary folder reports as left over with every entry found below spool,
    // folders included. The spool folder must exist, since the iterator throws if it cannot open
    // it.
    std::vector<std::string> leftovers() {
        std::vector<std::string> found = tmp.leftovers();
        for (const auto &e : fs::recursive_directory_iterator(spool))
            found.push_back(e.path().string());
        return found;
    }
};

// Reads the format tag, the first two bytes of the "fmt " chunk with the low byte first: 02 00
// gives 2. A file with no such chunk, or one under two bytes, gives 0, which matches neither PCM
// (1) nor Microsoft ADPCM (2). The chunk pointer leads into r, so r has to outlive it.
uint16_t tagOf(const std::string &path) {
    const fx::ParsedRiff r = fx::parseRiff(fx::readFile(path));
    const fx::ParsedChunk *f = r.find("fmt ");
    return f && f->data.size() >= 2 ? uint16_t(f->data[0] | f->data[1] << 8) : 0;
}

// The size test comes first because the iterators below reach up to byte 12. A bare 12-byte header
// with nothing after it does not count as a WAVE file.
bool isWave(const Bytes &b) {
    return b.size() > 12 && std::string(b.begin(), b.begin() + 4) == "RIFF" &&
           std::string(b.begin() + 8, b.begin() + 12) == "WAVE";
}

// Every line of a message names the tool first.
void expectPrefixed(const std::string &err) {
    // An empty message has no lines and so passes; a caller that expects text must check for it
    // separately.
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("morvante: ", 0), 0u) << line;
}

// Each refusal is judged by three things together: the exit status, the bytes left in the file and
// the message. Keeping the file counts as success when -n asked for it, but as failure when nobody
// could be asked.
TEST_F(CliUsage, ToneKeepsAnExistingFileAsEncodeDoes) {
    struct Case {
        std::string flags;
        int status;
        bool replaced;
        std::string says;
    };
    const Case cases[] = {
        {"", 1, false, "exists: not replaced without a terminal to ask; -y replaces it"},
        {"-n", 0, false, "exists: skipped (-n keeps existing files)"},
        {"--no", 0, false, "exists: skipped"},
        {"-q -n", 0, false, ""},
        {"-y", 0, true, ""},
    };
    for (const Case &c : cases) {
        const std::string b = tmp.write("b.wav", fx::str("precious"));
        // The flags are tried both before the command and after its arguments, and must mean the
        // same in either place. The empty flags of the first case merely leave a spare space.
        for (const std::string &args : {c.flags + " tone " + fx::shq(b) + " --seconds 0.1",
                                        "tone " + fx::shq(b) + " --seconds 0.1 " + c.flags}) {
            // The file is put back before each run, since under -y the first order of arguments
            // has already replaced it and the second would start from a tone.
            tmp.write("b.wav", fx::str("precious"));
            const auto r = morvante(args);
            EXPECT_EQ(r.status, c.status) << args << "\n" << r.err;
            // A written tone is PCM and has tag 1, while the text "precious" has no "fmt " chunk
            // to read a tag from.
            EXPECT_EQ(tagOf(b) == 1, c.replaced) << args;
            if (!c.replaced) {
                EXPECT_EQ(fx::readFile(b), fx::str("precious")) << args;
            }
            // With no text expected the error output must be wholly empty, as -q demands;
            // otherwise it is enough that the quoted path and the reason appear somewhere in it.
            if (c.says.empty())
                EXPECT_EQ(r.err, "") << args;
            else
                EXPECT_NE(r.err.find("'" + b + "' " + c.says), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(CliUsage, ToneAsksOnATerminal) {
    struct Case {
        const char *typed; // nullptr: the end of input
        bool replaced;
    };
    // Only a typed y replaces the file. A bare Enter, an n and the end of input all keep it, in
    // line with the capital N of the prompt.
    const Case cases[] = {{"y\n", true}, {"\n", false}, {"n\n", false}, {nullptr, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed ? c.typed : "end of input");
        const std::string b = tmp.write("b.wav", fx::str("precious"));
        // With exec the tool takes the place of the shell, so it is the tool itself that runs on
        // the terminal and is waited for.
        auto t = fx::PtySession::shell("exec " + cli() + " tone " + fx::shq(b) + " --seconds 0.1");
        // GTEST_SKIP returns from the whole test, so the remaining cases are not tried either.
        if (!t.ok()) GTEST_SKIP() << "no pseudo-terminal to be had";
        // The answer is sent only once the prompt is on the screen, which also proves that the
        // question was asked before any input arrived.
        ASSERT_TRUE(t.waitForText("'" + b + "' exists. Replace it? [y/N] ")) << t.shown();
        if (c.typed)
            t.type(c.typed);
        else
            t.endOfInput();
        // Declining is a normal end with status 0, unlike the status 1 given when there is no
        // terminal to ask on.
        EXPECT_EQ(t.wait(), 0) << t.shown();
        EXPECT_EQ(tagOf(b) == 1, c.replaced) << t.shown();
    }
}

TEST_F(CliUsage, ToneToStandardOutput) {
    // Into a file the shell opened: the WAVE file is there, and no file is
    // named "-".
    const auto r = fx::run("cd " + fx::shq(tmp.path().string()) + " && " + cli() +
                           " tone - --seconds 0.1 --title T > x.bin");
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes x = fx::readFile(tmp.file("x.bin"));
    EXPECT_TRUE(isWave(x)) << x.size() << " bytes";
    // The command ran inside the temporary folder, so a "-" taken for a file name would have
    // landed here.
    EXPECT_FALSE(fs::exists(tmp.file("-")));
    // Through a pipe, byte for byte what a file gets.
    ASSERT_EQ(morvante("tone " + q("y.wav") + " --seconds 0.1 --title T").status, 0);
    // A shell pipeline normally reports the status of its last command, here cat. A failure of
    // tone would therefore show in the comparison below rather than in this status.
    const auto piped = fx::run(cli() + " tone - --seconds 0.1 --title T | cat > " + q("z.wav"));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(fx::readFile(tmp.file("z.wav")) == fx::readFile(tmp.file("y.wav")));
    // With the line above, this ties the three ways of writing together: redirected, piped and
    // named output must be identical, header included.
    EXPECT_TRUE(fx::readFile(tmp.file("y.wav")) == x);
    // Not onto a terminal.
    auto t = fx::PtySession::shell("exec " + cli() + " tone - --seconds 0.1");
    if (!t.ok()) GTEST_SKIP() << "no pseudo-terminal to be had";
    EXPECT_EQ(t.wait(), 2);
    EXPECT_NE(t.shown().find("redirect it (> out.wav)"), std::string::npos) << t.shown();
    // The refusal has to come before the first byte of the WAVE file reaches the screen.
    EXPECT_EQ(t.shown().find("RIFF"), std::string::npos);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(CliUsage, AnEmptyPathIsAUsageErrorBeforeAnyWork) {
    const std::string a = pcm("a.wav", 1000);
    struct Case {
        std::string args, names;
    };
    const std::string b = q("b.wav");
    // The quoted '' passes a real but empty argument, which is not the same as leaving it out. The
    // conversions and the tone carry -y, so an existing b.wav would not stop them: only the check
    // for empty paths can.
    const Case cases[] = {
        {"-y encode " + fx::shq(a) + " " + b + " -o ''", "-o's folder"},
        {"-y decode " + fx::shq(a) + " -o ''", "-o's folder"},
        {"-y encode " + fx::shq(a) + " ''", "the destination"},
        {"-y encode '' " + b, "a source"},
        {"-y encode " + fx::shq(a) + " '' -o " + q("out"), "a source"},
        {"-y tone ''", "the destination"},
        {"info " + fx::shq(a) + " ''", "a file"},
        {"info ''", "a file"},
        {"play ''", "the file"},
        {"play --device '' " + fx::shq(a), "--device's name"},
    };
    for (const Case &c : cases) {
        // Here b.wav is a source in some cases and a destination in others; either way it must
        // come through untouched.
        tmp.write("b.wav", fx::str("precious"));
        const auto r = morvante(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err,
                  "morvante: " + c.names + " is an empty path: nothing was read or written\n")
            << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(fx::readFile(tmp.file("b.wav")), fx::str("precious")) << c.args;
        // One case names a folder "out" along with an empty source, and the folder must not be
        // made before the refusal.
        EXPECT_FALSE(fs::exists(tmp.file("out"))) << c.args;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(CliUsage, TheSourceAsItsOwnDestinationIsRefusedByName) {
    const std::string a = pcm("a.wav", 1000);
    const Bytes before = fx::readFile(a);
    const std::string dir = tmp.path().string();
    struct Case {
        std::string args, dest;
    };
    // The destination is reached by another spelling, through a folder ending in "/." and through
    // the plain folder. Neither -y nor -n changes the outcome: -n would otherwise skip an existing
    // file with status 0, but the refusal with status 1 comes first.
    const Case cases[] = {
        {"encode " + fx::shq(a) + " " + fx::shq(dir + "/./a.wav"), dir + "/./a.wav"},
        {"-y encode " + fx::shq(a) + " -o " + fx::shq(dir + "/."), dir + "/./a.wav"},
        {"-n encode " + fx::shq(a) + " -o " + fx::shq(dir), dir + "/a.wav"},
    };
    for (const Case &c : cases) {
        const auto r = morvante(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        // The source is named too where it is spelt otherwise.
        const std::string source = c.dest == a ? "" : " '" + a + "'";
        // For the first case, with D as the folder, this expects "'D/./a.wav' is the source file
        // 'D/a.wav' itself". In the third case both spellings agree and the second name is
        // dropped.
        EXPECT_EQ(r.err, "morvante: '" + c.dest + "' is the source file" + source +
                             " itself: nothing was written; give another destination\n")
            << c.args;
        EXPECT_TRUE(fx::readFile(a) == before) << c.args;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(CliUsage, PlayingStandardInputSaysSo) {
    ASSERT_EQ(morvante("tone " + q("a.wav") + " --seconds 0.2").status, 0);
    // The tool's input is the pipe while its messages go to the terminal. The null device lets the
    // test run without sound hardware.
    auto t = fx::PtySession::shell("cat " + q("a.wav") + " | " + cli() + " play --device null -");
    if (!t.ok()) GTEST_SKIP() << "no pseudo-terminal to be had";
    EXPECT_EQ(t.wait(), 0) << t.shown();
    // The terminal turns each newline the tool writes into "\r\n", hence the ending looked for.
    EXPECT_NE(t.shown().find("Playing standard input\r\n"), std::string::npos) << t.shown();
    EXPECT_EQ(t.shown().find("/proc/"), std::string::npos) << t.shown();
}

// A file cut short: info shows the frames and the time of what it holds,
// which are those a conversion gives, warns as the conversion does, and
// gives both sizes in JSON.
TEST_F(CliUsage, InfoOfACutOffFileShowsWhatItHolds) {
    const std::string a = pcm("a.wav", 22050, 2);
    const std::string adpcm = tmp.file("a-adpcm.wav");
    ASSERT_EQ(morvante("encode " + fx::shq(a) + " " + fx::shq(adpcm)).status, 0);
    struct Case {
        std::string source;
        size_t kept; // bytes of the data kept
    };
    // PCM: in the middle of a frame. ADPCM (stereo blocks of 1024 bytes):
    // whole blocks, a part of one, and a part too small for a block's header.
    const Case cases[] = {
        {a, 30001}, {adpcm, 1024 * 5}, {adpcm, 1024 * 3 + 500}, {adpcm, 1024 * 3 + 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source + " cut to " + std::to_string(c.kept) + " data bytes");
        Bytes cut = fx::readFile(c.source);
        // Size and offset are copied out as numbers because the parsed result is a temporary that
        // is gone at the end of each statement. Both are taken before the cut, while the data are
        // still whole.
        const size_t claimed = fx::parseRiff(cut).find("data")->size;
        // The 8 steps over the chunk's id and size field to its first data byte.
        const size_t dataAt = fx::parseRiff(cut).find("data")->offset + 8;
        // Were the data no longer than kept, resize would pad the file with zeros instead of
        // cutting it.
        ASSERT_GT(claimed, c.kept);
        cut.resize(dataAt + c.kept);
        const std::string t = tmp.write("t.wav", cut);
        // What a conversion makes of it.
        const std::string back = tmp.file("back.wav");
        // The tag picks the direction: ADPCM (2) is decoded, anything else encoded. -y is needed
        // because back.wav remains from the case before.
        const auto conv = morvante("-y " + std::string(tagOf(t) == 2 ? "decode " : "encode ") +
                                   fx::shq(t) + " " + fx::shq(back));
        ASSERT_EQ(conv.status, 0) << conv.err;
        // The expected frame count is read from the converted file, so info is held to what a
        // conversion really yields and not to a number worked out here.
        const auto w = fx::run(cli() + " info --json " + fx::shq(back));
        const uint32_t frames = nlohmann::json::parse(w.out)["frames"];

        const auto r = morvante("info " + fx::shq(t));
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string held = std::to_string(c.kept);
        const std::string warning = "morvante: warning: '" + t +
                                    "' is shorter than its header says: its data chunk claims " +
                                    std::to_string(claimed) + " bytes, the file holds " + held;
        EXPECT_EQ(r.err, warning + "; shown is what it holds\n");
        // Both commands must give the same warning and differ only in its ending. The text of info
        // is compared whole, that of the conversion only searched, so it may say more.
        EXPECT_NE(conv.err.find(warning + "; converted what it holds"), std::string::npos)
            << conv.err;
        EXPECT_NE(r.out.find("Frames:       " + std::to_string(frames) + "\n"), std::string::npos)
            << r.out;
        char duration[64];
        // The product is taken in 64 bits and the division drops the rest. The PCM cut of 30001
        // bytes holds 7500 whole frames of 4 bytes; 7500 * 1000 / 22050 is 340, shown as "0.340
        // s".
        const unsigned ms = unsigned(uint64_t(frames) * 1000 / 22050);
        std::snprintf(duration, sizeof duration, "Duration:     %u.%03u s\n", ms / 1000, ms % 1000);
        EXPECT_NE(r.out.find(duration), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Data:         " + held + " bytes (its header claims " +
                             std::to_string(claimed) + ")\n"),
                  std::string::npos)
            << r.out;

        const auto j = morvante("info --json " + fx::shq(t));
        ASSERT_EQ(j.status, 0) << j.err;
        const auto o = nlohmann::json::parse(j.out);
        EXPECT_EQ(o["data_bytes"], claimed);
        EXPECT_EQ(o["data_bytes_held"], c.kept);
        EXPECT_EQ(o["frames"], frames);
        // JSON carries the unrounded quotient, not the milliseconds of the text output.
        EXPECT_DOUBLE_EQ(o["duration"].get<double>(), frames / 22050.0);
    }
    // A whole file: no warning, both sizes alike.
    const auto whole = morvante("info --json " + fx::shq(a));
    EXPECT_EQ(whole.err, "");
    const auto o = nlohmann::json::parse(whole.out);
    // Two channels of 16 bits make 4 bytes a frame, so 88200 bytes in both fields.
    EXPECT_EQ(o["data_bytes"], 22050u * 4);
    EXPECT_EQ(o["data_bytes_held"], 22050u * 4);
    EXPECT_EQ(o["frames"], 22050u);
}

TEST_F(CliUsage, InfoTakesSeveralFilesAndAFieldByOption) {
    const std::string a = pcm("a.wav", 100), b = pcm("b.wav", 300, 2);
    const std::string qa = fx::shq(a), qb = fx::shq(b);
    struct Case {
        std::string args, out;
    };
    // INAM, inam and 14 all select the title. One file prints the bare value, several put the path
    // before each. ICMT, which neither file has, gives an empty value and still status 0.
    const Case cases[] = {
        {"info " + qa + " INAM", "a.wav\n"},
        {"info " + qa + " 14", "a.wav\n"},
        {"info --field INAM " + qa, "a.wav\n"},
        {"info -f 14 " + qa + " " + qb, a + ": a.wav\n" + b + ": b.wav\n"},
        {"info " + qa + " " + qb + " --field inam", a + ": a.wav\n" + b + ": b.wav\n"},
        {"info -f ICMT " + qa + " " + qb, a + ": \n" + b + ": \n"},
    };
    for (const Case &c : cases) {
        const auto r = morvante(c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.args;
    }
    // Two files: a block each, in their order, a blank line between.
    const auto both = morvante("info " + qa + " " + qb);
    EXPECT_EQ(both.status, 0) << both.err;
    const auto one = morvante("info " + qa), other = morvante("info " + qb);
    EXPECT_EQ(both.out, one.out + "\n" + other.out);
    EXPECT_NE(other.out.find("Channels:     2\n"), std::string::npos);
    // A file that cannot be read fails alone.
    const auto missing = morvante("info " + qa + " " + q("none.wav") + " " + qb);
    EXPECT_EQ(missing.status, 1);
    // The unreadable file in the middle leaves no trace in the output, not even a second blank
    // line, and the file after it is still shown.
    EXPECT_EQ(missing.out, one.out + "\n" + other.out);
    EXPECT_NE(missing.err.find("none.wav"), std::string::npos) << missing.err;
}

TEST_F(CliUsage, InfoGivesAnyIdTheFileCarries) {
    const std::string u =
        tmp.write("unk.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)),
                                       fx::infoList({{"INAM", "Song"}, {"IPRT", "Track 3"}}),
                                       fx::chunk("data", fx::zeros(8))}));
    // IPRT must be taken as an id and not as a second file, in capitals or small letters, and with
    // the option as without it.
    for (const std::string &args : {"info " + fx::shq(u) + " IPRT", "info -f IPRT " + fx::shq(u),
                                    "info " + fx::shq(u) + " iprt"}) {
        const auto r = morvante(args);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
        EXPECT_EQ(r.out, "Track 3\n") << args;
    }
    // An id beside the table's that the file lacks is an error of that file;
    // a field of the table that it lacks is empty, as before.
    const auto lacks = morvante("info " + fx::shq(u) + " ITRK");
    EXPECT_EQ(lacks.status, 1);
    EXPECT_EQ(lacks.out, "");
    EXPECT_EQ(lacks.err, "morvante: '" + u + "' carries no INFO item 'ITRK'\n");
    EXPECT_EQ(morvante("info " + fx::shq(u) + " ICMT").out, "\n");
}

TEST_F(CliUsage, UnknownWordsAreNamedWithTheNearestOne) {
    const std::string a = pcm("a.wav", 100);
    struct Case {
        std::string args, says;
    };
    // In "-yV" the message names just the faulty letter, not the whole word. An -o before the
    // command is a real option in the wrong place, so it gets an explanation instead of a
    // suggestion.
    const Case cases[] = {
        {"--verison", "unknown option '--verison'; did you mean '--version'?"},
        {"-V", "unknown option '-V'; did you mean '-v' or '--version'?"},
        {"-yV info " + fx::shq(a), "unknown option '-V'"},
        {"encod " + fx::shq(a) + " " + q("b.wav"),
         "unknown command 'encod'; did you mean 'encode'?"},
        {"inof " + fx::shq(a), "unknown command 'inof'; did you mean 'info'?"},
        {"encode --quailty good " + fx::shq(a) + " " + q("b.wav"),
         "unknown option '--quailty'; did you mean '--quality'?"},
        {"decode --bist 8 " + fx::shq(a) + " " + q("b.wav"),
         "unknown option '--bist'; did you mean '--bits'?"},
        {"-o " + q("out") + " encode " + fx::shq(a),
         "unknown option '-o': it is an option of encode and decode, given after the command"},
        {"help encod", "unknown command 'encod'; did you mean 'encode'?"},
        {"info", "FILE is required"},
    };
    for (const Case &c : cases) {
        const auto r = morvante(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
        // The expected text need only open the message, so more may follow it, as long as every
        // line carries the tool's name.
        EXPECT_EQ(r.err.rfind("morvante: " + c.says, 0), 0u) << c.args << "\n" << r.err;
        expectPrefixed(r.err);
        EXPECT_FALSE(fs::exists(tmp.file("b.wav"))) << c.args;
    }
}

TEST_F(CliUsage, HelpShowsTheCommandsOrOneCommandsOptions) {
    const auto all = morvante("help");
    EXPECT_EQ(all.status, 0) << all.err;
    // The spaces around the name tie the match to an entry of the command list; a longer word that
    // contains it does not count.
    for (const char *command : {"info", "encode", "decode", "tone", "play", "version", "help"})
        EXPECT_NE(all.out.find("  " + std::string(command) + " "), std::string::npos) << command;
    // Both spellings of the request must print the same text, here for the tool and below for a
    // single command.
    EXPECT_EQ(all.out, morvante("--help").out);
    const auto encode = morvante("help encode");
    EXPECT_EQ(encode.status, 0) << encode.err;
    EXPECT_NE(encode.out.find("--block-size"), std::string::npos) << encode.out;
    EXPECT_EQ(encode.out, morvante("encode --help").out);
    EXPECT_NE(morvante("help info").out.find("-f, --field"), std::string::npos);
}

} // namespace
