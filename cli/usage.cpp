/*
 * Builds the tool's help texts, its manual page and its bash and zsh completion scripts as
 * strings; printing them is left to the caller. Commands and options are read from the CLI::App
 * definition, and the tables at the top add what that does not hold: synopses, the tool options a
 * command takes, exit statuses, environment and examples. help lays out its text through wrap and
 * entries, manPage escapes it through roff, and completion picks the generator for a shell. The
 * app must be fully defined before these are called, as an option added later would be missing.
 */
#include "usage.h"

#include <algorithm>
#include <map>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace cli::usage {
namespace {

// What the command-line definition does not hold: how each command is
// called, and which of the tool's options it takes.
struct CommandDoc {
    const char *name;
    // One entry for each way to call the command, without the tool's name, which help and manPage
    // put in front.
    std::vector<const char *> synopsis;
    std::vector<const char *> globals; // long names of the tool's options it takes
    const char *more = "";             // a paragraph after the description, or ""
};

// Built on the first call and kept until the program ends, so the pointers docOf hands out stay
// valid. A name here must equal the subcommand's name in the CLI::App, and a global must be spelt
// with its two dashes, because globalsOf compares it with "--" plus the long name; a misspelt one
// is silently left out.
const std::vector<CommandDoc> &commandDocs() {
    static const std::vector<CommandDoc> docs = {
        {"info",
         {"info [OPTIONS] FILE...", "info FILE FIELD"},
         {"--trace", "--yes", "--no", "--quiet"}},
        {"encode",
         {"encode [OPTIONS] IN [OUT]", "encode [OPTIONS] IN... [-o DIR]"},
         {"--trace", "--yes", "--no", "--no-clobber", "--quiet", "--verbose"},
         "Without OUT each IN is written beside itself with .adpcm.wav for its .wav "
         "(a.wav: a.adpcm.wav), so that 'morvante encode *.wav' converts every file; among "
         "several, those named *.adpcm.wav (an earlier run's results) are skipped. Two "
         "names are always IN OUT (an existing OUT is asked about, or kept without a "
         "terminal): convert two files one at a time, or into a folder with -o DIR."},
        {"decode",
         {"decode [OPTIONS] IN [OUT]", "decode [OPTIONS] IN... [-o DIR]"},
         {"--trace", "--yes", "--no", "--no-clobber", "--quiet", "--verbose"},
         "Without OUT each IN is written beside itself with .pcm.wav for its .adpcm.wav "
         "or .wav (a.adpcm.wav: a.pcm.wav); among several, those named *.pcm.wav are "
         "skipped. Two names are always IN OUT. A result that would pass 4 GiB, more than "
         "a WAVE file's sizes hold, is written as RF64 (which sox, ffmpeg and libsndfile "
         "read); --plain-wave refuses it instead."},
        {"test", {"test FILE..."}, {"--trace", "--yes", "--no", "--quiet"}},
        {"tone", {"tone [OPTIONS] OUT"}, {"--trace", "--yes", "--no", "--no-clobber", "--quiet"}},
        {"tag", {"tag [OPTIONS] FILE..."}, {"--trace", "--yes", "--no", "--quiet"}},
        {"play",
         {"play [OPTIONS] FILE", "play --list-devices"},
         {"--trace", "--yes", "--no", "--quiet"},
         "On a terminal: space pauses, the arrow keys seek, q stops."},
        {"version", {"version"}, {}},
        {"help", {"help [COMMAND]", "help --man", "help --completion SHELL"}, {}},
    };
    return docs;
}

// Null when the command has no entry. The callers allow for that: such a command is still listed,
// but without synopsis, extra paragraph or tool options.
const CommandDoc *docOf(const std::string &name) {
    for (const CommandDoc &d : commandDocs())
        if (name == d.name) return &d;
    return nullptr;
}

// A term and its explanation. The tables below use code for an exit status, an environment
// variable or a whole example command, so one loop shape prints them all.
struct Status {
    const char *code, *text;
};
// Shown by both help and manPage. The statuses above 128 are 128 plus the signal's number: 129 is
// SIGHUP (1), 130 SIGINT (2), 143 SIGTERM (15) and 141 SIGPIPE (13).
constexpr Status kExitStatus[] = {
    {"0", "success (files skipped by -n included)"},
    {"1", "a job failed (with several files: at least one), decode met a damaged block "
          "(without --keep-going), or test found a file that is not whole"},
    {"2", "usage error: the command line asks for what the tool does not do"},
    {"129", "stopped by SIGHUP, 130 by SIGINT (Ctrl-C), 143 by SIGTERM"},
    {"141", "standard output's reader went away (a closed pipe)"},
};

// This table and the examples below go into the manual page; help leaves them out and points to
// the manual.
constexpr Status kEnvironment[] = {
    {"AUDIODEV", "The device play uses when --device is not given (sound, null or an ALSA PCM)."},
    {"TMPDIR", "Where standard input is kept while a command reads it, and where a result bound "
               "for standard output is made (default /tmp)."},
};

constexpr Status kExamples[] = {
    {"morvante encode *.wav",
     "Convert each WAVE file to ADPCM beside it (a.wav: a.adpcm.wav); files named *.adpcm.wav "
     "are left out. Two names are IN OUT: with exactly two files the second is the "
     "destination."},
    {"morvante decode -o pcm/ *.adpcm.wav", "Decode each file into the folder pcm/."},
    {"morvante encode -p in.wav out.wav",
     "Convert one file, keeping the source's permissions and modification time."},
    {"morvante info --json a.wav", "Show a file's format, INFO items and chunks as JSON."},
    {"morvante tag a.wav --title 'Morning' --artist 'Me'", "Set two INFO items in place."},
    {"morvante tone -y beep.wav --seconds 1 --freq 1000", "Write a one-second 1 kHz tone."},
    {"morvante play --device null a.wav", "Play silently, in real time."},
};

// The manual's description. help prints the text of the CLI::App instead, so a change of wording
// may be needed in both places.
constexpr const char *kDescription =
    "morvante reads, converts and plays WAVE files: it converts PCM to 4-bit block ADPCM and "
    "back, shows and edits the INFO items (title, artist, ...), checks files for damage, "
    "writes test tones and plays files on ALSA's sound output. '-' as a source reads standard "
    "input, as a destination writes standard output.";

// The word for an option's value ("DIR"), without the list of its
// choices that the parser adds (the text names them).
std::string typeName(const CLI::Option *o) {
    // Everything before the first colon: "TEXT:{a,b}" becomes "TEXT". Without a colon find gives
    // npos, and substr then keeps the whole name.
    const std::string t = o->get_type_name();
    return t.substr(0, t.find(':'));
}

// Its names as the help shows them: "-o, --output DIR".
std::string optionNames(const CLI::Option *o) {
    std::string s;
    for (const std::string &n : o->get_snames())
        s += (s.empty() ? "-" : ", -") + n;
    for (const std::string &n : o->get_lnames())
        s += (s.empty() ? "--" : ", --") + n;
    // A maximum of 0 marks a flag, which has no value to name. The same test separates flags from
    // options with values in the manual and in both completions.
    if (o->get_expected_max() > 0) s += " " + typeName(o);
    return s;
}

// The default is added for options that take a value, unless the description already speaks of a
// "default", so that it is not told twice.
std::string optionText(const CLI::Option *o) {
    std::string s = o->get_description();
    const std::string def = o->get_default_str();
    if (!def.empty() && o->get_expected_max() > 0 && s.find("default") == std::string::npos)
        s += " (default: " + def + ")";
    return s;
}

// The options a command defines itself, in their order; help's own left out.
std::vector<const CLI::Option *> ownOptions(const CLI::App *a) {
    std::vector<const CLI::Option *> out;
    // An empty filter makes get_options return all of them. An empty group is how CLI11 hides an
    // option, so hidden ones stay out of the help, the manual and the completions alike. The
    // pointers belong to the app and are valid as long as it is.
    for (const CLI::Option *o : a->get_options({}))
        if (o->nonpositional() && o != a->get_help_ptr() && o != a->get_help_all_ptr() &&
            o != a->get_version_ptr() && !o->get_group().empty())
            out.push_back(o);
    return out;
}

std::vector<const CLI::Option *> positionals(const CLI::App *a) {
    std::vector<const CLI::Option *> out;
    for (const CLI::Option *o : a->get_options({}))
        if (!o->nonpositional()) out.push_back(o);
    return out;
}

// The tool's options that cmd takes (all of them for the tool itself).
std::vector<const CLI::Option *> globalsOf(const CLI::App &app, const CLI::App *cmd) {
    // The result follows the order in which the tool defines its options, not the order of the
    // globals list in the command's entry.
    std::vector<const CLI::Option *> out;
    const CommandDoc *d = cmd ? docOf(cmd->get_name()) : nullptr;
    for (const CLI::Option *o : ownOptions(&app)) {
        if (!cmd) {
            out.push_back(o);
            continue;
        }
        // A command without an entry is taken to accept none of the tool's options.
        if (!d) continue;
        for (const std::string &l : o->get_lnames())
            if (std::find(d->globals.begin(), d->globals.end(), "--" + l) != d->globals.end())
                out.push_back(o);
    }
    return out;
}

// Words of text laid out in lines of at most width columns (a longer word
// stands on a line of its own), the first after first, the others after
// indent spaces.
std::string wrap(const std::string &text, size_t width, const std::string &first, size_t indent) {
    // A greedy fill: each word goes on the current line if it still fits, else the line is
    // flushed. With width 5, an empty first and indent 2, "aa bb cc" gives "aa bb" (2 + 1 + 2 = 5
    // fits), then "  cc". Runs of spaces count as one, and an empty text gives first alone with
    // its newline.
    std::string out, line = first;
    size_t lineStart = 0; // where the words of this line begin
    bool any = false;
    lineStart = line.size();
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        // Trailing spaces were skipped up to the end; without this stop an empty word would be
        // added.
        if (i == text.size()) break;
        size_t j = text.find(' ', i);
        if (j == std::string::npos) j = text.size();
        const std::string word = text.substr(i, j - i);
        i = j;
        // The length the line would have with this word; the extra 1 is the space before it,
        // needed once the line holds a word.
        const size_t need = line.size() + (line.size() > lineStart ? 1 : 0) + word.size();
        // Breaks after at least one word on the line. A word longer than the width is therefore
        // placed rather than pushed on again and again, and no line is left with nothing but its
        // indent.
        if (any && line.size() > lineStart && need > width) {
            out += line + "\n";
            line = std::string(indent, ' ');
            lineStart = indent;
        }
        if (line.size() > lineStart) line += ' ';
        line += word;
        any = true;
    }
    return out + line + "\n";
}

// Entries of a list: the name in the left column, its text wrapped beside
// it (below it, when the name takes the whole column).
std::string entries(const std::vector<std::pair<std::string, std::string>> &list, size_t width) {
    size_t column = 0;
    for (const auto &[name, text] : list)
        column = std::max(column, name.size());
    // The names take a third of the line at most; a longer one stands alone.
    column = std::min(column, std::max<size_t>(width / 3, 12));
    // Two spaces before the name and two after the column. At width 80 the column is at most 26,
    // so the texts start at 30 or before.
    const size_t at = 2 + column + 2;
    std::string out;
    for (const auto &[name, text] : list) {
        // Besides a name too long for the column, a narrow line also puts the text below: fewer
        // than 16 columns beside the names would break nearly every word. At width 20 with a
        // column of 12, at is 16 and 16 + 16 > 20.
        if (name.size() > column || at + 16 > width) {
            out += "  " + name + "\n";
            // Below the name the text needs little indent; 8 at most leaves it the greater part of
            // the line.
            const size_t in = std::min<size_t>(at, 8);
            out += wrap(text, width, std::string(in, ' '), in);
        } else {
            // Pads a short name to the column plus its gap, so head is exactly at characters long
            // and the first line lines up with the wrapped ones.
            std::string head = "  " + name + std::string(column - name.size() + 2, ' ');
            out += wrap(text, width, head, at);
        }
    }
    return out;
}

// Turns options into the name and text pairs that entries lays out.
std::vector<std::pair<std::string, std::string>>
optionList(const std::vector<const CLI::Option *> &options) {
    std::vector<std::pair<std::string, std::string>> list;
    for (const CLI::Option *o : options)
        list.emplace_back(optionNames(o), optionText(o));
    return list;
}

// Roff: a backslash and a minus sign spelt as roff wants them, a line
// that would start with a control character guarded.
std::string roff(const std::string &text) {
    // The input is plain text: roff markup passed through here would be escaped and printed as it
    // stands. Callers add their font changes and macros around the result.
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // The guard is a zero-width character, so it does not show. It covers the start of the text
    // alone; a line break inside the text followed by a dot or a quote would still begin a roff
    // request.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

// Writes a .TP entry per option: the line after the macro is the tag, the next one its indented
// text. Names are bold and the value's word italic, so "-o, --output DIR" has three font runs,
// each closed by a return to roman.
std::string manOptions(const std::vector<const CLI::Option *> &options) {
    std::string out;
    for (const CLI::Option *o : options) {
        std::string names;
        for (const std::string &n : o->get_snames())
            names += (names.empty() ? "\\fB\\-" : ", \\fB\\-") + roff(n) + "\\fR";
        for (const std::string &n : o->get_lnames())
            names += (names.empty() ? "\\fB\\-\\-" : ", \\fB\\-\\-") + roff(n) + "\\fR";
        if (o->get_expected_max() > 0) names += " \\fI" + roff(typeName(o)) + "\\fR";
        out += ".TP\n" + names + "\n" + roff(optionText(o)) + "\n";
    }
    return out;
}

// Text for a single-quoted shell word.
std::string shellQuoted(const std::string &s) {
    // A single quote cannot be escaped inside single quotes, so it closes the word, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The first clause of a description, for a completion menu.
std::string brief(const std::string &text) {
    // Cut at the first semicolon, colon or opening bracket: "Keep going (skip blocks)" gives "Keep
    // going". The space left before the bracket is then dropped.
    std::string s = text.substr(0, text.find_first_of(";:("));
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    // 57 characters plus three dots make 60.
    if (s.size() > 60) s = s.substr(0, 57) + "...";
    return s;
}

// What the value of an option is completed with, in bash and in zsh.
struct ValueKind {
    // Also the key by which bashCompletion groups options, so options with equal words share one
    // branch of the script.
    std::string bash; // the words for compgen, or a marker below
    std::string zsh;  // an action of _arguments
};
// The leading '@' keeps the markers apart from the word lists in valueOf.
const std::string kFiles = "@files", kDirs = "@dirs", kDevices = "@devices", kNothing = "@none";
// Decides by the first long name, whatever command the option belongs to; one without a long name
// gets no completion. The choices are written out here, not read from the parser, so a new choice
// has to be added here as well.
ValueKind valueOf(const CLI::Option *o) {
    const std::string name = o->get_lnames().empty() ? "" : o->get_lnames()[0];
    if (name == "quality") return {"compat good best", "(compat good best)"};
    if (name == "bits") return {"8 16", "(8 16)"};
    if (name == "channels") return {"1 2", "(1 2)"};
    if (name == "completion") return {"bash zsh", "(bash zsh)"};
    // The zsh function named here is defined in the script that zshCompletion writes.
    if (name == "device") return {kDevices, "_morvante_devices"};
    if (name == "output") return {kDirs, "_files -/"};
    if (name == "import" || name == "export") return {kFiles, "_files"};
    // For _arguments an action of one space means that a value is required but there is nothing to
    // offer.
    return {kNothing, " "};
}

// The script works in three steps: it finds the command among the words already typed, completes
// the value if the previous word is an option that takes one, and otherwise offers options or
// arguments for the command. Names are read from the app, so a new command or option appears
// without a change here.
std::string bashCompletion(const CLI::App &app) {
    std::string commands;
    for (const CLI::App *c : app.get_subcommands({}))
        commands += (commands.empty() ? "" : " ") + c->get_name();
    // Each name is put in with a space before it, and the final branch drops the first space with
    // substr(1). That throws on an empty string, so the tool needs at least one long option.
    std::string globals;
    for (const CLI::Option *o : ownOptions(&app))
        for (const std::string &n : o->get_lnames())
            globals += " --" + n;
    std::string s =
        "# bash completion for morvante(1). Made by 'morvante help --completion bash'.\n"
        "_morvante() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    local cmd='' i w\n"
        "    COMPREPLY=()\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        w=${COMP_WORDS[i]}\n"
        "        case $w in\n"
        "        " +
        [&] {
            // The subcommand names joined as a case pattern, such as "info|encode". The first word
            // that matches becomes cmd, and the loop ends there.
            std::string alts;
            for (const CLI::App *c : app.get_subcommands({}))
                alts += (alts.empty() ? "" : "|") + c->get_name();
            return alts;
        }() +
        ") cmd=$w; break ;;\n"
        "        esac\n"
        "    done\n"
        "    case $prev in\n";
    // The values of options, by kind; an option with a free value completes nothing.
    std::map<std::string, std::vector<std::string>> byKind;
    // Gathers the names of options with values under their kind. Flags are passed over: the word
    // after a flag is not its value, so it must reach the command's own completion.
    auto collect = [&](const CLI::App *a) {
        for (const CLI::Option *o : ownOptions(a)) {
            if (o->get_expected_max() <= 0) continue;
            const std::string kind = valueOf(o).bash;
            for (const std::string &n : o->get_snames())
                byKind[kind].push_back("-" + n);
            for (const std::string &n : o->get_lnames())
                byKind[kind].push_back("--" + n);
        }
    };
    // The tool's options and those of every command go into one map, because the script tests the
    // previous word before it looks at the command. An option name therefore completes alike in
    // all commands; were a name listed under two kinds, the shell would take the branch written
    // first.
    collect(&app);
    for (const CLI::App *c : app.get_subcommands({}))
        collect(c);
    for (auto &[kind, names] : byKind) {
        // Several commands may define the same name. unique drops neighbours only, hence the sort
        // before it.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        std::string alts;
        for (const std::string &n : names)
            alts += (alts.empty() ? "" : "|") + n;
        s += "    " + alts + ")\n        ";
        // Markers become file names, directories or the output of a device listing, made by
        // running the command as typed; its grep drops the indented lines, which are descriptions.
        // Any other kind is a plain list of words.
        if (kind == kFiles)
            s += "COMPREPLY=($(compgen -f -- \"$cur\"))";
        else if (kind == kDirs)
            s += "COMPREPLY=($(compgen -d -- \"$cur\"))";
        else if (kind == kDevices)
            s += "COMPREPLY=($(compgen -W \"$(\"${COMP_WORDS[0]}\" play --list-devices "
                 "2>/dev/null | grep -v '^[[:space:]]')\" -- \"$cur\"))";
        else if (kind != kNothing)
            s += "COMPREPLY=($(compgen -W " + shellQuoted(kind) + " -- \"$cur\"))";
        // The return is written for options without suggestions too: their value is still expected
        // here, and going on would offer options or files in its place.
        s += "\n        return ;;\n";
    }
    s += "    esac\n"
         "    case $cmd in\n";
    for (const CLI::App *c : app.get_subcommands({})) {
        std::string opts;
        for (const CLI::Option *o : ownOptions(c)) {
            for (const std::string &n : o->get_snames())
                opts += " -" + n;
            for (const std::string &n : o->get_lnames())
                opts += " --" + n;
        }
        // The tool's options are offered by their long names, the command's own by short and long.
        for (const CLI::Option *o : globalsOf(app, c))
            for (const std::string &n : o->get_lnames())
                opts += " --" + n;
        // This also makes sure that opts is not empty, as substr(1) below relies on.
        opts += " --help";
        s += "    " + c->get_name() + ")\n";
        s += "        if [[ $cur == -* ]]; then\n"
             "            COMPREPLY=($(compgen -W " +
             shellQuoted(opts.substr(1)) + " -- \"$cur\"))\n";
        // help is followed by a command's name, version by nothing, and the other commands by
        // files. For version the script's if has no else branch.
        if (c->get_name() == "help")
            s += "        else\n"
                 "            COMPREPLY=($(compgen -W " +
                 shellQuoted(commands) + " -- \"$cur\"))\n";
        else if (c->get_name() != "version")
            s += "        else\n"
                 "            COMPREPLY=($(compgen -f -- \"$cur\"))\n";
        s += "        fi ;;\n";
    }
    // No command typed yet: offer the tool's options after a dash, otherwise the commands.
    // --version and --help are added by hand because ownOptions leaves them out.
    s += "    *)\n"
         "        if [[ $cur == -* ]]; then\n"
         "            COMPREPLY=($(compgen -W " +
         shellQuoted(globals.substr(1) + " --version --help") +
         " -- \"$cur\"))\n"
         "        else\n"
         "            COMPREPLY=($(compgen -W " +
         shellQuoted(commands) +
         " -- \"$cur\"))\n"
         "        fi ;;\n"
         "    esac\n"
         "}\n"
         "complete -o filenames -o bashdefault -F _morvante morvante\n";
    return s;
}

// Text inside a zsh description [...] or a 'name:description' pair.
std::string zshText(const std::string &text) {
    // Brackets, colons and backslashes have a meaning to _arguments and _describe and get a
    // backslash; a single quote is closed and reopened, since the text ends up in single quotes.
    // The text is shortened first, so the cut cannot split an escape.
    std::string out;
    for (char c : brief(text)) {
        if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out;
}

// Writes one quoted line per name of an option. A DIR option that may be given once, with -o and
// --output, gives '-o+[text]:DIR:_files -/' and '--output=[text]:DIR:_files -/'. The continuation
// backslashes are left to zshCompletion.
std::string zshArguments(const std::vector<const CLI::Option *> &options) {
    std::string s;
    for (const CLI::Option *o : options) {
        std::vector<std::string> names;
        for (const std::string &n : o->get_snames())
            names.push_back("-" + n);
        for (const std::string &n : o->get_lnames())
            names.push_back("--" + n);
        const bool value = o->get_expected_max() > 0;
        // An option may come again if it takes several items or if its policy does something other
        // than refuse a second use.
        const bool repeat = o->get_items_expected_max() > 1 ||
                            o->get_multi_option_policy() != CLI::MultiOptionPolicy::Throw;
        std::string tail = "[" + zshText(o->get_description()) + "]";
        if (value) {
            const ValueKind v = valueOf(o);
            const std::string name = typeName(o);
            tail += ":" + name + ":" + v.zsh;
        }
        for (const std::string &n : names) {
            // A value after a long option may follow '='; after a short one
            // a separate word or the rest of the word.
            const std::string sep = !value ? "" : n.size() == 2 ? "+" : "=";
            // The star lets zsh offer the option again after it was used. Flags do not get it,
            // whatever their policy.
            s += "        '" + std::string(repeat && value ? "*" : "") + n + sep + tail + "'\n";
        }
    }
    return s;
}

std::string zshCompletion(const CLI::App &app) {
    // The #compdef line has to stay first: zsh reads it there to learn which command the script
    // completes.
    std::string s = "#compdef morvante\n"
                    "# zsh completion for morvante(1). Made by 'morvante help --completion zsh'.\n"
                    "# The output devices: the names play --list-devices gives, each at\n"
                    "# the start of a line (its description follows, indented).\n"
                    "_morvante_devices() {\n"
                    "    local -a devices\n"
                    "    devices=(${(f)\"$(_call_program devices morvante play "
                    "--list-devices 2>/dev/null)\"})\n"
                    "    devices=(${devices:#[[:space:]]*})\n"
                    "    compadd -a devices\n"
                    "}\n"
                    "_morvante() {\n"
                    "    local curcontext=$curcontext state line\n"
                    "    local -a commands\n"
                    "    commands=(\n";
    // _describe splits each entry at its first unescaped colon into name and description.
    for (const CLI::App *c : app.get_subcommands({}))
        s += "        '" + c->get_name() + ":" + zshText(c->get_description()) + "'\n";
    s += "    )\n"
         "    _arguments -C \\\n";
    // The lines up to the last one of an _arguments call end in a backslash; a line without it
    // would end the call early and leave the rest as commands of their own.
    for (const CLI::Option *o : ownOptions(&app)) {
        for (const std::string &n : o->get_snames())
            s += "        '-" + n + "[" + zshText(o->get_description()) + "]' \\\n";
        for (const std::string &n : o->get_lnames())
            s += "        '--" + n + "[" + zshText(o->get_description()) + "]' \\\n";
    }
    // The first argument sets the state to command, the rest to argument. The double colon in the
    // second makes words hold just the remaining arguments, so $words[1] is the command's name in
    // the case that follows.
    s += "        '--version[Print the versions]' '--help[Show the help]' \\\n"
         "        '1:command:->command' '*::argument:->argument'\n"
         "    case $state in\n"
         "    command) _describe -t commands 'morvante command' commands ;;\n"
         "    argument)\n"
         "        case $words[1] in\n";
    for (const CLI::App *c : app.get_subcommands({})) {
        s += "        " + c->get_name() + ")\n            _arguments \\\n";
        // The command's own options first, then the tool's that it takes, so that both go through
        // zshArguments with their values.
        std::vector<const CLI::Option *> opts = ownOptions(c);
        for (const CLI::Option *o : globalsOf(app, c))
            opts.push_back(o);
        std::string arguments = zshArguments(opts);
        // Each line a word of the call.
        std::string lines;
        // Adds indent and a continuation backslash to each line. The loop relies on the newline
        // that zshArguments puts after every line: without one, end would be npos and end + 1
        // would wrap to 0, starting over without end.
        size_t at = 0;
        while (at < arguments.size()) {
            const size_t end = arguments.find('\n', at);
            lines += "    " + arguments.substr(at, end - at) + " \\\n";
            at = end + 1;
        }
        s += lines;
        // The last line of the call, written without a backslash: command names for help, no files
        // for version, files for the others.
        if (c->get_name() == "help") s += "                '1:command:(";
        if (c->get_name() == "help") {
            for (const CLI::App *h : app.get_subcommands({}))
                s += h->get_name() + " ";
            // Drops the space after the last name, before the list is closed.
            s.pop_back();
            s += ")'\n";
        } else if (c->get_name() == "version") {
            s += "                '--help[Show the help]'\n";
        } else {
            s += "                '*:file:_files'\n";
        }
        s += "            ;;\n";
    }
    s += "        esac ;;\n"
         "    esac\n"
         "}\n"
         "_morvante \"$@\"\n";
    return s;
}

} // namespace

// The terminal's width, but at least 20 columns to leave the layout some room. When output goes to
// a pipe or file, or the terminal reports no size, it is 80.
size_t helpWidth() {
    struct winsize ws {};
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return std::max<size_t>(ws.ws_col, 20);
    return 80;
}

// A null cmd gives the tool's own help, with the commands and exit statuses; otherwise the help of
// that command. The text is returned with its newlines, wrapped to width.
std::string help(const CLI::App &app, const CLI::App *cmd, size_t width) {
    std::string out;
    if (!cmd) {
        out += wrap(app.get_description(), width, "", 0) + "\n";
        out += wrap("morvante [OPTIONS] COMMAND [ARGUMENTS]", width, "Usage: ", 7) + "\n";
        out += wrap("Commands:", width, "", 0);
        std::vector<std::pair<std::string, std::string>> list;
        for (const CLI::App *c : app.get_subcommands({}))
            list.emplace_back(c->get_name(), c->get_description());
        out += entries(list, width) + "\n";
        out += wrap("Options (before or after the command):", width, "", 0);
        // --version and --help are not in this list, since ownOptions filters them out, so they
        // are added by hand.
        auto opts = optionList(globalsOf(app, nullptr));
        opts.emplace_back("--version", "Print the tool's and the library's version");
        opts.emplace_back("-h, --help", "Show this help; 'morvante help COMMAND' shows a "
                                        "command's");
        out += entries(opts, width) + "\n";
        out += wrap("Exit status:", width, "", 0);
        std::vector<std::pair<std::string, std::string>> codes;
        for (const Status &s : kExitStatus)
            codes.emplace_back(s.code, s.text);
        out += entries(codes, width) + "\n";
        out += wrap("'-' as a source reads standard input, as a destination writes standard "
                    "output. 'man morvante' has the whole manual.",
                    width, "", 0);
        return out;
    }
    const CommandDoc *d = docOf(cmd->get_name());
    out += wrap(cmd->get_description(), width, "", 0);
    // more is "" where there is no extra paragraph, so its first character is tested.
    if (d && *d->more) out += wrap(d->more, width, "", 0);
    out += "\n";
    // A second way to call the command starts under the first, 7 spaces being as long as "Usage:
    // ". A call that has to wrap goes on at 9, two further in, so it does not look like another
    // call.
    if (d)
        for (size_t i = 0; i < d->synopsis.size(); ++i)
            out += wrap(std::string("morvante ") + d->synopsis[i], width,
                        i == 0 ? "Usage: " : "       ", 9);
    out += "\n";
    // The sections from here on are written when they have entries, so a command without arguments
    // or options shows no bare heading.
    if (auto pos = positionals(cmd); !pos.empty()) {
        std::vector<std::pair<std::string, std::string>> list;
        for (const CLI::Option *o : pos)
            list.emplace_back(o->get_name(), o->get_description());
        out += wrap("Arguments:", width, "", 0) + entries(list, width) + "\n";
    }
    if (auto own = ownOptions(cmd); !own.empty())
        out += wrap("Options:", width, "", 0) + entries(optionList(own), width) + "\n";
    if (auto g = globalsOf(app, cmd); !g.empty())
        out += wrap("Options of the tool it takes (before or after the command):", width, "", 0) +
               entries(optionList(g), width) + "\n";
    out += wrap("'morvante help' shows the other commands and the exit status.", width, "", 0);
    return out;
}

// Takes its text from the same definition and tables as help, but leaves line filling to roff, so
// no width is needed. Text from the definition and the tables goes through roff(); the literals
// here are already markup and must carry their own escapes.
std::string manPage(const CLI::App &app) {
    // MORVANTE_TOOL_VERSION must be a string literal, as it is joined to its neighbours at compile
    // time.
    std::string s = ".\\\" The manual of morvante. Made by 'morvante help --man': edit the tool's\n"
                    ".\\\" command-line definition (cli/main.cpp, cli/usage.cpp), not this file.\n"
                    ".TH MORVANTE 1 \"\" \"morvante " MORVANTE_TOOL_VERSION "\" \"User Commands\"\n"
                    ".SH NAME\nmorvante \\- read, convert and play WAVE files\n"
                    ".SH SYNOPSIS\n";
    // The .br after each call keeps roff from filling several of them into one line.
    for (const CommandDoc &d : commandDocs())
        for (const char *line : d.synopsis)
            s += ".B morvante\n[\\fIOPTIONS\\fR] " + roff(line) + "\n.br\n";
    s += ".SH DESCRIPTION\n" + roff(kDescription) + "\n";
    s += ".SH COMMANDS\n";
    // One subsection per command, in the app's order: description, extra paragraph, arguments,
    // then its own options.
    for (const CLI::App *c : app.get_subcommands({})) {
        const CommandDoc *d = docOf(c->get_name());
        s += ".SS " + roff(c->get_name()) + "\n" + roff(c->get_description()) + "\n";
        if (d && *d->more) s += ".PP\n" + roff(d->more) + "\n";
        for (const CLI::Option *o : positionals(c))
            s += ".TP\n\\fI" + roff(o->get_name()) + "\\fR\n" + roff(o->get_description()) + "\n";
        s += manOptions(ownOptions(c));
        // The tool's options are just named here, as their texts stand once under OPTIONS. version
        // and help take none, and the sentence is left out for them.
        if (d && !d->globals.empty()) {
            std::string names;
            for (const char *g : d->globals)
                names += (names.empty() ? "" : ", ") + std::string("\\fB") + roff(g) + "\\fR";
            s += ".PP\nIt takes the tool's options " + names + ".\n";
        }
    }
    s += ".SH OPTIONS\nThese go before or after the command.\n";
    s += manOptions(ownOptions(&app));
    // Written by hand for the same reason as in help: ownOptions does not return these two.
    s += ".TP\n\\fB\\-\\-version\\fR\nPrint the tool's and the library's version.\n"
         ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nShow the help of the tool, or after a command "
         "the command's.\n";
    s += ".SH EXIT STATUS\n";
    for (const Status &st : kExitStatus)
        s += ".TP\n.B " + roff(st.code) + "\n" + roff(st.text) + "\n";
    s += ".SH ENVIRONMENT\n";
    for (const Status &st : kEnvironment)
        s += ".TP\n.B " + roff(st.code) + "\n" + roff(st.text) + "\n";
    s += ".SH EXAMPLES\n";
    for (const Status &st : kExamples)
        s += ".TP\n.B " + roff(st.code) + "\n" + roff(st.text) + "\n";
    s += ".SH NOTES\n"
         "An existing destination is replaced in place and keeps its own permissions, so a "
         "result does not take the source's unless \\fB\\-\\-preserve\\fR asks for them.\n";
    return s;
}

// An empty string means the shell is not supported; the caller has to check for it.
std::string completion(const CLI::App &app, const std::string &shell) {
    if (shell == "bash") return bashCompletion(app);
    if (shell == "zsh") return zshCompletion(app);
    return "";
}

} // namespace cli::usage
