// The names encode and decode give a result without OUT, --preserve, and
// the tone command's refusals that name the wrong value.
#include "support/fixture.h"
#include "support/run.h"
#include "support/tool_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class CliNames : public ToolTest {
  protected:
    std::string pcm(const std::string &name, size_t frames = 3000) {
        return tmp.write(name, fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 22050, 16)),
                                         fx::chunk("data", fx::signal(frames, 1, 16, 5))}));
    }
    uint16_t tagOf(const std::string &path) {
        const fx::ParsedRiff r = fx::parseRiff(fx::readFile(path));
        const fx::ParsedChunk *f = r.find("fmt ");
        return f && f->data.size() >= 2 ? uint16_t(f->data[0] | f->data[1] << 8) : 0;
    }
};

TEST_F(CliNames, WithoutOutEachResultIsWrittenBesideItsSource) {
    // An ADPCM file of a name that says so, and one that does not.
    pcm("x.wav");
    ASSERT_EQ(morvante("encode " + q("x.wav") + " " + q("song.adpcm.wav")).status, 0);
    ASSERT_EQ(morvante("encode " + q("x.wav") + " " + q("plain.wav")).status, 0);
    pcm("a.wav");
    pcm("b.pcm.wav");
    pcm("Loud.WAV");
    pcm("noext");
    struct Case {
        std::string args;
        std::vector<std::pair<std::string, uint16_t>> made; // name, format tag
    };
    const Case cases[] = {
        {"encode " + q("a.wav"), {{"a.adpcm.wav", 2}}},
        {"encode " + q("b.pcm.wav"), {{"b.adpcm.wav", 2}}},
        {"encode " + q("Loud.WAV"), {{"Loud.adpcm.wav", 2}}},
        {"encode " + q("noext"), {{"noext.adpcm.wav", 2}}},
        {"decode " + q("song.adpcm.wav"), {{"song.pcm.wav", 1}}},
        {"decode " + q("plain.wav"), {{"plain.pcm.wav", 1}}},
        // Three names or more are all sources (two are IN OUT).
        {"encode " + q("a.wav") + " " + q("b.pcm.wav") + " " + q("noext"),
         {{"a.adpcm.wav", 2}, {"b.adpcm.wav", 2}, {"noext.adpcm.wav", 2}}},
    };
    for (const Case &c : cases) {
        for (const auto &[name, tag] : c.made)
            fs::remove(tmp.file(name));
        const auto r = morvante(c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
        for (const auto &[name, tag] : c.made)
            EXPECT_EQ(tagOf(tmp.file(name)), tag) << c.args << ": " << name;
    }
    // The names are said in the help.
    EXPECT_NE(morvante("help encode").out.find("a.adpcm.wav"), std::string::npos);
    EXPECT_NE(morvante("help decode").out.find("a.pcm.wav"), std::string::npos);
}

TEST_F(CliNames, ADerivedNameIsADestinationLikeAnyOther) {
    pcm("a.wav");
    pcm("a.pcm.wav");
    // Two sources that would make one file: refused before anything is written.
    auto r = morvante("encode " + q("a.wav") + " " + q("a.pcm.wav") + " " + q("a.wav"));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("would both be written to '" + tmp.file("a.adpcm.wav") + "'"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(tmp.file("a.adpcm.wav")));
    // Standard input has no name to derive one from.
    r = morvante("encode - < " + q("a.wav"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no name to derive"), std::string::npos) << r.err;
    // An existing one is kept without a terminal to ask, replaced with -y.
    const std::string kept = pcm("a.adpcm.wav", 10);
    const fx::Bytes before = fx::readFile(kept);
    r = morvante("encode " + q("a.wav"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists: not replaced"), std::string::npos) << r.err;
    EXPECT_EQ(fx::readFile(kept), before);
    EXPECT_EQ(morvante("-n encode " + q("a.wav")).status, 0);
    EXPECT_EQ(fx::readFile(kept), before);
    EXPECT_EQ(morvante("-y encode " + q("a.wav")).status, 0);
    EXPECT_EQ(tagOf(kept), 2);

    // Among several sources, the results of an earlier run (what `encode
    // *.wav` picks up again) are skipped; named alone, such a file is a source.
    pcm("b.wav");
    fs::remove(tmp.file("a.pcm.adpcm.wav"));
    r = morvante("-y encode " + q("b.wav") + " " + q("a.adpcm.wav") + " " + q("a.pcm.wav"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("'" + tmp.file("a.adpcm.wav") +
                         "' skipped: its name is that of encode's "
                         "results"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("2 converted, 0 failed, 1 skipped"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp.file("a.adpcm.adpcm.wav")));
    EXPECT_EQ(tagOf(tmp.file("b.adpcm.wav")), 2);

    // Two names stay IN OUT; a second that is itself a source says so.
    r = morvante("encode " + q("b.wav") + " " + q("a.pcm.wav"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("'" + tmp.file("a.pcm.wav") + "' is the destination: two names are IN OUT"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(tagOf(tmp.file("a.pcm.wav")), 1);
}

TEST_F(CliNames, PreserveGivesTheResultItsSourcesModeAndTime) {
    const std::string src = pcm("a.wav");
    ASSERT_EQ(morvante("encode " + q("a.wav") + " " + q("a.adpcm.wav")).status, 0);
    const struct timespec old[2] = {{978307200, 0}, {978307200, 500000000}}; // 2001
    for (const std::string &f : {src, tmp.file("a.adpcm.wav")}) {
        ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
    }
    struct Case {
        std::string args, out;
        bool preserved;
    };
    const Case cases[] = {
        {"encode -p " + q("a.wav") + " " + q("e1.wav"), "e1.wav", true},
        {"encode --preserve " + q("a.wav") + " -o " + q("dir"), "dir/a.wav", true},
        {"decode -p " + q("a.adpcm.wav"), "a.pcm.wav", true},
        // A destination replaced takes the source's mode too.
        {"-y encode -p " + q("a.wav") + " " + q("old.wav"), "old.wav", true},
        {"encode " + q("a.wav") + " " + q("e2.wav"), "e2.wav", false},
    };
    const std::string oldFile = pcm("old.wav");
    ASSERT_EQ(::chmod(oldFile.c_str(), 0600), 0);
    for (const Case &c : cases) {
        const auto r = morvante(c.args);
        ASSERT_EQ(r.status, 0) << c.args << "\n" << r.err;
        struct stat st {};
        ASSERT_EQ(::stat(tmp.file(c.out).c_str(), &st), 0) << c.args;
        if (c.preserved) {
            EXPECT_EQ(st.st_mode & 07777, 0640u) << c.args;
            EXPECT_EQ(st.st_mtim.tv_sec, old[1].tv_sec) << c.args;
            EXPECT_EQ(st.st_mtim.tv_nsec, old[1].tv_nsec) << c.args;
        } else {
            EXPECT_NE(st.st_mtim.tv_sec, old[1].tv_sec) << c.args;
        }
    }
}

TEST_F(CliNames, ToneNamesTheValueItRefuses) {
    struct Case {
        const char *args, *says;
    };
    const Case cases[] = {
        {"--freq 11025", "--freq 11025: give more than 0 Hz and less than half the rate (11025 Hz "
                         "at --rate 22050)"},
        {"--freq 30000 --rate 44100", "--freq 30000: give more than 0 Hz and less than half the "
                                      "rate (22050 Hz at --rate 44100)"},
        {"--freq 0", "--freq 0:"},
        {"--rate 500", "--rate 500: give 1000 to 192000 samples per second"},
        {"--seconds 0", "--seconds 0: give more than 0 and at most 3600"},
        {"--seconds 4000", "--seconds 4000:"},
    };
    for (const Case &c : cases) {
        const auto r = morvante("tone " + q("t.wav") + " " + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        // One line, which names the value given.
        EXPECT_EQ(r.err.rfind("morvante: " + std::string(c.says), 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_FALSE(fs::exists(tmp.file("t.wav"))) << c.args;
    }
    // Just below half the rate is a tone.
    EXPECT_EQ(morvante("tone " + q("t.wav") + " --freq 11024 --seconds 0.1").status, 0);
}

} // namespace
