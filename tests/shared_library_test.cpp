// The shared library as a host loads it: the exports of the public header by
// name and version, nothing else, and a library that unloads when closed.
#include "morvante.h"
#include "support/fixture.h"
#include "support/run.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::string kLib = MORVANTE_SHARED_LIB_PATH;
const std::string kHeader = MORVANTE_PUBLIC_HEADER_PATH;
const std::string kNode = "MORVANTE_" + std::to_string(MORVANTE_VERSION_MAJOR);

// The functions the header declares: every line that starts with
// MORVANTE_API names one, the word before its first parenthesis.
std::set<std::string> headerExports() {
    std::ifstream in(kHeader);
    EXPECT_TRUE(in) << kHeader;
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("MORVANTE_API ", 0) != 0) continue;
        size_t end = line.find('(');
        EXPECT_NE(end, std::string::npos) << line;
        if (end == std::string::npos) continue;
        while (end > 0 && line[end - 1] == ' ')
            --end;
        size_t begin = end;
        while (begin > 0 && (std::isalnum(static_cast<unsigned char>(line[begin - 1])) ||
                             line[begin - 1] == '_'))
            --begin;
        names.insert(line.substr(begin, end - begin));
    }
    return names;
}

struct DynamicSymbol {
    char kind;
    std::string name, version; // version empty when the symbol has none
};

std::vector<DynamicSymbol> definedDynamicSymbols() {
    const auto r = fx::run("nm -D --defined-only --with-symbol-versions " + fx::shq(kLib));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<DynamicSymbol> all;
    std::istringstream lines(r.out);
    std::string address, kind, name;
    while (lines >> address >> kind >> name) {
        DynamicSymbol s{kind[0], name, ""};
        const size_t at = name.find('@');
        if (at != std::string::npos) {
            s.name = name.substr(0, at);
            s.version = name.substr(name.find_first_not_of('@', at));
        }
        all.push_back(s);
    }
    return all;
}

TEST(SharedLibrary, ExportsExactlyTheHeadersFunctionsUnderItsVersionNode) {
    const std::set<std::string> declared = headerExports();
    ASSERT_GE(declared.size(), 10u) << "the header's exports were not found in " << kHeader;
    EXPECT_TRUE(declared.count("CONVERT2ADPCM") && declared.count("MorvanteGetVersion"));

    std::set<std::string> exported;
    for (const DynamicSymbol &s : definedDynamicSymbols()) {
        EXPECT_NE(s.kind, 'u') << s.name << " is GNU_UNIQUE: dlclose could not unload the library";
        if (s.kind == 'A' && s.name == kNode) continue; // the version node itself
        EXPECT_EQ(s.kind, 'T') << s.name;
        EXPECT_EQ(s.version, kNode) << s.name;
        exported.insert(s.name);
    }
    EXPECT_EQ(exported, declared);
}

// Whether the library's file is mapped into this process.
bool mapped(const std::string &file) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(file) != std::string::npos) return true;
    return false;
}

TEST(SharedLibrary, HostLoadsItReadsAFieldAndUnloadsIt) {
    fx::TempDir tmp;
    const std::string path = tmp.write(
        "h.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)),
                           fx::infoList({{"INAM", "loaded"}}), fx::chunk("data", fx::zeros(8))}));
    const std::string file = std::filesystem::canonical(kLib).string();
    ASSERT_FALSE(mapped(file)) << "this test needs a process that has not loaded the library";
    for (int round = 0; round < 2; ++round) {
        void *h = dlopen(kLib.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        auto wep = reinterpret_cast<int16_t (*)(int16_t)>(dlsym(h, "WEP"));
        auto get =
            reinterpret_cast<int32_t (*)(const char *, char *, uint16_t)>(dlsym(h, "GETINFOTEXT"));
        auto version = reinterpret_cast<const char *(*)(void)>(dlsym(h, "MorvanteGetVersion"));
        ASSERT_NE(wep, nullptr);
        ASSERT_NE(get, nullptr);
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(dlsym(h, "wioFileOpen"), nullptr);
        EXPECT_EQ(dlsym(h, "mmioOpen"), nullptr);
        char buf[64] = "";
        EXPECT_EQ(get(path.c_str(), buf, MORVANTE_INFO_INAM), 0);
        EXPECT_STREQ(buf, "loaded");
        EXPECT_STREQ(version(), MorvanteGetVersion());
        EXPECT_EQ(wep(0), 1);
        EXPECT_TRUE(mapped(file));
        ASSERT_EQ(dlclose(h), 0) << dlerror();
        EXPECT_FALSE(mapped(file)) << "round " << round << ": still mapped after dlclose";
    }
}

// The tool is a host like any other: it needs the shared library, takes
// from it only what the header declares, and holds none of its insides.
TEST(SharedLibrary, TheToolLinksOnlyThePublicInterface) {
    const std::string cli = MORVANTE_CLI_PATH;
    const auto needed = fx::run("readelf -d " + fx::shq(cli));
    ASSERT_EQ(needed.status, 0) << needed.err;
    // Before 1.0 each minor version has a SONAME of its own.
    const std::string soversion =
        std::to_string(MORVANTE_VERSION_MAJOR) +
        (MORVANTE_VERSION_MAJOR == 0 ? "." + std::to_string(MORVANTE_VERSION_MINOR) : "");
    EXPECT_NE(
        needed.out.find("(NEEDED)             Shared library: [libmorvante.so." + soversion + "]"),
        std::string::npos)
        << needed.out;

    const std::set<std::string> declared = headerExports();
    const auto undef = fx::run("nm -D --undefined-only --with-symbol-versions " + fx::shq(cli));
    ASSERT_EQ(undef.status, 0) << undef.err;
    std::istringstream lines(undef.out);
    std::string kind, name;
    size_t fromLibrary = 0;
    while (lines >> kind >> name) {
        const size_t at = name.find('@');
        if (at == std::string::npos || name.find(kNode, at) == std::string::npos) continue;
        ++fromLibrary;
        EXPECT_TRUE(declared.count(name.substr(0, at))) << name;
    }
    EXPECT_GT(fromLibrary, 10u) << undef.out;

    // The library's own functions are not built into the tool.
    const auto defined = fx::run("nm --defined-only " + fx::shq(cli));
    ASSERT_EQ(defined.status, 0) << defined.err;
    for (const char *inside : {"wioFileOpen", "mmioOpen", "riffReadINFO", "adpcmEncode4Bit"})
        EXPECT_EQ(defined.out.find(inside), std::string::npos) << inside;
}

#define MV_TEXT(x) #x
#define MV_VERSION_TEXT(a, b, c) MV_TEXT(a) "." MV_TEXT(b) "." MV_TEXT(c)

TEST(SharedLibrary, VersionTextIsTheHeadersNumbers) {
    EXPECT_STREQ(
        MorvanteGetVersion(),
        MV_VERSION_TEXT(MORVANTE_VERSION_MAJOR, MORVANTE_VERSION_MINOR, MORVANTE_VERSION_PATCH));
}

} // namespace

namespace {

// The test devices are built into the tests alone; the library keeps only
// the hook that installs a backend from outside.
TEST(SharedLibrary, ShipsNoTestDevice) {
    const auto r = fx::run("nm -C " + fx::shq(kLib));
    ASSERT_EQ(r.status, 0) << r.err;
    if (r.out.find("waveOutInstallBackend") == std::string::npos)
        GTEST_SKIP() << "the library's symbol table was stripped";
    for (const char *name : {"waveOutTestReset", "waveOutTestCapture", "TestBackend"})
        EXPECT_EQ(r.out.find(name), std::string::npos) << name;
}

} // namespace
