// The tool's files against independent readers: what `morvante encode`
// writes is read whole by sox, ffmpeg and libsndfile, and the metadata a
// file carries survives both ways.
#include "support/fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using fx::Bytes;

namespace {

const std::string kCli = MORVANTE_CLI_PATH;

// Reads a little-endian 16-bit field. There is no bounds check: the caller must know that b holds
// at least at + 2 bytes.
uint16_t u16(const Bytes &b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}
// The top byte is widened to uint32_t before its shift: as a plain int, a byte of 0x80 or more
// moved up by 24 would run into the sign bit.
uint32_t u32(const Bytes &b, size_t at) {
    return uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | uint32_t(b[at + 3]) << 24;
}

// Sets both how source() stores a sample and the format tag it writes: 1 for Int, 3 for Float,
// 0xFFFE for Extensible, whose samples are stored as integers too.
enum class Kind { Int, Float, Extensible };

// One source format to try. The name becomes the end of the test's name, so it must be unique and
// made of letters, digits and underscores.
struct Case {
    const char *name;
    uint32_t rate;
    uint16_t channels, bits;
    Kind kind;
};

// A source of frames frames: a sine with some noise, in the case's sample
// format (float at about half scale).
Bytes source(const Case &c, size_t frames) {
    Bytes data;
    // A fixed seed: every run makes the same bytes for a case, so a failure can be repeated.
    uint32_t x = 12345;
    for (size_t i = 0; i < frames; ++i)
        for (uint16_t ch = 0; ch < c.channels; ++ch) {
            // The product wraps modulo 2^32, which unsigned arithmetic allows. The noise below
            // takes the upper 16 bits and stays within 0.05 either way.
            x = x * 1664525u + 1013904223u;
            // Adding ch to the phase makes the channels differ, so a reader that swapped left and
            // right would not compare equal.
            const double v = 0.5 * std::sin(double(i) * 0.05 + ch) +
                             0.05 * (double(int32_t(x >> 16) - 32768) / 32768.0);
            if (c.kind == Kind::Float) {
                const float f = float(v);
                uint32_t w;
                // The float's bits are copied into an integer so that the shifts below write them
                // low byte first, whatever the host's byte order.
                std::memcpy(&w, &f, 4);
                data.insert(data.end(),
                            {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)});
            } else {
                // v stays within 0.55, so nothing clips: at 16 bits the largest value is about
                // 0.55 * 32768 * 0.99 = 17842. The 32-bit case is Float and does not come here.
                const int32_t s = int32_t(v * double(1 << (c.bits - 1)) * 0.99);
                for (int b = 0; b < c.bits / 8; ++b)
                    data.push_back(uint8_t(s >> (8 * b)));
            }
        }
    // Bytes per frame: 24-bit stereo gives 2 * 24 / 8 = 6, and so 44100 * 6 = 264600 bytes per
    // second.
    const uint16_t align = uint16_t(c.channels * c.bits / 8);
    Bytes fmt;
    if (c.kind == Kind::Extensible) {
        static const uint8_t kPcmGuid[16] = {1,    0, 0, 0,    0, 0,    0x10, 0,
                                             0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        // The extension is 22 bytes long: 2 for the valid bits, 4 for the channel mask and 16 for
        // the GUID.
        fmt = fx::fmtRaw(0xFFFE, c.channels, c.rate, c.rate * align, align, c.bits, 22,
                         fx::cat({fx::le16(c.bits), fx::le32(c.channels == 2 ? 3 : 4),
                                  Bytes(std::begin(kPcmGuid), std::end(kPcmGuid))}));
    } else {
        fmt = fx::fmtRaw(c.kind == Kind::Float ? 3 : 1, c.channels, c.rate, c.rate * align, align,
                         c.bits);
    }
    return fx::wave({fx::chunk("fmt ", fmt), fx::chunk("data", data)});
}

class CliPeers : public ::testing::Test {
  protected:
    fx::TempDir tmp;
    fx::RunResult morvante(const std::string &args) { return fx::run(fx::shq(kCli) + " " + args); }
    // A file without a data chunk gives empty bytes, which the callers' size checks then report.
    static Bytes dataOf(const std::string &path) {
        const fx::ParsedRiff r = fx::parseRiff(fx::readFile(path));
        const fx::ParsedChunk *d = r.find("data");
        return d ? d->data : Bytes{};
    }
    // A peer's decode to raw 16-bit samples.
    Bytes raw(const std::string &cmd, const std::string &out) {
        const auto r = fx::run(cmd);
        // EXPECT and not ASSERT: an ASSERT returns without a value, which a function that returns
        // Bytes cannot do.
        EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
        return fx::readFile(out);
    }
};

class CliInterop : public CliPeers, public ::testing::WithParamInterface<Case> {};

TEST_P(CliInterop, EveryPeerReadsTheWholeEncodedFile) {
    if (!fx::havePeers({"sox", "ffmpeg", "sndfile-convert"})) return;
    const Case &c = GetParam();
    // At 8000 Hz this is 1000 + 37 = 1037 frames. With 500 frames to a mono block, two blocks are
    // full and the third holds 37.
    const size_t frames = c.rate / 8 + 37; // a part-filled last block
    const std::string in = tmp.write("in.wav", source(c, frames));
    const std::string adpcm = tmp.file("a.wav"), back = tmp.file("b.wav");
    auto r = morvante("encode " + fx::shq(in) + " " + fx::shq(adpcm));
    ASSERT_EQ(r.status, 0) << r.err;

    const fx::ParsedRiff file = fx::parseRiff(fx::readFile(adpcm));
    // The chunks are dereferenced from here on, so a missing one has to end the test.
    ASSERT_TRUE(file.find("fact") && file.find("fmt ") && file.find("data"));
    EXPECT_EQ(u32(file.find("fact")->data, 0), frames) << "fact holds the source's frames";
    const Bytes &fmt = file.find("fmt ")->data;
    // Offset 12 holds the block size in bytes, offset 18 the frames per block, which a plain PCM
    // format chunk does not have.
    const size_t align = u16(fmt, 12), spb = u16(fmt, 18);
    // Rounds up, so a part-filled block counts as one: (1037 + 499) / 500 = 3.
    const size_t blocks = (frames + spb - 1) / spb;
    ASSERT_EQ(file.find("data")->size, blocks * align) << "the last block at full size";
    // Two bytes a sample whatever the source had, since decode writes 16 bits by default; the
    // 24-bit stereo case also comes back at 4 bytes a frame.
    const size_t frameBytes = size_t(c.channels) * 2;

    // Our round trip gives back exactly the source's frames.
    r = morvante("decode " + fx::shq(adpcm) + " " + fx::shq(back));
    ASSERT_EQ(r.status, 0) << r.err;
    // The tool's own decode, the reference for the sox and libsndfile samples below.
    const Bytes ours = dataOf(back);
    ASSERT_EQ(ours.size(), frames * frameBytes);

    const std::string soxRaw = tmp.file("sox.raw"), ffRaw = tmp.file("ff.raw");
    const Bytes sox =
        raw("sox " + fx::shq(adpcm) + " -t raw -e signed -b 16 " + fx::shq(soxRaw), soxRaw);
    // sox may also return the padding of the last block, so only the start is compared. This check
    // must come first, or the iterator below could run past the end.
    ASSERT_GE(sox.size(), ours.size());
    EXPECT_EQ(Bytes(sox.begin(), sox.begin() + long(ours.size())), ours);

    const Bytes ff = raw(
        "ffmpeg -nostdin -v error -y -i " + fx::shq(adpcm) + " -f s16le " + fx::shq(ffRaw), ffRaw);
    // ffmpeg rounds its decode its own way: it is held to reading every frame.
    EXPECT_EQ(ff.size(), blocks * spb * frameBytes) << "ffmpeg reads every frame";

    // libsndfile reads whole blocks only: with the last one full it gets them all.
    const std::string viaSndfile = tmp.file("sf.wav");
    r = fx::run("sndfile-convert -pcm16 " + fx::shq(adpcm) + " " + fx::shq(viaSndfile));
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes sf = dataOf(viaSndfile);
    ASSERT_EQ(sf.size(), blocks * spb * frameBytes);
    EXPECT_EQ(Bytes(sf.begin(), sf.begin() + long(ours.size())), ours);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CliInterop,
    ::testing::Values(
        Case{"Mono8000", 8000, 1, 16, Kind::Int}, Case{"Stereo8000", 8000, 2, 16, Kind::Int},
        Case{"Mono16000", 16000, 1, 16, Kind::Int}, Case{"Stereo16000", 16000, 2, 16, Kind::Int},
        Case{"Mono22050", 22050, 1, 16, Kind::Int}, Case{"Stereo22050", 22050, 2, 16, Kind::Int},
        Case{"Mono48000", 48000, 1, 16, Kind::Int}, Case{"Stereo48000", 48000, 2, 16, Kind::Int},
        Case{"Stereo24Bit44100", 44100, 2, 24, Kind::Int},
        Case{"MonoFloat32At16000", 16000, 1, 32, Kind::Float},
        Case{"StereoExtensible48000", 48000, 2, 16, Kind::Extensible}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CliPeers, CueSmplBextAndAnUnknownInfoItemSurviveEncodeAndDecode) {
    // A count of one, then the cue point: ID 1, position 100, in the data chunk, sample offset
    // 100.
    const Bytes cue = fx::cat({fx::le32(1), fx::le32(1), fx::le32(100), fx::str("data"),
                               fx::le32(0), fx::le32(0), fx::le32(100)});
    // A sampler header with one loop, frames 50 to 900.
    const Bytes smpl =
        fx::cat({fx::le32(0), fx::le32(0), fx::le32(45351), fx::le32(60), fx::le32(0), fx::le32(0),
                 fx::le32(0), fx::le32(1), fx::le32(0), fx::le32(0), fx::le32(0), fx::le32(50),
                 fx::le32(900), fx::le32(0), fx::le32(0)});
    // 13 characters of text and 589 zeros make 602 bytes.
    const Bytes bext = fx::cat({fx::str("A description"), Bytes(602 - 13, 0)});
    const std::string in = tmp.write(
        "in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 22050, 16)),
                            fx::infoList({{"INAM", "Loop"}, {"IPRT", "Track 3"}}),
                            fx::chunk("bext", bext), fx::chunk("cue ", cue),
                            fx::chunk("smpl", smpl), fx::chunk("data", fx::signal(3000, 1, 16))}));
    const std::string adpcm = tmp.file("a.wav"), back = tmp.file("b.wav");
    auto r = morvante("--no encode " + fx::shq(in) + " " + fx::shq(adpcm));
    ASSERT_EQ(r.status, 0) << r.err;
    r = morvante("--no decode " + fx::shq(adpcm) + " " + fx::shq(back));
    ASSERT_EQ(r.status, 0) << r.err;
    // The first file shows what encode kept, the second what decode kept of that, so a failure
    // tells which direction lost the chunk.
    for (const std::string &path : {adpcm, back}) {
        const fx::ParsedRiff f = fx::parseRiff(fx::readFile(path));
        for (const auto &[id, body] : {std::pair{"cue ", cue}, {"smpl", smpl}, {"bext", bext}}) {
            const fx::ParsedChunk *ch = f.find(id);
            ASSERT_NE(ch, nullptr) << id << " in " << path;
            EXPECT_EQ(ch->data, body) << id << " in " << path;
        }
        const fx::ParsedChunk *list = f.find("LIST");
        ASSERT_NE(list, nullptr) << path;
        const std::string text(list->data.begin(), list->data.end());
        // An INFO item is its ID, a 32-bit little-endian size and its text. The size is 8: the 7
        // characters of "Track 3" and a closing zero.
        EXPECT_NE(text.find(std::string("IPRT") + '\x08' + std::string(3, '\0') + "Track 3"),
                  std::string::npos)
            << path;
    }
    // libsndfile finds the cue point and the loop in our ADPCM file.
    if (fx::havePeers({"sndfile-info"})) {
        // The searches below depend on the exact spacing that sndfile-info prints.
        const auto info = fx::run("sndfile-info " + fx::shq(adpcm));
        EXPECT_NE(info.out.find("Cue ID :  1  Pos :   100"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("Start :    50  End :   900"), std::string::npos) << info.out;
    }
    // --drop-chunks writes what the export writes: no cue, smpl or bext.
    const std::string drop = tmp.file("d.wav");
    r = morvante("--no encode --drop-chunks " + fx::shq(in) + " " + fx::shq(drop));
    ASSERT_EQ(r.status, 0) << r.err;
    const fx::ParsedRiff dropped = fx::parseRiff(fx::readFile(drop));
    EXPECT_EQ(dropped.find("cue "), nullptr);
    EXPECT_EQ(dropped.find("bext"), nullptr);
}

} // namespace
