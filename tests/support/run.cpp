#include "support/run.h"

#include "support/fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace fx {

std::string shq(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

RunResult run(const std::string &cmd) {
    TempDir dir;
    const std::string out = dir.file("out"), err = dir.file("err");
    const std::string line = "(" + cmd + ") </dev/null >" + shq(out) + " 2>" + shq(err);
    const int raw = std::system(line.c_str());
    RunResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    const Bytes o = readFile(out), e = readFile(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

bool havePeers(std::initializer_list<const char *> tools) {
    bool all = true;
    for (const char *tool : tools) {
        if (haveProgram(tool)) continue;
        ADD_FAILURE() << tool << " is needed as a test peer: run scripts/setup-deps.sh "
                      << "(or apt-get install sox ffmpeg sndfile-programs)";
        all = false;
    }
    return all;
}

bool haveProgram(const std::string &name) {
    return std::system(("command -v " + shq(name) + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace fx
