// morvante tag, and the tag options of encode, decode and tone: what ends up
// in the file, read back from its bytes, and that nothing else moves.
#include "support/fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using fx::Bytes;

namespace {

const std::string kCli = MORVANTE_CLI_PATH;
using Items = std::vector<std::pair<std::string, std::string>>;

fx::RunResult morvante(const std::string &args) {
    return fx::run(fx::shq(kCli) + " " + args);
}

uint32_t rd32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

bool isInfo(const fx::ParsedChunk &c) {
    return c.id == "LIST" && c.data.size() >= 4 &&
           std::string(c.data.begin(), c.data.begin() + 4) == "INFO";
}

// The items of every INFO list of a file, in the file's order, read from its
// bytes: each text must end in its terminator, and an odd size be followed
// by a zero pad byte inside the list.
Items itemsOf(const Bytes &file) {
    Items out;
    for (const fx::ParsedChunk &c : fx::parseRiff(file).chunks) {
        if (!isInfo(c)) continue;
        const Bytes &d = c.data;
        for (size_t at = 4; at + 8 <= d.size();) {
            const std::string id(d.begin() + long(at), d.begin() + long(at) + 4);
            const uint32_t size = rd32(d, at + 4);
            EXPECT_LE(at + 8 + size + (size & 1), d.size()) << id << " runs past its list";
            if (at + 8 + size > d.size()) break;
            std::string text(d.begin() + long(at) + 8, d.begin() + long(at + 8 + size));
            EXPECT_TRUE(!text.empty() && text.back() == '\0') << id << " has no terminator";
            if (!text.empty() && text.back() == '\0') text.pop_back();
            if (size & 1) {
                EXPECT_EQ(d.at(at + 8 + size), 0) << id << "'s pad byte";
            }
            out.emplace_back(id, text);
            at += 8 + size + (size & 1);
        }
    }
    return out;
}
Items itemsOf(const std::string &path) {
    return itemsOf(fx::readFile(path));
}

// Every chunk but the INFO lists, with its bytes, in order; and the RIFF size
// agreeing with the file's length.
std::vector<std::pair<std::string, Bytes>> others(const Bytes &file) {
    const fx::ParsedRiff r = fx::parseRiff(file);
    EXPECT_EQ(size_t(r.riffSize) + 8, file.size());
    std::vector<std::pair<std::string, Bytes>> out;
    for (const fx::ParsedChunk &c : r.chunks)
        if (!isInfo(c)) out.emplace_back(c.id, c.data);
    return out;
}

// A small file with chunks on both sides of its INFO list, one of odd size.
Bytes sample(const Items &items) {
    Bytes body;
    for (const auto &[id, text] : items) {
        const Bytes it = fx::infoItem(id, text);
        body.insert(body.end(), it.begin(), it.end());
    }
    return fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 16)), fx::chunk("bext", fx::str("odd")),
                     fx::list("INFO", body), fx::chunk("data", fx::pcm16({1, -2, 3, -4})),
                     fx::chunk("cue ", fx::le32(0))});
}

const Items kStart = {{"INAM", "Old"}, {"IART", "Art"}, {"XTRA", "x"}};

TEST(Tag, EditsLeaveTheOtherChunksAsTheyWere) {
    struct Case {
        const char *name;
        std::string args;
        Items want;
    };
    const Case cases[] = {
        {"a new item goes at the end",
         "--set ICMT=hello",
         {{"INAM", "Old"}, {"IART", "Art"}, {"XTRA", "x"}, {"ICMT", "hello"}}},
        {"a friendly name replaces in place",
         "--title New",
         {{"INAM", "New"}, {"IART", "Art"}, {"XTRA", "x"}}},
        {"every friendly name",
         "--artist A --comment C --date 2026 --genre G --software S --copyright P",
         {{"INAM", "Old"},
          {"IART", "A"},
          {"XTRA", "x"},
          {"ICMT", "C"},
          {"ICRD", "2026"},
          {"IGNR", "G"},
          {"ISFT", "S"},
          {"ICOP", "P"}}},
        {"remove", "--remove IART", {{"INAM", "Old"}, {"XTRA", "x"}}},
        {"remove an id the table lacks", "--remove XTRA", {{"INAM", "Old"}, {"IART", "Art"}}},
        {"an empty text removes", "--set INAM=", {{"IART", "Art"}, {"XTRA", "x"}}},
        {"remove-all leaves no list", "--remove-all", {}},
        {"remove-all then set", "--remove-all --set INAM=Only", {{"INAM", "Only"}}},
        {"the last text of an id wins, whatever option gave it",
         "--set INAM=a --title b --artist c --set IART=d",
         {{"INAM", "b"}, {"IART", "d"}, {"XTRA", "x"}}},
        {"odd and even sizes",
         "--set INAM=ab --set IART=abc",
         {{"INAM", "ab"}, {"IART", "abc"}, {"XTRA", "x"}}},
        {"bytes kept as given",
         "--title $'\\xc3\\xbc\\xff=\\\\'",
         {{"INAM", "\xc3\xbc\xff=\\"}, {"IART", "Art"}, {"XTRA", "x"}}},
    };
    fx::TempDir tmp;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes before = sample(kStart);
        const std::string path = tmp.write("f.wav", before);
        const auto r = fx::run("bash -c " + fx::shq(fx::shq(kCli) + " tag " + path + " " + c.args));
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes after = fx::readFile(path);
        EXPECT_EQ(itemsOf(after), c.want);
        EXPECT_EQ(others(after), others(before));
        EXPECT_TRUE(tmp.leftovers().empty());
    }
}

// Files whose INFO items are not in one list before the data: the command
// edits them all as one list, and the other chunks stay where they were.
TEST(Tag, ListsElsewhereAreEditedInTheirPlace) {
    const Bytes fmt = fx::chunk("fmt ", fx::fmtPcm(1, 8000, 16));
    const Bytes data = fx::chunk("data", fx::pcm16({1, 2, 3}));
    const Bytes cue = fx::chunk("cue ", fx::le32(0));
    struct Case {
        const char *name;
        Bytes file;
        std::vector<std::string> order; // the chunk ids after the edit
        Items want;
    };
    const Case cases[] = {
        {"after the data",
         fx::wave({fmt, data, fx::infoList({{"INAM", "Old"}, {"IART", "Art"}}), cue}),
         {"fmt ", "data", "LIST", "cue "},
         {{"INAM", "New"}, {"IART", "Art"}, {"ICMT", "c"}}},
        {"two lists",
         fx::wave(
             {fmt, fx::infoList({{"INAM", "Old"}}), cue, data, fx::infoList({{"IART", "Art"}})}),
         {"fmt ", "LIST", "cue ", "data"},
         {{"INAM", "New"}, {"IART", "Art"}, {"ICMT", "c"}}},
        {"none",
         fx::wave({fmt, cue, data}),
         {"fmt ", "cue ", "LIST", "data"},
         {{"INAM", "New"}, {"ICMT", "c"}}},
    };
    fx::TempDir tmp;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.write("f.wav", c.file);
        const auto r = morvante("tag " + path + " --title New --set ICMT=c");
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes after = fx::readFile(path);
        std::vector<std::string> order;
        for (const fx::ParsedChunk &k : fx::parseRiff(after).chunks)
            order.push_back(k.id);
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(itemsOf(after), c.want);
        EXPECT_EQ(others(after), others(c.file));
    }
}

TEST(Tag, ExportAndImportGiveTheExactBytesBack) {
    // Texts that a line or a JSON string cannot hold as they are.
    const Items items = {{"INAM", "plain"},
                         {"ICMT", "two\nlines\r and a \\ backslash"},
                         {"IART", "\xff\xfe not UTF-8 \x01"},
                         {"IGNR", "G\xc3\xa9nre =x"},
                         {"ZZZZ", ""},
                         {"XTRA", "odd"}};
    // The reading side lists the table's fields in its order, the others
    // after them, and an item with an empty text not at all.
    auto sorted = [](Items v) {
        std::erase_if(v, [](const auto &i) { return i.second.empty(); });
        std::stable_sort(v.begin(), v.end());
        return v;
    };
    const Items want = sorted(items);
    fx::TempDir tmp;
    for (const std::string json : {"", " --json"}) {
        SCOPED_TRACE(json.empty() ? "lines" : "JSON");
        const std::string from = tmp.write("from.wav", sample(items));
        const std::string list = tmp.file("list.txt");
        ASSERT_EQ(morvante("tag " + from + json + " --export " + list).status, 0);
        // To a file with other items and the same other chunks: exactly the
        // source's items, nothing else changed.
        const Bytes start = sample({{"INAM", "gone"}, {"ICOP", "gone"}});
        const std::string to = tmp.write("to.wav", start);
        const auto r = morvante("tag " + to + json + " --remove-all --import " + list);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sorted(itemsOf(to)), want);
        EXPECT_EQ(others(fx::readFile(to)), others(start));
        // Standard input and output take the same form.
        const std::string again = tmp.write("again.wav", sample({}));
        ASSERT_EQ(fx::run(fx::shq(kCli) + " tag " + from + json + " --export - | " + fx::shq(kCli) +
                          " tag " + again + json + " --import -")
                      .status,
                  0);
        EXPECT_EQ(sorted(itemsOf(again)), want);
    }
}

TEST(Tag, ExportWritesOneEscapedLinePerItem) {
    fx::TempDir tmp;
    const std::string f = tmp.write(
        "f.wav", sample({{"ICMT", "a\nb\\c"}, {"IART", "\xff\xc3\xa9"}, {"XTRA", "x=y"}}));
    const auto r = morvante("tag " + f + " --export -");
    ASSERT_EQ(r.status, 0) << r.err;
    // The table's fields first, in its order, then the others.
    EXPECT_EQ(r.out, "IART=\\xFF\xc3\xa9\nICMT=a\\x0Ab\\\\c\nXTRA=x=y\n");
    const auto j = morvante("tag " + f + " --json --export -");
    EXPECT_EQ(j.out, R"([{"id":"IART","text":"�é","text_hex":"ffc3a9"},)"
                     R"({"id":"ICMT","text":"a\nb\\c"},{"id":"XTRA","text":"x=y"}])"
                     "\n");
}

TEST(Tag, BadCommandLinesAndImportsChangeNothing) {
    struct Case {
        const char *name;
        std::string args; // after "tag FILE"
        std::string import;
    };
    const Case cases[] = {
        {"--set without =", "--set INAM", ""},
        {"an id of three characters", "--set INA=x", ""},
        {"an id of five characters", "--remove INAMX", ""},
        {"an id with a control character", "--set $'IN\\x01M=x'", ""},
        {"an empty --import path", "--import ''", ""},
        {"an empty --export path", "--export ''", ""},
        {"-n", "-n --title x", ""},
        {"an import line without =", "--import IMPORT", "INAM=ok\nINAM\n"},
        {"an import id of five characters", "--import IMPORT", "INAMX=a\n"},
        {"an unknown escape", "--import IMPORT", "INAM=a\\qb\n"},
        {"a cut escape", "--import IMPORT", "INAM=a\\x4\n"},
        {"a zero byte", "--import IMPORT", "INAM=a\\x00b\n"},
        {"JSON that is not JSON", "--json --import IMPORT", "{"},
        {"JSON text_hex not hex", "--json --import IMPORT", R"([{"id":"INAM","text_hex":"zz"}])"},
    };
    fx::TempDir tmp;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes before = sample(kStart);
        const std::string path = tmp.write("f.wav", before);
        std::string args = c.args;
        if (const size_t at = args.find("IMPORT"); at != std::string::npos)
            args.replace(at, 6, tmp.write("import.txt", fx::str(c.import)));
        const auto r = fx::run("bash -c " + fx::shq(fx::shq(kCli) + " tag " + path + " " + args));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(fx::readFile(path), before);
    }
    EXPECT_EQ(morvante("tag '' --title x").status, 2);
}

TEST(Tag, DryRunSaysWhatWouldChangeAndWritesNothing) {
    fx::TempDir tmp;
    const Bytes before = sample(kStart);
    const std::string f = tmp.write("f.wav", before);
    const auto r = morvante("tag " + f + " --dry-run --title New --remove XTRA --set ICMT=c");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "INAM: \"Old\" -> \"New\"\nXTRA: \"x\" removed\nICMT: \"c\" added\n");
    EXPECT_EQ(fx::readFile(f), before);
    EXPECT_EQ(morvante("tag " + f + " --dry-run --title Old").out, "no change\n");
    // What --export would give after the edit, still without writing.
    EXPECT_EQ(morvante("tag " + f + " --dry-run --remove-all --title T --export -").out,
              "IART: \"Art\" removed\nINAM: \"Old\" -> \"T\"\nXTRA: \"x\" removed\nINAM=T\n");
    EXPECT_EQ(fx::readFile(f), before);
}

TEST(Tag, FilesAreChangedInPlaceAsTheyAre) {
    fx::TempDir tmp;
    const Bytes before = sample(kStart);
    const Items titled = {{"INAM", "T"}, {"IART", "Art"}, {"XTRA", "x"}};

    // A symbolic link stays one; its target changes.
    const std::string target = tmp.write("target.wav", before);
    const std::string link = tmp.file("link.wav");
    ASSERT_EQ(::symlink("target.wav", link.c_str()), 0);
    ASSERT_EQ(morvante("tag " + link + " --title T").status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(itemsOf(target), titled);

    // A file with two names keeps its inode, and both names see the change.
    const std::string one = tmp.write("one.wav", before), two = tmp.file("two.wav");
    ASSERT_EQ(::link(one.c_str(), two.c_str()), 0);
    struct stat st1 {
    }, st2{};
    ::stat(one.c_str(), &st1);
    ASSERT_EQ(morvante("tag " + two + " --title T").status, 0);
    ::stat(one.c_str(), &st2);
    EXPECT_EQ(st1.st_ino, st2.st_ino);
    EXPECT_EQ(st2.st_nlink, 2u);
    EXPECT_EQ(itemsOf(one), titled);

    // A file named twice is tagged once, and the command says so.
    const std::string twice = tmp.write("twice.wav", before);
    const auto r = morvante("tag " + twice + " " + twice + " --set ICMT=c --dry-run");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, twice + ":ICMT: \"c\" added\n");
    EXPECT_NE(r.err.find("tagged once"), std::string::npos) << r.err;

    // Several files: one that is not a WAVE file fails alone.
    const std::string a = tmp.write("a.wav", before), b = tmp.write("b.wav", before);
    const std::string bad = tmp.write("bad.wav", fx::str("not a wave file"));
    EXPECT_EQ(morvante("tag " + a + " " + bad + " " + b + " --title T").status, 1);
    EXPECT_EQ(itemsOf(a), titled);
    EXPECT_EQ(itemsOf(b), titled);
    EXPECT_EQ(fx::readFile(bad), fx::str("not a wave file"));

    // A read-only file is refused and left as it was (root may write it).
    if (::geteuid() != 0) {
        const std::string ro = tmp.write("ro.wav", before);
        ::chmod(ro.c_str(), 0444);
        const auto w = morvante("tag " + ro + " --title T");
        EXPECT_EQ(w.status, 1);
        EXPECT_FALSE(w.err.empty());
        EXPECT_EQ(fx::readFile(ro), before);
    }
    EXPECT_TRUE(tmp.leftovers().empty());
}

TEST(Tag, ConversionsAndToneSetItemsInWhatTheyWrite) {
    fx::TempDir tmp;
    const std::string src = tmp.write("src.wav", sample(kStart));
    const std::string enc = tmp.file("enc.wav"), dec = tmp.file("dec.wav");
    ASSERT_EQ(morvante("encode " + src + " " + enc + " --title T --set XTRA=").status, 0);
    EXPECT_EQ(itemsOf(enc), (Items{{"IART", "Art"}, {"INAM", "T"}}));
    // Through standard input and output: the items are in the bytes sent.
    ASSERT_EQ(fx::run(fx::shq(kCli) + " encode " + src + " - --set ICMT=piped | " + fx::shq(kCli) +
                      " decode - - --artist B > " + dec)
                  .status,
              0);
    const Items piped = itemsOf(dec);
    EXPECT_NE(
        std::find(piped.begin(), piped.end(), std::pair<std::string, std::string>("ICMT", "piped")),
        piped.end());
    EXPECT_NE(
        std::find(piped.begin(), piped.end(), std::pair<std::string, std::string>("IART", "B")),
        piped.end());
    const std::string tone = tmp.file("tone.wav");
    ASSERT_EQ(
        morvante("tone " + tone + " --seconds 0.01 --title T --comment C --set XYZW=z").status, 0);
    EXPECT_EQ(itemsOf(tone),
              (Items{{"ICMT", "C"}, {"INAM", "T"}, {"ISFT", "morvante tone"}, {"XYZW", "z"}}));
    const std::string tone2 = tmp.file("tone2.wav");
    ASSERT_EQ(
        fx::run(fx::shq(kCli) + " tone - --seconds 0.01 --genre G --software me > " + tone2).status,
        0);
    EXPECT_EQ(itemsOf(tone2), (Items{{"IGNR", "G"}, {"ISFT", "me"}}));
    EXPECT_EQ(morvante("tone " + tmp.file("x.wav") + " --set bad").status, 2);
}

} // namespace
