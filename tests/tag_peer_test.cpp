// Tags against independent tools: what `morvante tag` writes is what ffprobe
// and sndfile-info read, and what ffmpeg and sndfile-metadata-set write is
// what `morvante tag` reads.
#include "support/fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the INFO tags of wave files in both directions against independent tools. One table
// drives both tests: each row ties an INFO id to our option, to the key or option of each peer,
// and to a text. The first test tags a tone with our tool and searches what the peers print. The
// second lets each peer tag a tone and searches our export. Each test returns early when havePeers
// does not find its tools.
const std::string kCli = MORVANTE_CLI_PATH;

// Only the program's path is quoted here; args goes to the shell as given, so callers quote texts
// with spaces themselves, as "a comment, odd" needs.
fx::RunResult morvante(const std::string &args) {
    return fx::run(fx::shq(kCli) + " " + args);
}

// A short tone without items, to tag.
std::string plainTone(const fx::TempDir &tmp, const char *name) {
    const std::string path = tmp.file(name);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this
    // function returns a string.
    EXPECT_EQ(morvante("tone " + path + " --seconds 0.05").status, 0);
    return path;
}

struct Field {
    const char *option; // ours
    const char *id;
    const char *ffmpeg;  // ffmpeg's key
    const char *sndfile; // sndfile-metadata-set's option, or null
    const char *text;    // odd and even sizes, and UTF-8
};
const Field kFields[] = {
    {"--title", "INAM", "title", "--str-title", "T\xc3\xaftle"},
    {"--artist", "IART", "artist", "--str-artist", "Band"},
    {"--comment", "ICMT", "comment", "--str-comment", "a comment, odd"},
    {"--date", "ICRD", "date", "--str-date", "2026-01-02"},
    {"--genre", "IGNR", "genre", nullptr, "Rock"},
    {"--copyright", "ICOP", "copyright", "--str-copyright", "(c) 2026"},
};

TEST(TagPeers, SeeTheItemsWeWrite) {
    if (!fx::havePeers({"ffprobe", "sndfile-info"})) return;
    fx::TempDir tmp;
    const std::string f = plainTone(tmp, "f.wav");
    std::string args;
    for (const Field &x : kFields)
        args += std::string(" ") + x.option + " " + fx::shq(x.text);
    ASSERT_EQ(morvante("tag " + f + args + " --set IKEY=kw").status, 0);

    const auto ff =
        fx::run("ffprobe -v error -show_entries format_tags -of default=nw=1 " + fx::shq(f));
    ASSERT_EQ(ff.status, 0) << ff.err;
    for (const Field &x : kFields)
        EXPECT_NE(ff.out.find(std::string("TAG:") + x.ffmpeg + "=" + x.text + "\n"),
                  std::string::npos)
            << x.id << " in:\n"
            << ff.out;
    // IKEY was set by its bare id and has no row in the table; ffprobe is expected to show it
    // under that id.
    EXPECT_NE(ff.out.find("TAG:IKEY=kw\n"), std::string::npos) << ff.out;

    const auto sf = fx::run("sndfile-info " + fx::shq(f));
    ASSERT_EQ(sf.status, 0) << sf.err;
    // The genre row is checked here too: its null sndfile entry matters only where
    // sndfile-metadata-set does the writing.
    for (const Field &x : kFields)
        EXPECT_NE(sf.out.find(std::string(x.id) + " : " + x.text + "\n"), std::string::npos)
            << x.id << " in:\n"
            << sf.out;

    // A replaced and a removed item are seen as such.
    ASSERT_EQ(morvante("tag " + f + " --title New --remove IART").status, 0);
    const auto again =
        fx::run("ffprobe -v error -show_entries format_tags -of default=nw=1 " + fx::shq(f));
    EXPECT_NE(again.out.find("TAG:title=New\n"), std::string::npos) << again.out;
    // Searched without a value, so an artist item left behind with whatever text fails the test.
    EXPECT_EQ(again.out.find("TAG:artist="), std::string::npos) << again.out;
}

TEST(TagPeers, TheirItemsReadBackWithTheSameTexts) {
    if (!fx::havePeers({"ffmpeg", "sndfile-metadata-set"})) return;
    fx::TempDir tmp;
    const std::string src = plainTone(tmp, "src.wav");

    const std::string byFfmpeg = tmp.file("ffmpeg.wav");
    std::string meta;
    for (const Field &x : kFields)
        meta += std::string(" -metadata ") + fx::shq(std::string(x.ffmpeg) + "=" + x.text);
    const auto ff =
        fx::run("ffmpeg -v error -y -i " + fx::shq(src) + meta + " -c copy " + fx::shq(byFfmpeg));
    ASSERT_EQ(ff.status, 0) << ff.err;
    const auto ours = morvante("tag " + byFfmpeg + " --export -");
    ASSERT_EQ(ours.status, 0) << ours.err;
    for (const Field &x : kFields)
        EXPECT_NE(ours.out.find(std::string(x.id) + "=" + x.text + "\n"), std::string::npos)
            << x.id << " in:\n"
            << ours.out;

    // sndfile-metadata-set changes its file in place, so it gets a fresh tone; on ffmpeg's output,
    // the items already there could hide ones it failed to write.
    const std::string bySndfile = plainTone(tmp, "sndfile.wav");
    std::string opts;
    for (const Field &x : kFields)
        if (x.sndfile) opts += std::string(" ") + x.sndfile + " " + fx::shq(x.text);
    const auto sf = fx::run("sndfile-metadata-set" + opts + " " + fx::shq(bySndfile));
    ASSERT_EQ(sf.status, 0) << sf.out << sf.err;
    const auto back = morvante("tag " + bySndfile + " --export -");
    ASSERT_EQ(back.status, 0) << back.err;
    for (const Field &x : kFields) {
        if (x.sndfile) {
            EXPECT_NE(back.out.find(std::string(x.id) + "=" + x.text + "\n"), std::string::npos)
                << x.id << " in:\n"
                << back.out;
        }
    }
}

} // namespace
