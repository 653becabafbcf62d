// morvante: WAVE files from the command line.
#include "commands.h"
#include "usage.h"

#include "morvante.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

// Handed to the parser as a function for --version and called directly by the version command, so
// both print the same text.
std::string versionText() {
    return std::string("morvante ") + MORVANTE_TOOL_VERSION + " (library " + MorvanteGetVersion() +
           ")";
}

// Takes its argument by value, so the caller's string stays as it was and the copy is changed in
// place.
std::string lower(std::string s) {
    // Plain char may be signed, and tolower is undefined for negative values other than EOF; the
    // cast maps bytes from 0x80 up to 128-255 first.
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The edits between two words, in any letter case: a letter put in, left
// out or changed, or two neighbours swapped ("verison"), each counts one.
size_t distance(const std::string &x, const std::string &y) {
    // Both words are folded once here, so every comparison below ignores letter case and "INFO" is
    // at distance 0 from "info".
    const std::string a = lower(x), b = lower(y);
    // d[i][j] is the number of edits between the first i letters of a and the first j of b. The
    // extra row and column stand for the empty prefix.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Against an empty word, i letters cost i deletions; the next loop does the same for
    // insertions. These edges must be filled before the main loop reads them.
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    // Rows go up from 1 because each cell is built from its left, upper and diagonal neighbours,
    // and for a swap from one two rows up.
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of leaving out a letter of a, putting in one of b, or pairing the two
            // last letters, which is free when they are equal and costs 1 when one is changed.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two crossed letters cost 1 instead of two changes. For "verison" and "version" at i
            // = j = 5, "is" meets "si" and the cell becomes d[3][3] + 1 = 1. The tests i > 1 and j
            // > 1 keep the unsigned indices from wrapping below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The names near enough to a word to be what was meant, nearest first.
std::vector<std::string> near(const std::string &word, const std::vector<std::string> &names) {
    std::vector<std::pair<size_t, std::string>> found;
    for (const std::string &n : names) {
        const size_t d = distance(word, n);
        // At most two edits, and at most one for each three characters of the name: "tag" and
        // "info" allow one, "decode" allows two. Without the length test a short name would be
        // suggested for nearly any short word.
        if (d <= 2 && d * 3 <= n.size()) found.emplace_back(d, n);
    }
    // The sort is stable, so names at the same distance keep the order in which the caller listed
    // them.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> out;
    // A name can be listed twice, as when a command and the tool both have --quiet; only its
    // first, nearest entry is kept.
    for (const auto &f : found)
        if (std::find(out.begin(), out.end(), f.second) == out.end()) out.push_back(f.second);
    return out;
}

// "'a'", "'a' or 'b'", "'a', 'b' or 'c'".
std::string either(const std::vector<std::string> &words) {
    std::string s;
    // The test for the first word comes before the test for the last, so a single word gets no
    // separator. An empty list gives an empty string.
    for (size_t i = 0; i < words.size(); ++i)
        s += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + ("'" + words[i] + "'");
    return s;
}

// The command of that name, or null.
const CLI::App *command(const CLI::App &app, const std::string &name) {
    // The empty filter makes CLI11 return all declared subcommands; the call without an argument
    // returns only the parsed ones, which is no use while explaining a failed parse. The name must
    // match exactly, letter case included.
    for (const CLI::App *c : app.get_subcommands({}))
        if (c->get_name() == name) return c;
    return nullptr;
}

std::vector<std::string> commandNames(const CLI::App &app) {
    std::vector<std::string> names;
    for (const CLI::App *c : app.get_subcommands({}))
        names.push_back(c->get_name());
    return names;
}

// Joins the names in the order CLI11 lists them, for messages that have no near name to offer.
std::string commandList(const CLI::App &app) {
    std::string s;
    for (const std::string &n : commandNames(app))
        s += (s.empty() ? "" : ", ") + n;
    return s;
}

// An option of cmd (or, as options of the tool go after a command too, of
// the tool) by the name it was given: "--output", "-o".
const CLI::Option *findOption(const CLI::App &app, const CLI::App *cmd, const std::string &name) {
    // The command is asked first, so where both have a name, such as --quiet on play and on the
    // tool, the command's own option is the one found.
    if (cmd)
        if (const CLI::Option *o = cmd->get_option_no_throw(name)) return o;
    return app.get_option_no_throw(name);
}

// What an unknown option might have been: the options of the command (and
// the tool's) whose names are near it; for a single letter, the letter in
// the other case and the long options that start with it ("-V": "-v" or
// "--version").
std::string unknownOption(const CLI::App &app, const CLI::App *cmd, const std::string &word) {
    // Tries two explanations in turn: the word is a real option of some other command, or it is a
    // misspelling of one usable here. If neither fits, only the bare complaint is returned.
    std::string said = "unknown option '" + word + "'";
    // An option of another command, given before it or to the wrong one.
    std::vector<std::string> owners;
    // With no command given yet, cmd is null and all commands are searched.
    for (const CLI::App *c : app.get_subcommands({}))
        if (c != cmd && c->get_option_no_throw(word)) owners.push_back(c->get_name());
    // An exact match elsewhere beats any guess at spelling. "info -p" gives "unknown option '-p'
    // for info: it is an option of encode and decode, given after the command".
    if (!owners.empty()) {
        std::string list;
        for (size_t i = 0; i < owners.size(); ++i)
            list += (i == 0 ? "" : i + 1 == owners.size() ? " and " : ", ") + owners[i];
        return said + (cmd ? " for " + cmd->get_name() : "") + ": it is an option of " + list +
               ", given after the command";
    }
    std::vector<const CLI::Option *> options;
    // The command's options come before the tool's, so they are also suggested first when equally
    // near. The null entry for a missing command is skipped.
    for (const CLI::App *a : {cmd, static_cast<const CLI::App *>(&app)}) {
        if (!a) continue;
        // Positional arguments have no dashed name to suggest, so they are left out.
        for (const CLI::Option *o : a->get_options({}))
            if (o->nonpositional()) options.push_back(o);
    }
    // The names list holds all spellings, long and short, for the distance search; hints is filled
    // directly only when a single letter was typed.
    std::vector<std::string> names, hints;
    // True for a dash and one other character, such as "-V". Edit distance tells nothing about
    // words that short, so letters are compared instead.
    const bool letter = word.size() == 2 && word[0] == '-' && word[1] != '-';
    for (const CLI::Option *o : options) {
        // Each option adds at most one hint, so "-v" and "--verbose", which are the same option,
        // are not both offered.
        std::string byLetter, byStart; // one name an option, its letter first
        for (const std::string &l : o->get_lnames()) {
            names.push_back("--" + l);
            if (letter && byStart.empty() && lower(l.substr(0, 1)) == lower(word.substr(1)))
                byStart = "--" + l;
        }
        for (const std::string &sn : o->get_snames()) {
            names.push_back("-" + sn);
            if (letter && lower(sn) == lower(word.substr(1))) byLetter = "-" + sn;
        }
        // Matches by letter go in front of long names that merely start with it. For "-V" the
        // option -v,--verbose gives "-v" and the version flag gives "--version", in that order.
        if (!byLetter.empty())
            hints.insert(hints.begin(), byLetter);
        else if (!byStart.empty())
            hints.push_back(byStart);
    }
    // The dashes count towards the length that near() allows for: "--bits" has six characters, so
    // two edits still suggest it.
    if (!letter) hints = near(word, names);
    // Hints are already ordered best first, so cutting the list drops the weakest ones.
    if (hints.size() > 3) hints.resize(3);
    return said + (hints.empty() ? "" : "; did you mean " + either(hints) + "?");
}

// Shared by the parser's error path and by help(), so a mistyped command reads the same in both.
std::string unknownCommand(const CLI::App &app, const std::string &word) {
    const std::vector<std::string> hints = near(word, commandNames(app));
    return "unknown command '" + word + "'" +
           (hints.empty() ? "; the commands are " + commandList(app)
                          : "; did you mean " + either(hints) + "?");
}

// Why a command line was not understood: the first word that names neither
// an option nor a command, and what it may have meant. "" when every word is
// known (the parser's own message then says what is wrong). *cmd is set to
// the command given.
std::string misunderstood(const CLI::App &app, int argc, char **argv, const CLI::App **cmd) {
    *cmd = nullptr;
    // The words are walked again by hand, because the parser's message does not offer near names.
    // The walk must skip option values as the parser does, or a value would be taken for a
    // command.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // After "--" no word is an option any more, so there is nothing left to check for
        // spelling.
        if (a == "--") break;
        // A lone "-" is an operand meaning standard input or output, not an option, hence the size
        // test.
        if (a.size() > 1 && a[0] == '-') {
            if (a[1] == '-') {
                // Cuts at the first '=': "--set=INAM=Title" is looked up as "--set". Without an
                // '=' the find gives npos and the whole word is the name.
                const std::string name = a.substr(0, a.find('='));
                const CLI::Option *o = findOption(app, *cmd, name);
                if (!o) return unknownOption(app, *cmd, name);
                // A flag expects no value and skips nothing. For "--bits 16" the word 16 is passed
                // over; for "--bits=16" name and word differ, the value is already inside, and the
                // next word is still checked.
                if (o->get_expected_max() > 0 && name == a) ++i; // its value
                continue;
            }
            // Short options, perhaps several in one word ("-yq"), the last
            // perhaps with its value ("-oDIR").
            for (size_t k = 1; k < a.size(); ++k) {
                const std::string name = std::string("-") + a[k];
                const CLI::Option *o = findOption(app, *cmd, name);
                if (!o) return unknownOption(app, *cmd, name);
                if (o->get_expected_max() > 0) {
                    if (k + 1 == a.size()) ++i;
                    break;
                }
            }
            continue;
        }
        // The first plain word must be a command. Later ones are its operands and are not checked,
        // since any text can be a file name.
        if (!*cmd) {
            *cmd = command(app, a);
            if (!*cmd) return unknownCommand(app, a);
        }
    }
    // Reached with options alone or with no words at all; each option seen was a known one.
    if (!*cmd) return "no command given; the commands are " + commandList(app);
    return "";
}

// The parser's complaint, with the tool's name in front as every message
// has, and where to look for the right words.
int usageError(const CLI::App &app, const CLI::ParseError &e, int argc, char **argv) {
    const CLI::App *cmd = nullptr;
    // misunderstood() sets cmd as soon as it passes the command, even when it then complains about
    // a later word, so the second message can point to that command's help.
    std::string said = misunderstood(app, argc, argv, &cmd);
    if (said.empty()) said = e.what();
    cli::error(said);
    // After a mistake in encode this reads "'morvante help encode' shows the command's options";
    // without a command it names the general help.
    cli::error("'morvante help" + (cmd ? " " + cmd->get_name() : std::string()) + "' shows the " +
               (cmd ? "command's options" : "commands and options"));
    return cli::kExitUsage;
}

// morvante help [COMMAND], --help.
int help(const CLI::App &app, const std::string &name) {
    const CLI::App *cmd = nullptr;
    // An empty name leaves cmd null, which asks for the general help. The assignment inside the
    // condition is meant: a null result is the unknown command.
    if (!name.empty() && !(cmd = command(app, name))) {
        cli::error(unknownCommand(app, name));
        return cli::kExitUsage;
    }
    std::fputs(cli::usage::help(app, cmd, cli::usage::helpWidth()).c_str(), stdout);
    return cli::kExitOk;
}

// The options that set INFO items, on tag and on each command that writes a
// file: --set ID=TEXT and a friendly name for each common field; tag also
// removes. Read in the order given, so that the last text of an id wins.
struct TagOptionSet {
    // The parser keeps references to the vectors in here, so a set must stay in place, neither
    // copied nor moved, from addTagOptions() until parsing is done. collectTags() reads it
    // afterwards.
    CLI::App *cmd = nullptr;
    // Values in the order given, one for each use of the option; collectTags() relies on that to
    // find the text of the k-th use.
    std::vector<std::string> set, remove;
    std::vector<std::pair<CLI::Option *, std::string>> named; // option, its id
    // Runs parallel to named: entry i holds the texts given to named[i].
    std::vector<std::vector<std::string>> namedValues;
    // removeOpt stays null on commands that do not offer --remove.
    CLI::Option *setOpt = nullptr, *removeOpt = nullptr;
};

// Option name without its dashes, and the id it sets. A new row appears on each command that calls
// addTagOptions(), so its name must not clash with another option there: CLI11 throws when an
// option is added twice.
constexpr std::pair<const char *, const char *> kFriendly[] = {
    {"title", "INAM"}, {"artist", "IART"},   {"comment", "ICMT"},   {"date", "ICRD"},
    {"genre", "IGNR"}, {"software", "ISFT"}, {"copyright", "ICOP"},
};

void addTagOptions(CLI::App *cmd, TagOptionSet &t, bool removing) {
    t.cmd = cmd;
    // Sized before any option is bound: each add_option below keeps a reference to one element,
    // and growing the vector later would leave those dangling.
    t.namedValues.resize(std::size(kFriendly));
    // An option bound to a vector would otherwise go on taking the words after its value, file
    // names included. With extra arguments off, each --set takes exactly one, and it can be
    // repeated.
    t.setOpt = cmd->add_option("--set", t.set,
                               "Set INFO item ID (four characters, such as INAM) to TEXT, "
                               "replacing the items of that id; an empty TEXT removes them")
                   ->type_name("ID=TEXT")
                   ->allow_extra_args(false);
    for (size_t i = 0; i < std::size(kFriendly); ++i) {
        auto *o = cmd->add_option(std::string("--") + kFriendly[i].first, t.namedValues[i],
                                  std::string("The same as --set ") + kFriendly[i].second + "=TEXT")
                      ->type_name("TEXT")
                      ->allow_extra_args(false);
        t.named.emplace_back(o, kFriendly[i].second);
    }
    if (removing)
        t.removeOpt = cmd->add_option("--remove", t.remove, "Remove every item of ID")
                          ->type_name("ID")
                          ->allow_extra_args(false);
}

// The edits in the order given; false after saying what is wrong.
bool collectTags(const TagOptionSet &t, cli::TagEdits *e) {
    // How many uses of each option have been met so far, which is the index of its next value.
    std::map<const CLI::Option *, size_t> next;
    // parse_order() is what keeps --set and the friendly names in sequence, since their texts lie
    // in separate vectors. "--set INAM=A --title B --set INAM=C" reads set[0], the title's value
    // 0, then set[1]. For a command that was not given the order is empty and no edit is added.
    for (const CLI::Option *o : t.cmd->parse_order()) {
        const size_t k = next[o]++;
        if (o == t.setOpt) {
            const std::string &v = t.set.at(k);
            // Only the first '=' divides, so "ICMT=a=b" sets ICMT to "a=b", and "INAM=" is valid
            // with an empty text.
            const size_t eq = v.find('=');
            if (eq == std::string::npos || !cli::validId(v.substr(0, eq))) {
                cli::error("--set " + v +
                           ": give ID=TEXT with an ID of four printable "
                           "characters, such as INAM=Title");
                return false;
            }
            e->set.emplace_back(v.substr(0, eq), v.substr(eq + 1));
            continue;
        }
        // Where --remove is not offered, removeOpt is null and no parsed option can equal it.
        if (o == t.removeOpt) {
            const std::string &id = t.remove.at(k);
            if (!cli::validId(id)) {
                cli::error("--remove " + id +
                           ": an ID is four printable characters, such as "
                           "INAM");
                return false;
            }
            e->remove.push_back(id);
            continue;
        }
        // Options that are no tag edit, such as -o or the file names, match nothing here and add
        // nothing.
        for (size_t i = 0; i < t.named.size(); ++i)
            if (t.named[i].first == o)
                e->set.emplace_back(t.named[i].second, t.namedValues[i].at(k));
    }
    return true;
}

// Declares the whole command line, parses it, refuses bad values, and only then sets up the
// console and runs the one command chosen. The locals are bound to options by reference, so they
// must be declared before their options and live past the parse.
int run(int argc, char **argv) {
    CLI::App app{"morvante - read, convert and play WAVE files", "morvante"};
    // Exactly one command is needed; with none the parse throws, and usageError() lists the
    // commands.
    app.require_subcommand(1);
    // The global flags may also follow the command: morvante encode a.wav b.wav -y
    app.fallthrough();
    app.set_version_flag("--version", versionText, "Print the tool's and the library's version");
    bool trace = false, yes = false, no = false, noClobber = false, quiet = false, verbose = false;
    app.add_flag("--trace", trace,
                 "Send the library's debug trace to stderr and show the caption of its questions");
    // The pointer is kept so that the flags below can exclude this one. Giving both is a parse
    // error, so the choices made from these flags later never see contradicting answers.
    auto *yesOpt = app.add_flag(
        "-y,--yes", yes,
        "Answer Yes to every question: existing destinations are replaced, and the library's "
        "questions are answered Yes");
    auto *noOpt = app.add_flag("--no", no,
                               "Answer No to every question: existing destinations are kept, "
                               "and the library's questions are answered No")
                      ->excludes(yesOpt);
    app.add_flag("-n,--no-clobber", noClobber,
                 "Never replace an existing destination (the file is skipped with a note)")
        ->excludes(yesOpt)
        ->excludes(noOpt);
    auto *quietOpt = app.add_flag("-q,--quiet", quiet, "Print nothing but errors");
    app.add_flag("-v,--verbose", verbose,
                 "One line per converted file: format, frames, time taken and speed")
        ->excludes(quietOpt);

    auto *version = app.add_subcommand("version", "Print the tool's and the library's version");

    std::string helpOn, completionFor;
    bool manual = false;
    auto *helpCmd = app.add_subcommand("help", "Show the commands, or one command's options");
    helpCmd->add_option("COMMAND", helpOn, "The command whose options to show");
    auto *manOpt = helpCmd->add_flag("--man", manual, "Print the manual page (roff), as installed");
    helpCmd
        ->add_option("--completion", completionFor,
                     "Print the completion script for SHELL: bash or zsh, as installed")
        ->type_name("SHELL")
        ->check(CLI::IsMember({"bash", "zsh"}))
        ->excludes(manOpt);

    cli::InfoOptions infoOpt;
    auto *info = app.add_subcommand("info", "Show the format and the INFO fields of WAVE files");
    // All words land in this one list; whether a second one is a field is decided in runInfo().
    info->add_option("FILE", infoOpt.files,
                     "The WAVE files ('-': standard input), one block each; FILE FIELD, a "
                     "file and a field, shows that field as --field does")
        ->required();
    auto *fieldOpt = info->add_option(
        "-f,--field", infoOpt.field,
        "Only this INFO field's text: its number 0-22 or any four-character id, such as INAM "
        "(one line per file; with several files after the file's name)");
    info->add_flag("--json", infoOpt.json,
                   "One JSON object per file and line: format, INFO items, chunks");

    // Each command needs its own set, because a set holds pointers to the options of one command.
    TagOptionSet encodeTags, decodeTags;
    // The batch and outDir are shared by encode and decode. That works because only one command
    // can be parsed in a run.
    cli::Batch batch;
    std::string outDir;
    cli::EncodeFlags encFlags;
    cli::DecodeFlags decFlags;
    std::vector<CLI::Option *> outOpts;
    // Both directions take their files the same way.
    auto addConversion = [&](const char *name, const char *what) {
        CLI::App *cmd = app.add_subcommand(name, what);
        cmd->add_option("FILES", batch.inputs,
                        "IN OUT, IN alone (OUT named after it), or IN... each beside itself or "
                        "with -o DIR ('-': standard input or output)")
            ->required();
        // Kept so that an empty -o value can later be told from no -o at all. Encode's option is
        // entry 0 and decode's entry 1, in the order of the calls below.
        outOpts.push_back(
            cmd->add_option("-o,--output", outDir,
                            "Write each IN into DIR under its own name (DIR is made if missing)")
                ->type_name("DIR"));
        cmd->add_flag("-p,--preserve", batch.preserve,
                      "Give each result its source's permission bits and modification time "
                      "(without it, a new file gets the usual permissions and a replaced one "
                      "keeps its own)");
        return cmd;
    };
    auto *encode = addConversion(
        "encode", "Convert PCM, G.711, IMA ADPCM or ADPCM WAVE files into 4-bit ADPCM WAVE files");
    encode
        ->add_option("--block-size", encFlags.framesPerBlock,
                     "Frames per block, 2 or more (default: the format's block for the rate)")
        ->type_name("FRAMES");
    encode->add_flag("--short-last-block", encFlags.shortLastBlock,
                     "Write the last block only as long as its frames (some readers then lose "
                     "the tail) instead of padding it with silence");
    encode->add_flag("--drop-chunks", encFlags.dropChunks,
                     "Carry only 'plst' and the INFO list, not the other chunks (cue, smpl, "
                     "bext, ...)");
    encode
        ->add_option("--quality", encFlags.quality,
                     "good (the default): the nearest codes, some 5 dB cleaner; best: a trellis "
                     "search, cleaner still, slower; max: a far wider search, for masters, much "
                     "slower; compat: byte for byte what the library's original exports write, "
                     "for files that must match them")
        ->type_name("QUALITY")
        ->check(CLI::IsMember({"compat", "good", "best", "max"}))
        ->default_val("good");
    encode
        ->add_option("--channels", encFlags.channels,
                     "Mix to 1 or 2 channels: 3 to 8 by the standard left/right weights "
                     "(centre and surrounds at -3 dB, LFE dropped), stereo to mono as (L+R)/2, "
                     "mono to both sides (default: the source's, 1 or 2)")
        ->type_name("N")
        ->check(CLI::IsMember({1u, 2u}));
    addTagOptions(encode, encodeTags, false);
    auto *decode = addConversion("decode", "Convert 4-bit ADPCM WAVE files into PCM WAVE files");
    decode->add_option("--bits", decFlags.bits, "Bits per sample of the result: 8 or 16")
        ->type_name("BITS")
        ->capture_default_str();
    decode->add_flag("--keep-padding", decFlags.keepPadding,
                     "Keep every decoded frame, also those past the 'fact' count (the padding "
                     "of the last block)");
    decode->add_flag("--drop-chunks", decFlags.dropChunks,
                     "Carry only 'plst' and the INFO list, not the other chunks");
    decode->add_flag("--keep-going", decFlags.keepGoing,
                     "Write a block that cannot be decoded as silence of its length and go on "
                     "(a warning names the first), instead of stopping at it with nothing written");
    decode->add_flag("--plain-wave", decFlags.plainWave,
                     "Refuse a result that would pass 4 GiB instead of writing it as RF64");
    addTagOptions(decode, decodeTags, false);

    std::vector<std::string> testFiles;
    auto *test = app.add_subcommand(
        "test", "Read WAVE files through without writing anything: ADPCM blocks that cannot "
                "be decoded, data cut off or shorter than its header says");
    test->add_option("FILES", testFiles, "The WAVE files ('-': standard input)")->required();

    cli::ToneOptions tone;
    auto *toneCmd = app.add_subcommand("tone", "Write a sine tone as a PCM WAVE file");
    toneCmd->add_option("OUT", tone.path, "The file to write ('-': standard output)")->required();
    // capture_default_str() takes the default shown in the help from the variable as it stands
    // now, so the defaults of tone are set in cli::ToneOptions.
    toneCmd->add_option("--seconds", tone.seconds, "Length in seconds, at most 3600")
        ->type_name("SECONDS")
        ->capture_default_str();
    toneCmd->add_option("--rate", tone.rate, "Samples per second, 1000 to 192000")
        ->type_name("HZ")
        ->capture_default_str();
    toneCmd->add_option("--bits", tone.bits, "Bits per sample: 8 or 16")
        ->type_name("BITS")
        ->capture_default_str();
    toneCmd->add_option("--channels", tone.channels, "1 or 2")
        ->type_name("N")
        ->capture_default_str();
    toneCmd->add_option("--freq", tone.frequency, "Frequency in Hz, below half the rate")
        ->type_name("HZ")
        ->capture_default_str();
    TagOptionSet toneTags;
    addTagOptions(toneCmd, toneTags, false);

    cli::TagOptions tagOpt;
    TagOptionSet tagTags;
    auto *tagCmd = app.add_subcommand(
        "tag", "Show, set, remove, import or export the INFO items of WAVE files, in place");
    tagCmd->add_option("FILES", tagOpt.files, "The WAVE files to change (each in place)")
        ->required();
    // Only tag offers --remove, as it alone changes the items of a file already there.
    addTagOptions(tagCmd, tagTags, true);
    // Written straight into the edits, while --set and --remove reach the same structure later
    // through collectTags().
    tagCmd->add_flag("--remove-all", tagOpt.edits.removeAll,
                     "Remove every item first (then --set and --import write the new ones)");
    auto *importOpt =
        tagCmd
            ->add_option(
                "--import", tagOpt.importFrom,
                "Set the items of FILE ('-': standard input): one ID=TEXT line each, or JSON with "
                "--json; the command line's --set come after them")
            ->type_name("FILE");
    auto *exportOpt =
        tagCmd
            ->add_option(
                "--export", tagOpt.exportTo,
                "Write the items, once changed, to FILE ('-': standard output) as ID=TEXT lines "
                "(bytes "
                "that are not UTF-8, control characters and backslashes as \\xNN and \\\\), or "
                "JSON with --json")
            ->type_name("FILE");
    tagCmd->add_flag("--json", tagOpt.json, "Import, export and show the items as JSON");
    tagCmd->add_flag("--dry-run", tagOpt.dryRun,
                     "Show what would change, one line per id, and write nothing");

    cli::PlayOptions play;
    auto *playCmd = app.add_subcommand("play", "Play a WAVE file on the sound output");
    // Not marked as required, because --list-devices works without a file; the callback below
    // makes the demand instead.
    auto *playFile = playCmd->add_option("FILE", play.path, "The WAVE file ('-': standard input)");
    auto *deviceOpt =
        playCmd
            ->add_option("--device", play.device,
                         "sound (ALSA's default, the default unless $AUDIODEV names another), "
                         "null (silent, in real time) or any ALSA PCM name (hw:0,0, pulse, ...)")
            ->type_name("NAME");
    playCmd->add_flag("--list-devices", play.listDevices, "List ALSA's output devices and exit");
    // Runs inside app.parse(), so the error it throws reaches the same handler as the parser's own
    // complaints.
    playCmd->callback([&] {
        if (!play.listDevices && !playFile->count()) throw CLI::RequiredError("FILE");
    });
    playCmd->add_flag("--quiet", play.quiet, "No progress line");
    playCmd->add_flag("--steps", play.steps,
                      "Play through the library's step-by-step call, a notice at each step "
                      "(open, read, play, ..., close): each waits for Enter on a terminal, and "
                      "the sound lasts until the last one");

    // CLI11 also reports help and version by throwing, so the handler sorts successes from
    // mistakes.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Help and version are successes; every other complaint is a usage
        // error, whatever CLI11 numbers it.
        if (dynamic_cast<const CLI::CallForHelp *>(&e) ||
            dynamic_cast<const CLI::CallForAllHelp *>(&e)) {
            // "morvante encode --help" finds encode as the parsed command and shows what "morvante
            // help encode" does; with none parsed the general help appears.
            const CLI::App *cmd = nullptr;
            for (const CLI::App *c : app.get_subcommands({}))
                if (c->parsed()) cmd = c;
            return help(app, cmd ? cmd->get_name() : "");
        }
        // What is left with code 0 is the version request, whose text app.exit() prints. Help has
        // code 0 too, so it has to be caught above, or CLI11 would print its own help.
        if (e.get_exit_code() == 0) return app.exit(e) == 0 ? cli::kExitOk : cli::kExitUsage;
        return usageError(app, e, argc, argv);
    }

    // An empty path is a mistake (an unset variable in a script), never "no
    // path": refused before anything is read or written.
    auto emptyPath = [](const std::string &what) {
        cli::error(what + " is an empty path: nothing was read or written");
        return cli::kExitUsage;
    };
    // For 'encode a.wav ""' the empty word is the destination. With -o, even an empty one, both
    // words are sources, which is why the options' counts are tested besides outDir.
    for (size_t i = 0; i < batch.inputs.size(); ++i)
        if (batch.inputs[i].empty())
            return emptyPath(batch.inputs.size() == 2 && i == 1 && outDir.empty() &&
                                     !outOpts[0]->count() && !outOpts[1]->count()
                                 ? "the destination"
                                 : "a source");
    for (const CLI::Option *o : outOpts)
        if (o->count() && outDir.empty()) return emptyPath("-o's folder");
    // The path is also empty when another command runs, so the command is tested first. The list
    // loops below need no such test: their lists are then empty.
    if (toneCmd->parsed() && tone.path.empty()) return emptyPath("the destination");
    for (const std::string &f : infoOpt.files)
        if (f.empty()) return emptyPath("a file");
    for (const std::string &f : testFiles)
        if (f.empty()) return emptyPath("a file");
    if (playFile->count() && play.path.empty()) return emptyPath("the file");
    for (const std::string &f : tagOpt.files)
        if (f.empty()) return emptyPath("a file");
    if (importOpt->count() && tagOpt.importFrom.empty()) return emptyPath("--import's file");
    if (exportOpt->count() && tagOpt.exportTo.empty()) return emptyPath("--export's file");
    // Called for all four sets, though only the chosen command's can hold anything. The faulty
    // option has already been named by collectTags(), so no message is added.
    if (!collectTags(encodeTags, &encFlags.tags) || !collectTags(decodeTags, &decFlags.tags) ||
        !collectTags(toneTags, &tone.tags) || !collectTags(tagTags, &tagOpt.edits))
        return cli::kExitUsage;
    if (tagCmd->parsed() && noClobber) {
        cli::error("-n does not apply to tag, which changes each file in place: --dry-run shows "
                   "what would change");
        return cli::kExitUsage;
    }
    if (deviceOpt->count() && play.device.empty()) return emptyPath("--device's name");
    // Tells --field with an empty value, which is an error in runInfo(), from no --field at all.
    infoOpt.fieldGiven = fieldOpt->count() > 0;

    // Done after the checks and before any command runs. With -n alone the library's questions are
    // still asked: that flag only decides about existing destinations, just below.
    cli::installConsole(yes ? cli::Answer::Yes : no ? cli::Answer::No : cli::Answer::Ask, trace);
    cli::setVerbosity(quiet, verbose);
    batch.replace = yes               ? cli::Replace::Always
                    : no || noClobber ? cli::Replace::Never
                                      : cli::Replace::Ask;
    if (!outDir.empty()) batch.outDir = outDir;

    tone.replace = batch.replace;

    // From here on at most one branch applies, and each returns the exit status of its command.
    if (version->parsed()) {
        std::puts(versionText().c_str());
        return cli::kExitOk;
    }
    if (helpCmd->parsed()) {
        // The shell name was limited to bash or zsh by the parser, so an empty string here can
        // only mean that --completion was not given.
        if (manual || !completionFor.empty()) {
            if (!helpOn.empty()) {
                cli::error("--man and --completion take no command: the page and the script "
                           "hold every command");
                return cli::kExitUsage;
            }
            // The temporary string lives until the end of the full statement, so its c_str() is
            // valid for the whole fputs call.
            std::fputs(
                (manual ? cli::usage::manPage(app) : cli::usage::completion(app, completionFor))
                    .c_str(),
                stdout);
            return cli::kExitOk;
        }
        return help(app, helpOn);
    }
    if (info->parsed()) return cli::runInfo(infoOpt);
    if (encode->parsed()) return cli::runEncode(batch, encFlags);
    if (decode->parsed()) return cli::runDecode(batch, decFlags);
    if (test->parsed()) return cli::runTest(testFiles);
    if (toneCmd->parsed()) return cli::runTone(tone);
    if (tagCmd->parsed()) return cli::runTag(tagOpt);
    play.trace = trace;
    // Either the tool's -q or the command's own --quiet silences play; they are separate
    // variables, and with -q after the command both spellings work.
    play.quiet = play.quiet || quiet;
    if (playCmd->parsed()) {
        // A WAVE file must be seekable: a pipe is kept in a temporary file
        // first, which goes when the command ends.
        cli::StdinSource source;
        // The source is declared outside this block so that it outlives runPlay(), which reads the
        // file it refers to.
        if (play.path == "-") {
            int s;
            {
                // This guard covers only the copying of standard input and ends with the inner
                // scope, before playback starts.
                cli::SignalGuard guard;
                s = cli::openStdin(source);
            }
            // Any status but 0 means that there is no file to play, and it becomes the exit
            // status.
            if (s) return s;
            play.path = source.path;
        }
        return cli::runPlay(play);
    }
    // Not reached as long as exactly one command is required and each declared command has its
    // branch above.
    return cli::kExitUsage;
}

} // namespace

int main(int argc, char **argv) {
    // The stop signals are handled from the first moment on, so that one
    // that comes while the tool starts is a stop like any other (and not the
    // end of the tool without a word); it is also seen after the work.
    cli::SignalGuard signals;
    int status;
    // Only running out of memory is turned into a message and a status here.
    try {
        status = run(argc, argv);
    } catch (const std::bad_alloc &) {
        cli::errorText("not enough memory");
        status = cli::kExitFailed;
    }
    // Both outcomes pass through here while the signal guard is still alive, since it is destroyed
    // only after the return value is computed.
    return cli::endOfCommand(status);
}
