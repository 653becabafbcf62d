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

// The format tag of a wave file, opened without a question to the user;
// 0 when it cannot be opened.
uint16_t quietFormatTag(const std::string &path);

// PCM to ADPCM, and ADPCM to PCM of 8 or 16 bits.
struct EncodeFlags {
    uint32_t framesPerBlock = 0; // 0: the format's block for the rate
    bool shortLastBlock = false; // the last block as short as its frames
    bool dropChunks = false;     // carry only "plst" and the INFO list
    int32_t quality = 0;         // MORVANTE_QUALITY_*
};
struct DecodeFlags {
    int bits = 16;
    bool keepPadding = false; // every decoded frame, past the "fact" count too
    bool dropChunks = false;
};
int runEncode(const std::string &in, const std::string &out, const EncodeFlags &f);
int runDecode(const std::string &in, const std::string &out, const DecodeFlags &f);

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
