// The sound system is loaded only to play: the shared library has no link
// to ALSA's, and on a machine without it everything but playback on the
// sound output works, and playback says why it cannot.
#include "support/fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <unistd.h>

namespace {

const std::string kCli = MORVANTE_CLI_PATH;
const std::string kLib = MORVANTE_SHARED_LIB_PATH;

TEST(SoundLoading, TheSharedLibraryHasNoLinkToTheSoundSystem) {
    if (!fx::haveProgram("readelf")) GTEST_SKIP() << "readelf (binutils) is not installed";
    const fx::RunResult r = fx::run("readelf -d " + fx::shq(kLib));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libasound"), std::string::npos) << r.out;
}

// The file ALSA's library is loaded from here, links followed.
std::string alsaLibraryFile() {
    void *h = ::dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
    if (!h) h = ::dlopen("libasound.so.2", RTLD_LAZY);
    if (!h) return "";
    link_map *map = nullptr;
    std::string path;
    if (::dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) {
        char real[PATH_MAX];
        if (::realpath(map->l_name, real)) path = real;
    }
    return path;
}

TEST(SoundLoading, WithoutTheSoundSystemOnlyPlaybackOnTheSoundOutputFails) {
    if (::geteuid() != 0 || !fx::haveProgram("unshare"))
        GTEST_SKIP() << "hiding a system library takes root and unshare";
    const std::string alsa = alsaLibraryFile();
    if (alsa.empty()) GTEST_SKIP() << "ALSA's library is not installed here in the first place";
    fx::TempDir tmp;
    const std::string dir = tmp.path().string();
    // A mount namespace of its own, where the library file reads as empty.
    const std::string hide = "unshare -m sh -c " + fx::shq("mount --bind /dev/null " +
                                                           fx::shq(alsa) + " && \"$0\" \"$@\"");
    const std::string cli = hide + " " + fx::shq(kCli);
    const std::string a = fx::shq(dir + "/a.wav"), b = fx::shq(dir + "/b.wav");
    struct Step {
        const char *what;
        std::string args;
        int status;
        const char *says; // part of stderr
    };
    const Step steps[] = {
        {"tone", "tone " + a + " --seconds 1", 0, ""},
        {"encode", "-y encode " + a + " " + b, 0, ""},
        {"decode", "-y decode " + b + " " + fx::shq(dir + "/c.wav"), 0, ""},
        {"info", "info " + b, 0, ""},
        {"play on the null device", "play --device null " + b, 0, ""},
        {"play on the sound output", "play " + b, 1, "the sound system could not be loaded"},
        {"list the devices", "play --list-devices", 1, "the sound system could not be loaded"},
    };
    const fx::RunResult probe = fx::run(hide + " true");
    if (probe.status != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        const fx::RunResult r = fx::run(cli + " " + s.args);
        EXPECT_EQ(r.status, s.status) << r.err;
        if (*s.says) {
            EXPECT_NE(r.err.find(s.says), std::string::npos) << r.err;
        }
    }
}

} // namespace
