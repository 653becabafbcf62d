// What the tool says about itself: the help wrapped at the terminal's
// width, each command's help with the tool's options it takes, the manual
// page the build made holding every option the help shows, and the shell
// completion scripts as bash and zsh load them.
#include "support/pty_session.h"
#include "support/run.h"
#include "support/tool_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The help, manual page and completion tests loop over this list, so a command has to be added
// here before they cover it.
const char *const kCommands[] = {"info", "encode", "decode",  "test", "tone",
                                 "tag",  "play",   "version", "help"};

// Gives an empty string for a file that cannot be opened, with no error of its own.
std::string readText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits text at each end. Empty lines are kept, but whatever follows the last end is dropped:
// "a\nb" gives only "a". end must not be empty, or the search would never move forward.
std::vector<std::string> lines(const std::string &text, const std::string &end = "\n") {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t e; (e = text.find(end, at)) != std::string::npos; at = e + end.size())
        out.push_back(text.substr(at, e - at));
    return out;
}

// The options a help text lists: each "-x" and "--name" at the start of an
// entry ("  -o, --output DIR  ...").
std::set<std::string> optionsIn(const std::string &help) {
    // For "  -o, --output DIR" the first name runs from 2 to the comma at 4 and gives "-o". The
    // text at 4 is ", -", so the scan goes on at 6 and takes "--output" up to the space at 14,
    // where " DI" ends it. A name that reaches the end of the line has no end position, which is
    // tested before compare, since compare would throw on it.
    std::set<std::string> found;
    for (const std::string &l : lines(help)) {
        if (l.rfind("  -", 0) != 0) continue;
        size_t at = 2;
        for (;;) {
            const size_t end = l.find_first_of(" ,", at);
            found.insert(l.substr(at, end - at));
            if (end == std::string::npos || l.compare(end, 3, ", -") != 0) break;
            at = end + 2;
        }
    }
    return found;
}

class CliManual : public ToolTest {};

TEST_F(CliManual, HelpWrapsAtTheTerminalsWidthOr80) {
    // Sizes here are in bytes, so a character of several bytes would count as more than one
    // column.
    for (const char *c : kCommands) {
        const auto r = morvante("help " + std::string(c));
        ASSERT_EQ(r.status, 0) << c;
        for (const std::string &l : lines(r.out))
            EXPECT_LE(l.size(), 80u) << c << ": '" << l << "'";
    }
    for (const int columns : {50, 120}) {
        // A terminal turns each "\n" the tool writes into "\r\n", hence the other line end given
        // to lines() below.
        auto t = fx::PtySession({MORVANTE_CLI_PATH, "help", "encode"}, {}, false, columns);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t.wait(), 0);
        // At 120 columns the longest line must pass 108, so a help still wrapped at 80 fails; at
        // 50 it must pass 38.
        size_t longest = 0;
        for (const std::string &l : lines(t.shown(), "\r\n")) {
            EXPECT_LE(int(l.size()), columns) << columns << ": '" << l << "'";
            longest = std::max(longest, l.size());
        }
        // The width is used, not just kept under.
        EXPECT_GT(int(longest), columns - 12) << t.shown();
    }
}

TEST_F(CliManual, EachCommandsHelpListsTheToolsOptionsItTakes) {
    struct Case {
        const char *command;
        // The underscore is needed because "not" is an operator in C++. The two lists need not be
        // complete: an option in neither, such as -y for info, is not checked.
        std::vector<std::string> takes, not_;
    };
    const Case cases[] = {
        {"encode", {"-y", "--no", "-n", "-q", "-v", "--trace", "-p"}, {}},
        {"decode", {"-y", "--no", "-n", "-q", "-v", "--trace", "-p"}, {}},
        {"tone", {"-y", "--no", "-n", "-q", "--trace"}, {"-v", "-p"}},
        {"tag", {"-y", "--no", "-q", "--trace"}, {"-n", "-v"}},
        {"info", {"-q", "--trace"}, {"-n", "-v"}},
        {"version", {}, {"-y", "-q", "--trace"}},
    };
    for (const Case &c : cases) {
        const auto shown = optionsIn(morvante("help " + std::string(c.command)).out);
        for (const std::string &o : c.takes)
            EXPECT_TRUE(shown.count(o)) << c.command << " takes " << o;
        for (const std::string &o : c.not_)
            EXPECT_FALSE(shown.count(o)) << c.command << " does not take " << o;
    }
}

TEST_F(CliManual, UserTextsSpeakOfWhatTheUserDoesNotOfTheLibrarysExports) {
    std::string all = morvante("help").out;
    for (const char *c : kCommands)
        all += morvante("help " + std::string(c)).out;
    // The search below minds case, so "WEP" is not found in a word like "sweep".
    all += readText(MORVANTE_MAN_PAGE_PATH);
    for (const char *name : {"CONVERT2ADPCM", "CONVERT2PCM", "GETINFOTEXT", "PLAYFROMDISK",
                             "___EXPORTEDSTUB", "WEP", "step box"})
        EXPECT_EQ(all.find(name), std::string::npos) << name;
}

TEST_F(CliManual, TheManualPageHoldsEveryOptionTheHelpShows) {
    const std::string page = readText(MORVANTE_MAN_PAGE_PATH);
    // A page that cannot be read comes back empty; stopping here keeps that from showing up as a
    // failure of every search below.
    ASSERT_FALSE(page.empty()) << MORVANTE_MAN_PAGE_PATH;
    // The page the build made is the one the tool makes now.
    EXPECT_EQ(page, morvante("help --man").out);
    for (const char *section : {".SH NAME", ".SH SYNOPSIS", ".SH COMMANDS", ".SH OPTIONS",
                                ".SH EXIT STATUS", ".SH ENVIRONMENT", ".SH EXAMPLES"})
        EXPECT_NE(page.find(section), std::string::npos) << section;
    // Counts option and command pairs, so an option that several commands show counts once for
    // each. Without it, a help layout that optionsIn no longer understands would leave the loop
    // with nothing to check, and the test would pass.
    size_t checked = 0;
    for (const char *c : kCommands) {
        EXPECT_NE(page.find(".SS " + std::string(c) + "\n"), std::string::npos) << c;
        // roff spells a minus sign \-.
        for (const std::string &o : optionsIn(morvante("help " + std::string(c)).out)) {
            // "--no" becomes "\-\-no". The closing \fR in the search keeps a longer option that
            // begins the same way from standing in for it.
            std::string spelt;
            for (char ch : o)
                spelt += ch == '-' ? std::string("\\-") : std::string(1, ch);
            EXPECT_NE(page.find("\\fB" + spelt + "\\fR"), std::string::npos) << c << " " << o;
            ++checked;
        }
    }
    EXPECT_GT(checked, 40u) << "the options were read from the help";
    for (const char *status : {".B 0\n", ".B 1\n", ".B 2\n", ".B 141\n"})
        EXPECT_NE(page.find(status), std::string::npos) << status;
    EXPECT_NE(page.find(".B AUDIODEV"), std::string::npos);
    // man reads it without a warning.
    const auto man = fx::run("MANWIDTH=80 man --warnings -l " + fx::shq(MORVANTE_MAN_PAGE_PATH) +
                             " 2>&1 >/dev/null");
    // 127 is the shell's status for a command it cannot find, so a machine without man skips this
    // check. The redirections above send the warnings to the captured output and drop the page
    // itself; in the other order both would be dropped.
    if (man.status != 127) {
        EXPECT_EQ(man.out, "") << man.out;
    }
}

TEST_F(CliManual, TheManualsExamplesRunAsWritten) {
    const std::string page = readText(MORVANTE_MAN_PAGE_PATH);
    // Searching from one past the heading skips the heading itself. If no section follows, to is
    // npos and the examples run to the end of the page.
    const size_t from = page.find(".SH EXAMPLES\n"), to = page.find(".SH ", from + 1);
    ASSERT_NE(from, std::string::npos);
    // The files the examples name, in a folder of their own.
    const std::string dir = tmp.file("examples");
    fs::create_directories(dir);
    for (const char *f : {"a.wav", "in.wav", "c.wav"})
        ASSERT_EQ(morvante("tone " + fx::shq(dir + "/" + f) + " --seconds 0.2").status, 0);
    size_t ran = 0;
    // The examples run in the page's order in one folder, so each sees the files that earlier ones
    // left there.
    for (const std::string &l : lines(page.substr(from, to - from))) {
        if (l.rfind(".B morvante ", 0) != 0) continue;
        std::string line = l.substr(3);
        // Undoes the roff spelling: "\-o" becomes "-o". Each pass removes one backslash, so the
        // loop ends.
        for (size_t k; (k = line.find("\\-")) != std::string::npos;)
            line.erase(k, 1);
        // The example goes in unquoted so that the shell parses it as it would for a user. The
        // folder of the tool under test comes first in PATH, ahead of any installed copy.
        const auto r = fx::run("cd " + fx::shq(dir) + " && PATH=" +
                               fx::shq(fs::path(MORVANTE_CLI_PATH).parent_path().string()) +
                               ":$PATH TMPDIR=" + fx::shq(spool) + " " + line + " </dev/null");
        EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
        ++ran;
    }
    // Fails if the page's layout changes so that the loop above no longer recognises the examples.
    EXPECT_GE(ran, 5u);
}

// What bash completes for a command line whose last word is being typed.
std::string bashCompletes(const std::string &script, const std::string &words,
                          const std::string &path) {
    // Does by hand what bash does on Tab: fills COMP_WORDS, points COMP_CWORD at the last word and
    // calls the function. words is shell text, so '' at its end stands for a word not yet begun;
    // "morvante en" gives two words and index 1. With no completions printf still prints one empty
    // line.
    const std::string line = "PATH=" + fx::shq(path) + ":$PATH; source " + fx::shq(script) +
                             "; COMP_WORDS=(" + words +
                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1));"
                             " _morvante; printf '%s\\n' \"${COMPREPLY[@]}\"";
    return fx::run("bash -c " + fx::shq(line)).out;
}

TEST_F(CliManual, BashCompletesCommandsOptionsAndValues) {
    const std::string script = MORVANTE_BASH_COMPLETION_PATH;
    const auto loaded =
        fx::run("bash -c " + fx::shq("source " + fx::shq(script) + " && complete -p morvante"));
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_NE(loaded.out.find("-F _morvante morvante"), std::string::npos) << loaded.out;
    EXPECT_EQ(readText(script), morvante("help --completion bash").out);

    const std::string bin = fs::path(MORVANTE_CLI_PATH).parent_path().string();
    // An empty file will do, as only its name is completed.
    tmp.write("song.wav", {});
    struct Case {
        std::string words, completes;
    };
    // The whole output is compared, so the order of the completions counts and an extra one fails.
    const Case cases[] = {
        {"morvante en", "encode\n"},
        {"morvante help de", "decode\n"},
        {"morvante encode --qual", "--quality\n"},
        {"morvante encode --quality ''", "compat\ngood\nbest\n"},
        {"morvante decode --bits ''", "8\n16\n"},
        {"morvante -y encode --pres", "--preserve\n"},
        {"morvante play --device nu", "null\n"},
        {"morvante help --completion ''", "bash\nzsh\n"},
        {"morvante encode " + fx::shq(tmp.file("so")), tmp.file("song.wav") + "\n"},
        {"morvante --ver", "--verbose\n--version\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bashCompletes(script, c.words, bin), c.completes) << c.words;
    // Every option the help of a command shows is completed after it.
    for (const char *c : kCommands)
        for (const std::string &o : optionsIn(morvante("help " + std::string(c)).out)) {
            if (o.size() == 2) continue; // the letters are the long names' own
            const std::string got =
                bashCompletes(script, "morvante " + std::string(c) + " " + o, bin);
            // The newline makes sure the option itself is offered, not just a longer one that
            // begins with it.
            EXPECT_NE(got.find(o + "\n"), std::string::npos) << c << " " << o << ": " << got;
        }
}

TEST_F(CliManual, ZshFindsTheCompletionWhereItIsInstalled) {
    if (fx::run("command -v zsh").status != 0) GTEST_SKIP() << "no zsh here";
    const std::string script = MORVANTE_ZSH_COMPLETION_PATH;
    EXPECT_EQ(readText(script), morvante("help --completion zsh").out);
    // compinit reads the folder's #compdef lines; the function then loads
    // without an error.
    const std::string dir = fs::path(script).parent_path().string();
    // -f keeps the user's own startup files out, -u stops compinit from asking about folders it
    // finds insecure, and -d puts its dump file in the test's folder instead of the home folder.
    // This folder leads fpath, so its _morvante is found before an installed one. autoload +X
    // loads the function at once, where a plain autoload would wait for the first call.
    const std::string line = "fpath=(" + fx::shq(dir) +
                             " $fpath); autoload -U compinit; compinit -u -d " +
                             fx::shq(tmp.file("zcompdump")) +
                             "; print -r -- $_comps[morvante]; autoload +X _morvante && print ok";
    const auto r = fx::run("zsh -f -c " + fx::shq(line));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "_morvante\nok\n") << r.err;
    EXPECT_EQ(r.err, "");
}

} // namespace
