// The shared library as a host loads it: the exports by name, nothing else.
#include "morvante.h"
#include "support/fixture.h"
#include "support/run.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace {

const std::string kLib = MORVANTE_SHARED_LIB_PATH;

TEST(SharedLibrary, ExportsExactlyThePublicEntries) {
    const auto r = fx::run("nm -D --defined-only " + fx::shq(kLib));
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line, exported;
    while (std::getline(lines, line)) {
        const auto sp = line.rfind(' ');
        const char kind = line.size() > 17 ? line[17] : '?';
        if (kind == 'T' || kind == 'D' || kind == 'B' || kind == 'R')
            exported += line.substr(sp + 1) + " ";
    }
    EXPECT_EQ(exported, "CONVERT2ADPCM CONVERT2PCM GETINFOTEXT GETINFOTEXTN MorvanteDispatchMessages "
                        "MorvanteGetErrorReason MorvanteGetErrorText MorvanteGetLastError MorvanteGetShortSource "
                        "MorvantePostQuitMessage "
                        "MorvanteSetDebugSink MorvanteSetMessageBoxHook MorvanteSetOutputDevice "
                        "MorvanteSetProgressHook PLAYFROMDISK WEP ___EXPORTEDSTUB ");
}

TEST(SharedLibrary, HostLoadsItAndReadsAField) {
    fx::TempDir tmp;
    const std::string path = tmp.write(
        "h.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)),
                           fx::infoList({{"INAM", "loaded"}}), fx::chunk("data", fx::zeros(8))}));
    void *h = dlopen(kLib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto wep = reinterpret_cast<int16_t (*)(int16_t)>(dlsym(h, "WEP"));
    auto get =
        reinterpret_cast<int32_t (*)(const char *, char *, uint16_t)>(dlsym(h, "GETINFOTEXT"));
    ASSERT_NE(wep, nullptr);
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(dlsym(h, "wioFileOpen"), nullptr);
    EXPECT_EQ(dlsym(h, "mmioOpen"), nullptr);
    char buf[64] = "";
    EXPECT_EQ(get(path.c_str(), buf, 14), 0);
    EXPECT_STREQ(buf, "loaded");
    EXPECT_EQ(wep(0), 1);
    dlclose(h);
}

} // namespace
