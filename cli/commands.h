// The commands of the morvante tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cli {

// How the tool answers the library's questions.
enum class Answer { Ask, Yes, No };

// Installs the console's message box handler and, with trace, sends the
// library's debug trace to stderr.
void installConsole(Answer answer, bool trace);

// Notices (OK boxes) wait for Enter on a terminal, the library's messages
// running meanwhile.
void consoleWaitOnNotices(bool fWait);

// Prints "morvante: <message>" on stderr.
void error(const std::string &message);

// "'<path>' <what the library's error number means>".
std::string failure(const std::string &path, int32_t result);

// A message for a failed wave file open (result: the library's error
// number), naming the file and, where the system knows it, the cause.
std::string openFailure(const std::string &path, int32_t result);

// PCM to ADPCM, and ADPCM to PCM of 8 or 16 bits.
int runEncode(const std::string &in, const std::string &out);
int runDecode(const std::string &in, const std::string &out, int bits);

int runInfo(const std::string &path, const std::optional<std::string> &field);

struct ToneOptions {
    std::string path;
    double seconds = 2.0;
    uint32_t rate = 22050;
    uint16_t bits = 16;
    uint16_t channels = 1;
    double frequency = 440.0;
    std::string title, artist, comment;
};
int runTone(const ToneOptions &o);

struct PlayOptions {
    std::string path;
    std::string device = "sound"; // "sound" or "null"
    bool quiet = false;           // no progress line
    bool trace = false;           // the sound output's own errors go to stderr too
    bool steps = false;           // through PLAYFROMDISK and its six step boxes
};
int runPlay(const PlayOptions &o);

} // namespace cli
