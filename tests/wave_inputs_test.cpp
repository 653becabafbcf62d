// Every layout of a WAVE source that the other tools read, and every file
// they refuse, one row each: what the handle calls, `morvante info --json`,
// `morvante encode` and the CONVERT2ADPCM export make of it, against what
// sox and libsndfile read from the same bytes. A repaired file encodes to
// the very data a plain file of the same samples encodes to, in a file
// whose sizes are true.
#include "morvante.h"
#include "support/fixture.h"
#include "support/tool_test.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

using fx::Bytes;

namespace {

constexpr uint32_t kFrames = 1000;

// Big-endian fields, for RIFX.
Bytes be16(uint16_t v) {
    return {uint8_t(v >> 8), uint8_t(v)};
}
Bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
Bytes le64(uint64_t v) {
    return fx::cat({fx::le32(uint32_t(v)), fx::le32(uint32_t(v >> 32))});
}

// Reverses each sample of w bytes.
Bytes swapped(Bytes b, size_t w) {
    for (size_t i = 0; i + w <= b.size(); i += w)
        std::reverse(b.begin() + long(i), b.begin() + long(i + w));
    return b;
}

const Bytes kMono = fx::signal(kFrames, 1, 16);
const Bytes kStereo = fx::signal(kFrames, 2, 16, 7);
// 24-bit samples: the 16-bit signal's, a low byte below each.
const Bytes kMono24 = [] {
    const Bytes s = fx::signal(kFrames, 1, 16, 3);
    Bytes b;
    for (size_t i = 0; i + 2 <= s.size(); i += 2)
        b.insert(b.end(), {uint8_t(i * 37), s[i], s[i + 1]});
    return b;
}();
const Bytes kFmt = fx::fmtPcm(1, 11025, 16);
const Bytes kPlain = fx::wave({fx::chunk("fmt ", kFmt), fx::chunk("data", kMono)});
const Bytes kPlainStereo =
    fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 11025, 16)), fx::chunk("data", kStereo)});
const Bytes kPlain24 =
    fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 24)), fx::chunk("data", kMono24)});
const Bytes kInam = fx::infoList({{"INAM", "Outside"}});

// The chunks of a form.
Bytes body(std::initializer_list<Bytes> chunks) {
    return fx::cat(chunks);
}

// A big-endian chunk: its size in that order, its contents as given.
Bytes beChunk(const char *id, const Bytes &data) {
    Bytes c = fx::cat({fx::str(id), be32(uint32_t(data.size())), data});
    if (data.size() & 1) c.push_back(0);
    return c;
}
const Bytes kIxml = fx::str("<BWFXML><NOTE>kept</NOTE></BWFXML>");
const Bytes kRifxChunks =
    fx::cat({beChunk("iXML", kIxml), beChunk("cue ", fx::cat({be32(1), Bytes(24, 0)}))});

Bytes rifx(uint16_t channels, const Bytes &samples, const Bytes &before = {}) {
    const uint16_t align = uint16_t(channels * 2);
    const Bytes fmt = fx::cat({fx::str("fmt "), be32(16), be16(1), be16(channels), be32(11025),
                               be32(11025u * align), be16(align), be16(16)});
    const Bytes data =
        fx::cat({fx::str("data"), be32(uint32_t(samples.size())), swapped(samples, 2)});
    return fx::cat({fx::str("RIFX"), be32(uint32_t(4 + fmt.size() + before.size() + data.size())),
                    fx::str("WAVE"), fmt, before, data});
}

Bytes rf64(const char *magic, uint64_t dataSize = kMono.size()) {
    const Bytes ds64 = fx::chunk("ds64", fx::cat({le64(4 + 36 + 24 + 8 + dataSize), le64(dataSize),
                                                  le64(kFrames), fx::le32(0)}));
    return fx::cat({fx::str(magic), fx::le32(0xFFFFFFFF), fx::str("WAVE"), ds64,
                    fx::chunk("fmt ", kFmt), fx::str("data"), fx::le32(0xFFFFFFFF), kMono});
}

// Wave64: GUID ids, 64-bit sizes that count the 24-byte header, chunks on
// 8-byte boundaries.
Bytes w64guid(const char *id, bool riffTail) {
    static const uint8_t kWave[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1,
                                      0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
    static const uint8_t kRiff[12] = {0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6,
                                      0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
    const uint8_t *t = riffTail ? kRiff : kWave;
    return fx::cat({fx::str(id), Bytes(t, t + 12)});
}
Bytes w64chunk(const char *id, const Bytes &data) {
    Bytes c = fx::cat({w64guid(id, false), le64(24 + data.size()), data});
    c.resize((c.size() + 7) / 8 * 8, 0);
    return c;
}
Bytes wave64(bool hugeData = false) {
    Bytes data = w64chunk("data", kMono);
    // A size no file holds, for a reader whose offset plus size would wrap.
    if (hugeData) std::fill(data.begin() + 16, data.begin() + 24, 0xFF);
    const Bytes chunks = fx::cat({w64chunk("fmt ", kFmt), data});
    return fx::cat(
        {w64guid("riff", true), le64(40 + chunks.size()), w64guid("wave", false), chunks});
}

Bytes extensible(const Bytes &guidTail) {
    return fx::fmtRaw(0xFFFE, 1, 11025, 22050, 2, 16, 22,
                      fx::cat({fx::le16(16), fx::le32(4), fx::le16(1), guidTail}));
}
const Bytes kAmbisonicTail = {0x00, 0x00, 0x21, 0x07, 0xD3, 0x11, 0x86,
                              0x44, 0xC8, 0xC1, 0xCA, 0x00, 0x00, 0x00};

// An extensible "fmt " of the sub-format tag, with its channel mask.
Bytes fmtExtensible(uint16_t tag, uint16_t channels, uint16_t bits, uint16_t align, uint32_t mask) {
    return fx::fmtRaw(0xFFFE, channels, 8000, 8000u * align, align, bits, 22,
                      fx::cat({fx::le16(bits), fx::le32(mask), fx::le16(tag),
                               Bytes{0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                                     0x00, 0x38, 0x9B, 0x71}}));
}

// G.711: every one of the 256 codes in each channel.
Bytes g711(uint16_t tag, uint16_t channels, bool fExtensible = false, bool fFact = true) {
    Bytes codes;
    for (uint32_t i = 0; i < kFrames * channels; ++i)
        codes.push_back(uint8_t(i * 37 + i / channels * 11));
    const Bytes fmt = fExtensible
                          ? fmtExtensible(tag, channels, 8, channels, 0)
                          : fx::fmtRaw(tag, channels, 8000, 8000u * channels, channels, 8, 0);
    if (!fFact) return fx::wave({fx::chunk("fmt ", fmt), fx::chunk("data", codes)});
    return fx::wave(
        {fx::chunk("fmt ", fmt), fx::chunk("fact", fx::le32(kFrames)), fx::chunk("data", codes)});
}

// Codes of a pseudo-random walk: mostly small steps (IMA's magnitude bits,
// ADPCM's signed nibble within -3..3), one in five of any size.
Bytes codes(size_t n, uint32_t seed, bool fSigned) {
    Bytes b(n);
    uint32_t x = seed;
    auto code = [&](unsigned r, unsigned big) {
        if (big % 5 == 0) return uint8_t(r & 0xF);
        return fSigned ? uint8_t((int(r % 7) - 3) & 0xF) : uint8_t(r & 0xB);
    };
    for (uint8_t &c : b) {
        x = x * 1664525u + 1013904223u;
        c = uint8_t(code(x >> 16, x >> 24) | code(x >> 20, x >> 27) << 4);
    }
    return b;
}

// IMA ADPCM: two blocks of 256 bytes a channel (505 frames each), the
// second one's last frames cut by "fact".
constexpr uint32_t kImaFrames = 1000;
Bytes ima(uint16_t channels) {
    const uint16_t align = uint16_t(256 * channels);
    Bytes data;
    for (uint32_t b = 0; b < 2; ++b) {
        for (uint16_t c = 0; c < channels; ++c)
            data = fx::cat({data, fx::le16(uint16_t(int16_t(1200 * c - 700 + 300 * b))),
                            Bytes{uint8_t(c ? 30 : 8 + 20 * b), 0}});
        data = fx::cat({data, codes(align - 4u * channels, 7 + b, false)});
    }
    return fx::wave({fx::chunk("fmt ", fx::fmtRaw(0x11, channels, 8000, 4055u * channels, align, 4,
                                                  2, fx::le16(505))),
                     fx::chunk("fact", fx::le32(kImaFrames)), fx::chunk("data", data)});
}

// Block ADPCM (our own format): two mono blocks of 256 bytes (500 frames
// each), cut at 900 by "fact".
constexpr uint32_t kAdpcmFrames = 900;
const Bytes kAdpcm = [] {
    Bytes data;
    for (uint32_t b = 0; b < 2; ++b)
        data =
            fx::cat({data, Bytes{uint8_t(b * 3)}, fx::le16(uint16_t(40 + 200 * b)),
                     fx::le16(uint16_t(-300)), fx::le16(uint16_t(150)), codes(249, 11 + b, true)});
    return fx::wave({fx::chunk("fmt ", fx::fmtAdpcm(1, 11025, 256, 500)),
                     fx::chunk("fact", fx::le32(kAdpcmFrames)), fx::chunk("data", data)});
}();

// Six channels (5.1 in the usual order), and what --channels makes of them
// by the downmix weights: L = FL + g FC + g BL, R = FR + g FC + g BR (g is
// -3 dB, the LFE dropped); mono (L + R) / 2. Four channels of an extensible
// header whose mask says FL FR FC LFE instead of the usual quadraphonic
// layout.
const Bytes kSix = fx::signal(kFrames, 6, 16, 5);
const Bytes kFour = fx::signal(kFrames, 4, 16, 9);
const Bytes kSixFile =
    fx::wave({fx::chunk("fmt ", fx::fmtPcm(6, 11025, 16)), fx::chunk("data", kSix)});
const Bytes kFourFile =
    fx::wave({fx::chunk("fmt ", fmtExtensible(1, 4, 16, 8, 0x1 | 0x2 | 0x4 | 0x8)),
              fx::chunk("data", kFour)});

// The frames of n channels mixed by weights[out][in], each output sample
// rounded and clipped as a float sample is reduced.
Bytes mixed(const Bytes &in, size_t n, const std::vector<std::vector<double>> &weights) {
    Bytes out;
    for (size_t f = 0; f * n * 2 < in.size(); ++f) {
        for (const auto &w : weights) {
            double x = 0;
            for (size_t i = 0; i < n; ++i) {
                const size_t at = 2 * (f * n + i);
                x += w[i] * double(int16_t(uint16_t(in[at] | in[at + 1] << 8))) / 32768.0;
            }
            const double y = std::floor(x * 32768.0 + 0.5);
            const int v = y >= 32767 ? 32767 : y <= -32768 ? -32768 : int(y);
            out = fx::cat({out, fx::le16(uint16_t(v))});
        }
    }
    return out;
}
constexpr double g = 0.70710678118654752440;
Bytes plainOf(uint16_t channels, uint32_t rate, const Bytes &samples) {
    return fx::wave(
        {fx::chunk("fmt ", fx::fmtPcm(channels, rate, 16)), fx::chunk("data", samples)});
}
const Bytes kSixToStereo =
    plainOf(2, 11025, mixed(kSix, 6, {{1, 0, g, 0, g, 0}, {0, 1, g, 0, 0, g}}));
const Bytes kSixToMono = plainOf(1, 11025, mixed(kSix, 6, {{0.5, 0.5, g, 0, g / 2, g / 2}}));
const Bytes kFourToMono = plainOf(1, 8000, mixed(kFour, 4, {{0.5, 0.5, g, 0}}));
const Bytes kStereoToMono = plainOf(1, 11025, mixed(kStereo, 2, {{0.5, 0.5}}));
const Bytes kMonoToStereo = plainOf(2, 11025, mixed(kMono, 1, {{1}, {1}}));

// What a peer reads: the frames it decodes, or that it refuses the file.
constexpr int64_t kRefuses = -1;

struct Row {
    const char *name;
    Bytes file;
    const char *ext;               // the name's ending, by which sox tells Wave64 apart
    const char *says;              // what the repair list or the refusal says; "" for a plain file
    bool reads;                    // the handle calls and the tool read it
    uint32_t dataBytes;            // what is read as the data
    uint32_t frames;               // and its frames
    uint16_t bits, align;          // the format as read
    const Bytes *same;             // a plain file of the same samples: encoding gives the same data
    int64_t sox, sndfile, ffprobe; // what each peer reads
    bool exportReads;              // CONVERT2ADPCM converts it (as it always did)
    // Coded samples: the reader's samples (and those encode takes) are what
    // sox and libsndfile decode, up to the frames read; the data's frames
    // come from the blocks, not from its size.
    bool decoded = false;
    const char *format = nullptr; // the format's name in info, when the row is about it
    const char *args = "";        // given to encode, and to the encode of the plain file
    bool encodes = true;          // encode takes it (with args); else says is its refusal
};

const Row kRows[] = {
    {"Plain", kPlain, ".wav", "", true, 2000, kFrames, 16, 2, &kPlain, kFrames, kFrames, kFrames,
     true},
    {"RiffSizeZero", fx::riff("WAVE", body({fx::chunk("fmt ", kFmt), fx::chunk("data", kMono)}), 0),
     ".wav", "RIFF size 0 (a streamed header)", true, 2000, kFrames, 16, 2, &kPlain, kFrames,
     kFrames, kFrames, false},
    {"RiffSizeMax",
     fx::riff("WAVE", body({fx::chunk("fmt ", kFmt), fx::chunk("data", kMono)}), 0xFFFFFFFF),
     ".wav", "RIFF size 0xFFFFFFFF", true, 2000, kFrames, 16, 2, &kPlain, kFrames, kFrames, kFrames,
     true},
    {"RiffSizeSmallerThanItsChunks",
     fx::riff("WAVE", body({fx::chunk("fmt ", kFmt), fx::chunk("data", kMono)}), 4 + 24 + 8 + 100),
     ".wav", "is smaller than the chunks it holds", true, 2000, kFrames, 16, 2, &kPlain, kFrames,
     kFrames, kFrames, false},
    {"StreamedHeader",
     fx::riff("WAVE",
              body({fx::chunk("fmt ", kFmt), fx::chunk("data", kMono, {.size = 0xFFFFFFFF})}),
              0xFFFFFFFF),
     ".wav", "'data' size 0xFFFFFFFF (a streamed header)", true, 2000, kFrames, 16, 2, &kPlain,
     kFrames, kFrames, kFrames, false},
    // sox and libsndfile take the 0 at its word; ffmpeg reads the data to the
    // end, as the tool does.
    {"DataSizeZero", fx::wave({fx::chunk("fmt ", kFmt), fx::chunk("data", kMono, {.size = 0})}),
     ".wav", "'data' size 0 (a streamed header)", true, 2000, kFrames, 16, 2, &kPlain, 0, 0,
     kFrames, false},
    // A valid chunk header right after it: the 0 is true (as sox and
    // libsndfile read it; ffmpeg reads the INFO list as 14 frames).
    {"DataSizeZeroThenAChunk", fx::wave({fx::chunk("fmt ", kFmt), fx::chunk("data", {}), kInam}),
     ".wav", "", true, 0, 0, 16, 2, nullptr, 0, 0, 14, true},
    // An odd byte after the data is its pad byte (ffprobe counts a frame for it).
    {"DataSizeMaxAndAPadByte",
     fx::cat({fx::str("RIFF"), fx::le32(0xFFFFFFFF), fx::str("WAVE"), fx::chunk("fmt ", kFmt),
              fx::str("data"), fx::le32(0xFFFFFFFF), kMono, Bytes{0}}),
     ".wav", "the data runs to the end of the file (2000 bytes)", true, 2000, kFrames, 16, 2,
     &kPlain, kFrames, kFrames, 1001, false},
    {"FactOfZero",
     fx::wave({fx::chunk("fmt ", kFmt), fx::chunk("fact", fx::le32(0)), fx::chunk("data", kMono)}),
     ".wav", "'fact' says 0 frames, the data holds 1000", true, 2000, kFrames, 16, 2, &kPlain,
     kFrames, kFrames, kFrames, true},
    {"FactOfText",
     fx::wave(
         {fx::chunk("fmt ", kFmt), fx::chunk("fact", fx::str("TEXT")), fx::chunk("data", kMono)}),
     ".wav", "'fact' says 1415071060 frames", true, 2000, kFrames, 16, 2, &kPlain, kFrames, kFrames,
     kFrames, true},
    {"Rifx", rifx(1, kMono), ".wav", "a RIFX (big-endian) file: read as WAVE", true, 2000, kFrames,
     16, 2, &kPlain, kFrames, kFrames, kFrames, false},
    {"RifxStereo", rifx(2, kStereo), ".wav", "RIFX", true, 4000, kFrames, 16, 4, &kPlainStereo,
     kFrames, kFrames, kFrames, false},
    // XML has no byte order and is carried; a cue list's numbers are
    // big-endian and it is left out, and named.
    {"RifxWithChunks", rifx(1, kMono, kRifxChunks), ".wav",
     "chunk 'iXML' of the big-endian file carried as it is", true, 2000, kFrames, 16, 2, &kPlain,
     kFrames, kFrames, kFrames, false},
    {"Rf64", rf64("RF64"), ".wav", "an RF64 file: read as WAVE", true, 2000, kFrames, 16, 2,
     &kPlain, kFrames, kFrames, kFrames, false},
    {"Bw64", rf64("BW64"), ".wav", "a BW64 file", true, 2000, kFrames, 16, 2, &kPlain, kRefuses,
     kRefuses, kFrames, false},
    {"Wave64", wave64(), ".w64", "a Wave64 file: read as WAVE", true, 2000, kFrames, 16, 2, &kPlain,
     kFrames, kFrames, kFrames, false},
    {"BlockAlignZero",
     fx::wave({fx::chunk("fmt ", fx::fmtRaw(1, 1, 11025, 22050, 0, 16)), fx::chunk("data", kMono)}),
     ".wav", "block align 0: taken as channels x bytes per sample (2)", true, 2000, kFrames, 16, 2,
     &kPlain, kFrames, kFrames, kFrames, true},
    // sox takes the samples as packed 12 or 20 bits and reads none.
    {"Pcm12InAPlainHeader",
     fx::wave({fx::chunk("fmt ", fx::fmtRaw(1, 1, 11025, 22050, 2, 12)), fx::chunk("data", kMono)}),
     ".wav", "12-bit samples in a plain header: read as 16-bit", true, 2000, kFrames, 16, 2,
     &kPlain, 0, kFrames, kFrames, false},
    {"Pcm20InAPlainHeader",
     fx::wave(
         {fx::chunk("fmt ", fx::fmtRaw(1, 1, 11025, 33075, 3, 20)), fx::chunk("data", kMono24)}),
     ".wav", "20-bit samples in a plain header: read as 24-bit", true, 3000, kFrames, 24, 3,
     &kPlain24, 0, kFrames, kFrames, false},
    {"AmbisonicBFormatPcm",
     fx::wave({fx::chunk("fmt ", extensible(kAmbisonicTail)), fx::chunk("data", kMono)}), ".wav",
     "ambisonic B-format PCM sub-format: read as PCM", true, 2000, kFrames, 16, 2, &kPlain, kFrames,
     kFrames, kFrames, false},
    {"InfoAfterTheForm",
     fx::cat({fx::wave({fx::chunk("fmt ", kFmt), fx::chunk("data", kMono)}), kInam}), ".wav",
     "INFO list after the end of the RIFF form: read", true, 2000, kFrames, 16, 2, nullptr, kFrames,
     kFrames, kFrames, true},
    // Sizes stay 32-bit inside: a cut file that claims more than 4 GiB is
    // read as far as it goes, as the peers read it.
    {"Rf64ClaimingPast4GiB", rf64("RF64", uint64_t(5) << 30), ".wav",
     "chunk claims 5368709120 bytes, past the 4 GiB sizes are read up to, and the file holds 2000",
     true, 2000, kFrames, 16, 2, &kPlain, kFrames, kFrames, kFrames, false},
    {"Wave64SizeOfAllOnes", wave64(true), ".w64", "past the 4 GiB sizes are read up to", true, 2000,
     kFrames, 16, 2, &kPlain, kFrames, kFrames, kRefuses, false},
    // Refused, each with its own cause.
    {"NoDataChunk", fx::wave({fx::chunk("fmt ", kFmt)}), ".wav", "no 'data' chunk", false, 0, 0, 0,
     0, nullptr, kRefuses, kRefuses, kRefuses, true},
    {"NoRiffHeader", fx::str("this is no sound file at all"), ".wav", "no RIFF header", false, 0, 0,
     0, 0, nullptr, kRefuses, kRefuses, kRefuses, false},
    {"NoFmtChunk", fx::wave({fx::chunk("data", kMono)}), ".wav",
     "nothing in the file says its format", false, 0, 0, 0, 0, nullptr, kRefuses, kRefuses,
     kRefuses, false},
    // Other encodings, decoded and then encoded (the export refuses them).
    {"MuLawMono", g711(7, 1), ".wav", "", true, kFrames, kFrames, 8, 1, nullptr, kFrames, kFrames,
     kFrames, false, true, "CCITT mu-Law"},
    {"MuLawStereo", g711(7, 2), ".wav", "", true, 2 * kFrames, kFrames, 8, 2, nullptr, kFrames,
     kFrames, kFrames, false, true, "CCITT mu-Law"},
    {"ALawMono", g711(6, 1), ".wav", "", true, kFrames, kFrames, 8, 1, nullptr, kFrames, kFrames,
     kFrames, false, true, "CCITT A-Law"},
    {"ALawStereo", g711(6, 2), ".wav", "", true, 2 * kFrames, kFrames, 8, 2, nullptr, kFrames,
     kFrames, kFrames, false, true, "CCITT A-Law"},
    {"MuLawExtensible", g711(7, 2, true), ".wav", "", true, 2 * kFrames, kFrames, 8, 2, nullptr,
     kFrames, kFrames, kFrames, false, true, "CCITT mu-Law (extensible)"},
    // A frame is a byte a channel: no "fact" needed, none asked for.
    {"ALawWithoutFact", g711(6, 2, false, false), ".wav", "", true, 2 * kFrames, kFrames, 8, 2,
     nullptr, kFrames, kFrames, kFrames, false, true, "CCITT A-Law"},
    {"ALawExtensible", g711(6, 1, true), ".wav", "", true, kFrames, kFrames, 8, 1, nullptr, kFrames,
     kFrames, kFrames, false, true, "CCITT A-Law (extensible)"},
    // sox and libsndfile decode every frame of the blocks; the tool (as
    // ffmpeg) stops at "fact".
    {"ImaAdpcmMono", ima(1), ".wav", "", true, 512, kImaFrames, 4, 256, nullptr, 1010, 1010,
     kImaFrames, false, true, "IMA ADPCM"},
    {"ImaAdpcmStereo", ima(2), ".wav", "", true, 1024, kImaFrames, 4, 512, nullptr, 1010, 1010,
     kImaFrames, false, true, "IMA ADPCM"},
    {"AdpcmEncodedAgain", kAdpcm, ".wav", "", true, 512, kAdpcmFrames, 4, 256, nullptr, 1000, 1000,
     kAdpcmFrames, false, true, "ADPCM", "--block-size 300 --quality best"},
    // Channels mixed down, or doubled.
    {"SixChannelsRefused", kSixFile, ".wav", "6 channels; ADPCM holds 1 or 2 (--channels", true,
     12000, kFrames, 16, 12, nullptr, kFrames, kFrames, kFrames, false, false, nullptr, "", false},
    {"SixChannelsToStereo", kSixFile, ".wav", "", true, 12000, kFrames, 16, 12, &kSixToStereo,
     kFrames, kFrames, kFrames, false, false, nullptr, "--channels 2"},
    {"SixChannelsToMono", kSixFile, ".wav", "", true, 12000, kFrames, 16, 12, &kSixToMono, kFrames,
     kFrames, kFrames, false, false, nullptr, "--channels 1"},
    {"FourChannelsByTheirMaskToMono", kFourFile, ".wav", "", true, 8000, kFrames, 16, 8,
     &kFourToMono, kFrames, kFrames, kFrames, false, false, nullptr, "--channels 1"},
    {"StereoToMono", kPlainStereo, ".wav", "", true, 4000, kFrames, 16, 4, &kStereoToMono, kFrames,
     kFrames, kFrames, true, false, nullptr, "--channels 1"},
    {"MonoToStereo", kPlain, ".wav", "", true, 2000, kFrames, 16, 2, &kMonoToStereo, kFrames,
     kFrames, kFrames, true, false, nullptr, "--channels 2"},
    {"ShortFmtChunk",
     fx::cat({fx::str("RIFF"), fx::le32(100), fx::str("WAVEfmt "), fx::le32(16),
              Bytes(kFmt.begin(), kFmt.begin() + 6)}),
     ".wav", "a short 'fmt ' chunk", false, 0, 0, 0, 0, nullptr, kRefuses, kRefuses, kRefuses,
     false},
};

std::string joined(const nlohmann::json &a) {
    std::string s;
    for (const auto &t : a)
        s += t.get<std::string>() + "; ";
    return s;
}

// The frames sox decodes from the file, or kRefuses.
int64_t soxFrames(const std::string &path, uint16_t channels) {
    const auto r = fx::run("sox " + fx::shq(path) + " -n stat 2>&1");
    const size_t at = r.out.find("Samples read:");
    if (r.status != 0 || at == std::string::npos) return kRefuses;
    return std::stoll(r.out.substr(at + 13)) / channels;
}

// The frames sndfile-info gives, or kRefuses.
int64_t sndfileFrames(const std::string &path) {
    const auto r = fx::run("sndfile-info " + fx::shq(path));
    const size_t at = r.out.find("Frames      : ");
    if (at == std::string::npos) return kRefuses;
    return std::stoll(r.out.substr(at + 14));
}

// The frames ffprobe gives, or kRefuses.
int64_t ffprobeFrames(const std::string &path) {
    const auto r =
        fx::run("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 " + fx::shq(path));
    if (r.status != 0 || r.out.empty() || !std::isdigit(uint8_t(r.out[0]))) return kRefuses;
    return std::stoll(r.out);
}

// The 16-bit samples sox decodes from the file, frames of them at most.
Bytes soxSamples(const std::string &path, const std::string &raw, size_t cb) {
    if (fx::run("sox " + fx::shq(path) + " -t raw -e signed -b 16 -L " + fx::shq(raw)).status != 0)
        return {};
    Bytes b = fx::readFile(raw);
    b.resize(std::min(b.size(), cb));
    return b;
}

// The same as libsndfile decodes them.
Bytes sndfileSamples(const std::string &path, const std::string &wav, size_t cb) {
    if (fx::run("sndfile-convert -pcm16 " + fx::shq(path) + " " + fx::shq(wav)).status != 0)
        return {};
    const fx::ParsedRiff p = fx::parseRiff(fx::readFile(wav));
    if (!p.find("data")) return {};
    Bytes b = p.find("data")->data;
    b.resize(std::min(b.size(), cb));
    return b;
}

// What the sample reader gives, as 16-bit samples and as floats.
struct Read {
    uint64_t frames = 0;
    Bytes samples;
    bool floatsAgree = false; // each float is the 16-bit sample / 32768
    Bytes after617;           // 50 frames read after a seek to frame 617
};
Read readerSamples(const std::string &path) {
    Read r;
    MorvanteReader *h = nullptr;
    if (MorvanteReaderOpen(path.c_str(), &h) != MORVANTE_ERR_NONE) return r;
    MorvanteReaderInfo info{};
    info.cbStruct = sizeof info;
    MorvanteReaderGetInfo(h, &info);
    r.frames = info.qwFrames;
    std::vector<int16_t> s(size_t(info.qwFrames) * info.nChannels + 1);
    std::vector<float> f(s.size());
    const int64_t n = MorvanteReaderRead(h, s.data(), uint32_t(info.qwFrames + 1));
    MorvanteReaderSeek(h, 0);
    const int64_t m = MorvanteReaderReadFloat(h, f.data(), uint32_t(info.qwFrames + 1));
    std::vector<int16_t> later(50 * info.nChannels);
    if (MorvanteReaderSeek(h, 617) == MORVANTE_ERR_NONE &&
        MorvanteReaderRead(h, later.data(), 50) == 50)
        for (int16_t v : later)
            r.after617 = fx::cat({r.after617, fx::le16(uint16_t(v))});
    MorvanteReaderClose(h);
    r.floatsAgree = n == m && n >= 0;
    for (int64_t i = 0; r.floatsAgree && i < n * info.nChannels; ++i)
        r.floatsAgree = f[size_t(i)] == float(s[size_t(i)]) / 32768.0f;
    for (int64_t i = 0; i < n * info.nChannels; ++i)
        r.samples = fx::cat({r.samples, fx::le16(uint16_t(s[size_t(i)]))});
    return r;
}

class WaveInputs : public ToolTest, public ::testing::WithParamInterface<Row> {};

TEST_P(WaveInputs, ReadAsThePeersReadThem) {
    const Row &c = GetParam();
    const std::string in = tmp.write(std::string("in") + c.ext, c.file);

    // The handle calls.
    MorvanteWaveFile *h = nullptr;
    const int32_t r = MorvanteWaveOpenEx(in.c_str(), MORVANTE_OPEN_KEEPUNKNOWNINFO, &h);
    std::string repairs;
    uint16_t channels = 1;
    uint32_t rate = 0;
    // A row of a refused encoding says the refusal, and has no repair.
    const char *says = c.encodes ? c.says : "";
    if (c.reads) {
        ASSERT_EQ(r, MORVANTE_ERR_NONE) << MorvanteGetErrorReason();
        MorvanteWaveInfo w{};
        w.cbStruct = sizeof w;
        ASSERT_EQ(MorvanteWaveGetInfo(h, &w), MORVANTE_ERR_NONE);
        EXPECT_EQ(w.dwDataBytes, c.dataBytes);
        EXPECT_EQ(w.dwFrames, c.frames);
        if (!c.decoded) EXPECT_EQ(w.dwDataFrames, c.frames);
        channels = w.nChannels;
        rate = w.nSamplesPerSec;
        EXPECT_EQ(w.wBitsPerSample, c.bits);
        EXPECT_EQ(w.nBlockAlign, c.align);
        const char *text = nullptr;
        uint32_t n = 0;
        for (; MorvanteWaveGetRepair(h, n, &text) == MORVANTE_ERR_NONE; ++n)
            repairs += std::string(text) + "; ";
        EXPECT_EQ(MorvanteWaveGetRepair(h, n, &text), MORVANTE_ERR_NOITEM);
        EXPECT_EQ(text, nullptr);
        if (*says)
            EXPECT_NE(repairs.find(says), std::string::npos) << repairs;
        else
            EXPECT_EQ(repairs, "");
        MorvanteWaveClose(h);
    } else {
        EXPECT_NE(r, MORVANTE_ERR_NONE);
        EXPECT_EQ(h, nullptr);
        EXPECT_NE(std::string(MorvanteGetErrorReason()).find(c.says), std::string::npos)
            << MorvanteGetErrorReason();
    }

    // info --json: the same, the repairs listed.
    const auto info = morvante("info --json " + fx::shq(in));
    if (c.reads) {
        ASSERT_EQ(info.status, 0) << info.err;
        const auto j = nlohmann::json::parse(info.out);
        EXPECT_EQ(j["frames"], c.frames);
        EXPECT_EQ(j["data_bytes"], c.dataBytes);
        EXPECT_EQ(joined(j["repaired"]), repairs);
        const auto plain = morvante("info " + fx::shq(in));
        EXPECT_EQ(plain.out.find("Repaired:") != std::string::npos, !repairs.empty()) << plain.out;
        if (c.format) {
            EXPECT_EQ(j["format"]["name"], c.format);
            EXPECT_NE(plain.out.find(std::string("Format:       ") + c.format), std::string::npos)
                << plain.out;
        }
    } else {
        EXPECT_EQ(info.status, 1);
        EXPECT_NE(info.err.find(c.says), std::string::npos) << info.err;
        EXPECT_EQ(info.err.find('\n'), info.err.size() - 1) << "one line: " << info.err;
    }

    // encode: true sizes, the true frame count in "fact", the repair noted,
    // and the data a plain file of the same samples gives.
    const std::string out = tmp.file("out.wav");
    const std::string args = std::string(c.args) + " ";
    const auto enc = morvante("encode -y " + args + fx::shq(in) + " " + fx::shq(out));
    if (c.reads && !c.encodes) {
        EXPECT_EQ(enc.status, 1);
        EXPECT_NE(enc.err.find(c.says), std::string::npos) << enc.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    } else if (c.reads) {
        ASSERT_EQ(enc.status, 0) << enc.err;
        EXPECT_EQ(enc.err.find("read as the other tools read it") != std::string::npos,
                  !repairs.empty())
            << enc.err;
        const Bytes o = fx::readFile(out);
        const fx::ParsedRiff p = fx::parseRiff(o);
        EXPECT_EQ(p.riffSize, o.size() - 8);
        ASSERT_NE(p.find("fact"), nullptr);
        EXPECT_EQ(fx::parseRiff(o).find("fact")->data, fx::le32(c.frames));
        ASSERT_NE(p.find("data"), nullptr);
        EXPECT_EQ(p.find("data")->offset + 8 + p.find("data")->size, o.size());
        // The samples a peer decodes, as a plain 16-bit file.
        Bytes decoded;
        if (c.decoded && fx::havePeers({"sox", "sndfile-convert"})) {
            const size_t cb = size_t(c.frames) * channels * 2;
            decoded = soxSamples(in, tmp.file("sox.raw"), cb);
            EXPECT_EQ(decoded.size(), cb) << "sox";
            EXPECT_TRUE(sndfileSamples(in, tmp.file("sndfile.wav"), cb) == decoded)
                << "libsndfile decodes what sox decodes";
            const Read r = readerSamples(in);
            EXPECT_EQ(r.frames, c.frames);
            EXPECT_TRUE(r.samples == decoded) << "the reader's samples are the peers'";
            EXPECT_TRUE(r.floatsAgree);
            const size_t cbFrame = size_t(channels) * 2;
            ASSERT_GE(decoded.size(), 667 * cbFrame);
            EXPECT_TRUE(r.after617 == Bytes(decoded.begin() + long(617 * cbFrame),
                                            decoded.begin() + long(667 * cbFrame)))
                << "a seek into a block reads what a read from the start reads there";
        }
        const Bytes plainFile = c.same ? *c.same
                                : c.decoded
                                    ? fx::wave({fx::chunk("fmt ", fx::fmtPcm(channels, rate, 16)),
                                                fx::chunk("data", decoded)})
                                    : Bytes{};
        if (c.same || !decoded.empty()) {
            const std::string plainIn = tmp.write("plain.wav", plainFile);
            const std::string plainOut = tmp.file("plain-out.wav");
            ASSERT_EQ(
                morvante("encode -y " + args + fx::shq(plainIn) + " " + fx::shq(plainOut)).status,
                0);
            const Bytes o2 = fx::readFile(plainOut);
            EXPECT_EQ(fx::parseRiff(o2).find("fmt ")->data.size(), p.find("fmt ")->data.size());
            EXPECT_EQ(p.find("data")->data, fx::parseRiff(o2).find("data")->data)
                << "the samples read are those of the plain file";
        } else if (c.decoded) {
            // Without the peers, at least the frames the reader gives.
            EXPECT_EQ(readerSamples(in).frames, c.frames);
        } else {
            const auto back = morvante("info " + fx::shq(out));
            EXPECT_NE(back.out.find("Outside"), std::string::npos) << "carried: " << back.out;
        }
    } else {
        EXPECT_EQ(enc.status, 1);
        EXPECT_NE(enc.err.find(c.says), std::string::npos) << enc.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }

    // The export reads as it always did.
    const std::string exported = tmp.file("export.wav");
    EXPECT_EQ(CONVERT2ADPCM(0, in.c_str(), exported.c_str()) == 0, c.exportReads)
        << MorvanteGetErrorText();

    // The peers, on the same bytes.
    if (!fx::havePeers({"sox", "sndfile-info", "ffprobe"})) return;
    EXPECT_EQ(soxFrames(in, channels), c.sox) << "sox";
    EXPECT_EQ(sndfileFrames(in), c.sndfile) << "sndfile-info";
    EXPECT_EQ(ffprobeFrames(in), c.ffprobe) << "ffprobe";
}

INSTANTIATE_TEST_SUITE_P(Table, WaveInputs, ::testing::ValuesIn(kRows),
                         [](const auto &i) { return std::string(i.param.name); });

// Of a big-endian file's other chunks, the one without a byte order is
// carried as it is; the one whose numbers are big-endian is left out, and
// the note says which.
class WaveInputsRifx : public ToolTest {};

TEST_F(WaveInputsRifx, ChunksWithoutAByteOrderAreCarried) {
    const std::string in = tmp.write("in.wav", rifx(1, kMono, kRifxChunks));
    MorvanteWaveFile *h = nullptr;
    ASSERT_EQ(MorvanteWaveOpenEx(in.c_str(), 0, &h), MORVANTE_ERR_NONE);
    std::string repairs;
    const char *text = nullptr;
    for (uint32_t i = 0; MorvanteWaveGetRepair(h, i, &text) == MORVANTE_ERR_NONE; ++i)
        repairs += std::string(text) + "; ";
    MorvanteWaveClose(h);
    EXPECT_NE(repairs.find("'cue ' of the big-endian file left out (its numbers are big-endian"),
              std::string::npos)
        << repairs;
    const auto enc = morvante("encode -y " + fx::shq(in) + " " + q("out.wav"));
    ASSERT_EQ(enc.status, 0) << enc.err;
    const fx::ParsedRiff p = fx::parseRiff(fx::readFile(tmp.file("out.wav")));
    ASSERT_NE(p.find("iXML"), nullptr);
    EXPECT_EQ(p.find("iXML")->data, kIxml);
    EXPECT_EQ(p.find("cue "), nullptr);
}

// The same bytes read as a stream of the host's callbacks, without a size:
// a streamed header is repaired there too, its data read to the stream's
// end; a plain file reads as it is. The rows whose repair needs to see the
// whole file (RF64, RIFX, Wave64, a RIFF size that is too small) are not
// among them.
struct HostStream {
    const Bytes *bytes;
    static int64_t readAt(void *u, uint64_t offset, void *p, uint32_t cb) {
        const Bytes &b = *static_cast<HostStream *>(u)->bytes;
        if (offset >= b.size()) return 0;
        const size_t n = std::min<size_t>(cb, b.size() - size_t(offset));
        std::memcpy(p, b.data() + offset, n);
        return int64_t(n);
    }
};

class WaveInputsStream : public ::testing::TestWithParam<Row> {};

TEST_P(WaveInputsStream, ReadToTheEndOfTheStream) {
    const Row &c = GetParam();
    HostStream host{&c.file};
    MorvanteIO io{};
    io.cbStruct = sizeof io;
    io.pfnReadAt = HostStream::readAt; // no size: a stream
    MorvanteReader *rd = nullptr;
    ASSERT_EQ(MorvanteReaderOpenIO(&io, &host, &rd), MORVANTE_ERR_NONE) << MorvanteGetErrorReason();
    std::vector<int16_t> s(kFrames * 2 + 64);
    int64_t got = 0;
    for (int64_t n; (n = MorvanteReaderRead(rd, s.data() + got, 100)) > 0;)
        got += n;
    EXPECT_EQ(got, int64_t(c.frames));
    MorvanteReaderInfo ri{};
    ri.cbStruct = sizeof ri;
    ASSERT_EQ(MorvanteReaderGetInfo(rd, &ri), 0);
    EXPECT_EQ(ri.fStream, 1);
    EXPECT_EQ(ri.qwFrames, c.frames) << "what the stream held, once its end is met";
    MorvanteReaderClose(rd);
    if (c.frames) {
        EXPECT_EQ(std::memcmp(s.data(), kMono.data(), kMono.size()), 0) << "the samples";
    }

    // The wave handle tells the repair.
    MorvanteWaveFile *h = nullptr;
    ASSERT_EQ(MorvanteWaveOpenIO(&io, &host, 0, &h), MORVANTE_ERR_NONE);
    const char *text = nullptr;
    const bool repaired = MorvanteWaveGetRepair(h, 0, &text) == MORVANTE_ERR_NONE;
    EXPECT_EQ(repaired, *c.says != 0) << (text ? text : "");
    if (repaired) {
        EXPECT_NE(std::string(text).find("(a streamed header)"), std::string::npos);
    }
    MorvanteWaveClose(h);
}

std::vector<Row> streamRows() {
    std::vector<Row> rows;
    for (const Row &r : kRows)
        for (const char *name :
             {"Plain", "RiffSizeZero", "RiffSizeMax", "StreamedHeader", "DataSizeZero",
              "DataSizeZeroThenAChunk", "DataSizeMaxAndAPadByte"})
            if (std::strcmp(r.name, name) == 0) rows.push_back(r);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, WaveInputsStream, ::testing::ValuesIn(streamRows()),
                         [](const auto &i) { return std::string(i.param.name); });

// A decoded (or mixed) source keeps the conversion's rules: its INFO list
// (an unknown item too), the chunks before and after its data carried in
// their places, progress to the end, a stop that leaves nothing. The whole
// output is the one a 16-bit PCM file of the same chunks and samples gives.
class WaveInputsDecoded : public ToolTest {};

struct Progressed {
    int calls = 0;
    uint32_t done = 0, total = 0;
    bool ordered = true;
    int stopAt = 0;
    volatile int32_t stop = 0;
};
void progressed(void *p, uint32_t done, uint32_t total) {
    auto &g = *static_cast<Progressed *>(p);
    g.ordered = g.ordered && done >= g.done && done <= total;
    g.done = done;
    g.total = total;
    if (++g.calls == g.stopAt) g.stop = 1;
}

TEST_F(WaveInputsDecoded, KeepTheConversionsRules) {
    struct Case {
        const char *name;
        Bytes fmt, data;
        uint32_t fact;  // 0: none
        uint32_t mixTo; // dwChannels
        uint16_t plainChannels;
    };
    const auto dataOf = [](const Bytes &file) { return fx::parseRiff(file).find("data")->data; };
    const auto fmtOf = [](const Bytes &file) { return fx::parseRiff(file).find("fmt ")->data; };
    const Bytes longLaw = fx::signal(20000, 2, 16, 4); // 20000 bytes of codes: 10000 frames
    const Case cases[] = {
        {"MuLaw", fx::fmtRaw(7, 2, 8000, 16000, 2, 8, 0), longLaw, 10000, 0, 2},
        {"ImaAdpcm", fmtOf(ima(2)), dataOf(ima(2)), kImaFrames, 0, 2},
        {"Adpcm", fmtOf(kAdpcm), dataOf(kAdpcm), kAdpcmFrames, 0, 1},
        {"SixChannelsMixed", fx::fmtPcm(6, 11025, 16), kSix, 0, 2, 2},
    };
    const Bytes info = fx::infoList({{"INAM", "Decoded"}, {"ZZZZ", "kept"}});
    const Bytes cue = fx::chunk("cue ", fx::cat({fx::le32(1), fx::zeros(24)}));
    const Bytes junkBefore = fx::chunk("bext", fx::str("before the data"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file =
            c.fact ? fx::wave({junkBefore, info, fx::chunk("fmt ", c.fmt),
                               fx::chunk("fact", fx::le32(c.fact)), fx::chunk("data", c.data), cue})
                   : fx::wave({junkBefore, info, fx::chunk("fmt ", c.fmt),
                               fx::chunk("data", c.data), cue});
        const std::string in = tmp.write("in.wav", file);
        // The samples the encoder is to take: the reader's, or the mix.
        const Read r = readerSamples(in);
        const Bytes samples = c.mixTo ? fx::parseRiff(kSixToStereo).find("data")->data : r.samples;
        const uint32_t rate = fx::parseRiff(file).find("fmt ")->data[4] |
                              fx::parseRiff(file).find("fmt ")->data[5] << 8;
        const std::string plain = tmp.write(
            "plain.wav",
            fx::wave({junkBefore, info, fx::chunk("fmt ", fx::fmtPcm(c.plainChannels, rate, 16)),
                      fx::chunk("data", samples), cue}));

        MorvanteEncodeOptions o;
        MorvanteEncodeOptionsInit(&o);
        o.dwChannels = c.mixTo;
        const std::string want = tmp.file("want.wav");
        ASSERT_EQ(MorvanteEncodeFile(plain.c_str(), want.c_str(), &o), MORVANTE_ERR_NONE)
            << MorvanteGetErrorReason();
        Progressed g;
        o.pfnProgress = progressed;
        o.pProgressUser = &g;
        const std::string out = tmp.file("out.wav");
        ASSERT_EQ(MorvanteEncodeFile(in.c_str(), out.c_str(), &o), MORVANTE_ERR_NONE)
            << MorvanteGetErrorReason();
        EXPECT_TRUE(fx::readFile(out) == fx::readFile(want)) << "the plain file's output";
        const fx::ParsedRiff p = fx::parseRiff(fx::readFile(out));
        ASSERT_GE(p.chunks.size(), 5u);
        EXPECT_EQ(p.chunks.front().id, "bext");
        EXPECT_EQ(p.chunks.back().id, "cue ");
        EXPECT_NE(fx::readFile(out).size(), 0u);
        EXPECT_GE(g.calls, 1);
        EXPECT_TRUE(g.ordered);
        EXPECT_EQ(g.done, g.total) << "progress to the end";
        EXPECT_EQ(g.total, c.data.size()) << "in the source's bytes";
        uint32_t claimed = 1, held = 1;
        EXPECT_EQ(MorvanteGetShortSource(&claimed, &held), 0) << claimed << " " << held;

        // A stop: nothing written, nothing left behind.
        const std::string stopped = tmp.file("stopped.wav");
        Progressed s;
        s.stop = 1;
        o.pProgressUser = &s;
        o.pStop = &s.stop;
        EXPECT_EQ(MorvanteEncodeFile(in.c_str(), stopped.c_str(), &o), MORVANTE_ERR_DESTCORRUPT);
        EXPECT_STREQ(MorvanteGetErrorText(),
                     "Conversion stopped -- destination file left as it was!");
        EXPECT_FALSE(std::filesystem::exists(stopped));
        EXPECT_TRUE(tmp.leftovers().empty());
    }
}

// A source cut off inside its data: what it holds is encoded and the host
// told both counts, in the source's own bytes.
TEST_F(WaveInputsDecoded, ACutSourceSaysWhatItHeld) {
    Bytes file = g711(7, 1);
    file.resize(file.size() - 400);
    const std::string in = tmp.write("cut.wav", file);
    const std::string out = tmp.file("out.wav");
    ASSERT_EQ(MorvanteEncodeFile(in.c_str(), out.c_str(), nullptr), MORVANTE_ERR_NONE)
        << MorvanteGetErrorReason();
    uint32_t claimed = 0, held = 0;
    EXPECT_NE(MorvanteGetShortSource(&claimed, &held), 0);
    EXPECT_EQ(claimed, kFrames);
    EXPECT_EQ(held, kFrames - 400);
    EXPECT_EQ(fx::parseRiff(fx::readFile(out)).find("fact")->data, fx::le32(kFrames - 400));
}

// A damaged block of an ADPCM source is encoded as the silence it decodes
// to, and named, as decode --keep-going writes it.
TEST_F(WaveInputsDecoded, ADamagedAdpcmBlockIsSilenceAndNamed) {
    Bytes file = kAdpcm;
    const fx::ParsedRiff p = fx::parseRiff(file);
    file[p.find("data")->offset + 8 + 256] = 9; // the second block's pair index
    const std::string in = tmp.write("damaged.wav", file);
    const auto enc = morvante("encode -y " + fx::shq(in) + " " + q("out.wav"));
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_NE(enc.err.find("block 1 at 0:00.045 is damaged (pair index 9 of 7); written as "
                           "silence"),
              std::string::npos)
        << enc.err;
    ASSERT_EQ(morvante("decode -y --keep-going " + fx::shq(in) + " " + q("dec.wav")).status, 0);
    ASSERT_EQ(morvante("encode -y " + q("dec.wav") + " " + q("plain-out.wav")).status, 0);
    EXPECT_EQ(fx::parseRiff(fx::readFile(tmp.file("out.wav"))).find("data")->data,
              fx::parseRiff(fx::readFile(tmp.file("plain-out.wav"))).find("data")->data);
    ASSERT_EQ(MorvanteEncodeFile(in.c_str(), tmp.file("api.wav").c_str(), nullptr),
              MORVANTE_ERR_NONE);
    MorvanteDamage d{};
    d.cbStruct = sizeof d;
    ASSERT_EQ(MorvanteGetDamage(&d), MORVANTE_ERR_NONE);
    EXPECT_EQ(d.dwBlocks, 1u);
    EXPECT_EQ(d.dwFirstBlock, 1u);
    EXPECT_EQ(d.dwFirstFrame, 500u);
    EXPECT_EQ(d.dwPairIndex, 9u);
}

// ffmpeg writes a streamed header (sizes 0xFFFFFFFF) to a pipe; the tool
// reads it from its standard input and writes true sizes to its own.
class WaveInputsPipe : public ToolTest {};

TEST_F(WaveInputsPipe, FfmpegStreamedHeaderIsEncoded) {
    if (!fx::havePeers({"ffmpeg"})) return;
    const std::string t = tmp.write("t.wav", kPlain);
    const std::string plainOut = tmp.file("plain-out.wav");
    ASSERT_EQ(morvante("-q encode " + fx::shq(t) + " " + fx::shq(plainOut)).status, 0);
    const auto r = fx::run("ffmpeg -nostdin -loglevel error -i " + fx::shq(t) + " -f wav - | " +
                           cli() + " encode - - > " + q("o.wav"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("(a streamed header)"), std::string::npos) << r.err;
    const Bytes o = fx::readFile(tmp.file("o.wav"));
    const fx::ParsedRiff p = fx::parseRiff(o);
    EXPECT_EQ(p.riffSize, o.size() - 8);
    ASSERT_NE(p.find("fact"), nullptr);
    EXPECT_EQ(p.find("fact")->data, fx::le32(kFrames));
    ASSERT_NE(p.find("data"), nullptr);
    EXPECT_EQ(p.find("data")->data, fx::parseRiff(fx::readFile(plainOut)).find("data")->data);
}

} // namespace
