/*
 * Builds shell command lines and runs them through std::system, which blocks until the command has
 * ended. Output is captured in files of a temporary folder and read back afterwards, so a command
 * may print a lot without filling a pipe. The peer encoders go through the same path, with each
 * file name quoted by shq.
 */
#include "support/run.h"

#include "support/fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace fx {

std::string shq(const std::string &s) {
    std::string q = "'";
    // The shell knows no escape inside single quotes, so a quote closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'. An empty string gives '', which still
    // counts as a word.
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
    // The parentheses make the redirections cover the whole of cmd; without them, "a; b" would
    // have only b's output captured.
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

std::vector<PeerFile> peerAdpcmFiles(const TempDir &dir, double seconds,
                                     std::initializer_list<const char *> makers) {
    std::vector<PeerFile> made;
    const std::string pcm = dir.file("peer-source.wav");
    const auto tone = run("sox -n -r 22050 -c 2 -b 16 " + shq(pcm) + " synth " +
                          std::to_string(seconds) + " sine 300-3000 sine 440 gain -3");
    if (tone.status != 0) {
        ADD_FAILURE() << "sox made no source: " << tone.err;
        return made;
    }
    // The prefix ends before the output name, so that further encoder options can be put in front
    // of it.
    const std::string ffmpeg = "ffmpeg -v error -nostdin -y -i " + shq(pcm) + " -c:a adpcm_ms ";
    for (const std::string maker : makers) {
        const std::string out = dir.file(maker + ".wav");
        const std::string cmd =
            maker == "sox"           ? "sox " + shq(pcm) + " -e ms-adpcm " + shq(out)
            : maker == "sox-mono"    ? "sox " + shq(pcm) + " -c 1 -e ms-adpcm " + shq(out)
            : maker == "ffmpeg"      ? ffmpeg + shq(out)
            : maker == "ffmpeg-2048" ? ffmpeg + "-block_size 2048 " + shq(out)
            : maker == "libsndfile"  ? "sndfile-convert -ms-adpcm " + shq(pcm) + " " + shq(out)
                                     : std::string();
        if (cmd.empty()) {
            ADD_FAILURE() << "no peer encoder named " << maker;
            continue;
        }
        const auto r = run(cmd);
        if (r.status != 0) {
            ADD_FAILURE() << maker << ": " << r.err;
            continue;
        }
        // The maker's name goes with the path because, after a failure, positions here no longer
        // match those in makers.
        made.push_back({maker, out});
    }
    return made;
}

bool haveProgram(const std::string &name) {
    return std::system(("command -v " + shq(name) + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace fx
