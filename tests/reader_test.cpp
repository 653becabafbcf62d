// The sample reader: every format it takes against sox's decoding, seeks
// against the whole read, memory and the host's I/O (a stream among them)
// against the file, the 16-bit reduction against what the encoder encodes,
// damaged and cut-off data.
#include "morvante.h"
#include "support/libtest.h"
#include "support/run.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using fx::Bytes;

namespace {

// A row drives both the making of a file (ReaderTest::make) and the expectations, so a changed
// field shifts the two together.
struct Fmt {
    const char *name;
    uint16_t tag; // 1, 3, 0xFFFE, or 2 for ADPCM made by a conversion
    // For tag 2 it is no sub-format but picks the writer in make: 0 takes CONVERT2ADPCM, another
    // value MorvanteEncodeFile with the initialised options.
    uint16_t sub; // the extensible record's sub-format
    uint16_t bits;
    uint16_t channels;
    uint32_t rate;
    // Doubles as the seed of wideSignal, so a test can build a row's samples a second time and
    // compare.
    uint32_t frames;
};

// Samples of -1.2 to 1.2 full scale: a sweep, noise, and at the start the
// values where a reduction can go wrong (full scale, past it, half steps).
std::vector<double> wideSignal(size_t n, uint32_t seed) {
    std::vector<double> v(n);
    // The seed fixes the noise. ReadsWhatSoxDecodes relies on it: it calls this again with the
    // same length and seed to get the floats the file must hold.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-0.1, 0.1);
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
        // The step grows from 0.01 to nearly 0.21 radians over 3000 values, then starts again. The
        // sweep runs over interleaved samples, not over frames.
        phase += 0.01 + 0.2 * double(i % 3000) / 3000.0;
        // 1.1 of sine plus 0.1 of noise passes full scale, so integer formats clip here while
        // float formats must keep the excess.
        v[i] = 1.1 * std::sin(phase) + noise(rng);
    }
    // At 16 bits, 0.5 / 32768 lies halfway between 0 and 1, and 32767.5 / 32768 halfway between
    // the top value and one past it. 1e-9 is about two steps of a 32-bit sample but rounds to zero
    // at 24 bits.
    const double edges[] = {1.0,
                            -1.0,
                            1.5,
                            -1.5,
                            0.5 / 32768.0,
                            -0.5 / 32768.0,
                            1.5 / 32768.0,
                            32767.5 / 32768.0,
                            -32768.5 / 32768.0,
                            0.0,
                            1e-9,
                            -1e-9};
    // Overwrites the first twelve values. In a stereo file they alternate between the channels, so
    // a channel gets half of them.
    for (size_t i = 0; i < std::size(edges) && i < n; ++i)
        v[i] = edges[i];
    return v;
}

// Writes the samples low byte first, as a WAVE file stores them. The tag must be the effective
// one: an extensible file passes its sub-format, since 0xFFFE would fall through to the integer
// branch.
Bytes encodeSamples(const std::vector<double> &v, uint16_t tag, uint16_t bits) {
    Bytes out;
    for (double d : v) {
        if (tag == 3 && bits == 32) {
            const float f = float(d);
            uint32_t u;
            // Copies the bit pattern; a pointer cast would break the aliasing rules. The shifts
            // below then fix the byte order whatever the host's is.
            std::memcpy(&u, &f, 4);
            out.insert(out.end(),
                       {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)});
        } else if (tag == 3) {
            uint64_t u;
            std::memcpy(&u, &d, 8);
            for (int k = 0; k < 8; ++k)
                out.push_back(uint8_t(u >> (8 * k)));
        } else {
            // Full scale is 2^(bits-1): 32768 for 16 bits, 8388608 for 24.
            const double scale = std::ldexp(1.0, bits - 1);
            // Rounds halves away from zero, then clamps, because the positive side is one step
            // shorter. At 16 bits 1.0 gives 32768 and becomes 32767, 1.5 gives 49152 and becomes
            // 32767 too, and -1.5 becomes -32768.
            const double s = std::clamp(std::round(d * scale), -scale, scale - 1);
            const int64_t i = int64_t(s);
            if (bits == 8) {
                // 8-bit WAVE samples are unsigned with silence at 128, so -128 is stored as 0 and
                // 127 as 255.
                out.push_back(uint8_t(i + 128));
            } else {
                // The unsigned cast gives two's complement, so the low bytes are right for
                // negative values: -1 at 24 bits is written as FF FF FF.
                for (int k = 0; k < bits / 8; ++k)
                    out.push_back(uint8_t(uint64_t(i) >> (8 * k)));
            }
        }
    }
    return out;
}

Bytes fmtOf(const Fmt &f) {
    // Bytes of a frame: 24-bit stereo gives 2 * 3 = 6, and at 48000 Hz 288000 bytes per second. A
    // reader may refuse a header where these disagree, as the FrameSizeWrong case expects.
    const uint16_t align = uint16_t(f.channels * (f.bits / 8));
    if (f.tag != 0xFFFE)
        return fx::fmtRaw(f.tag, f.channels, f.rate, f.rate * align, align, f.bits);
    // The sub-format sits in the first two bytes, low byte first. The other fourteen are the same
    // for every row, so integer and float files differ in the first byte.
    const Bytes guid = {uint8_t(f.sub),
                        uint8_t(f.sub >> 8),
                        0,
                        0,
                        0,
                        0,
                        0x10,
                        0,
                        0x80,
                        0,
                        0,
                        0xAA,
                        0,
                        0x38,
                        0x9B,
                        0x71};
    // The 22 extra bytes are 2 for the valid bits, 4 for the speaker mask and 16 for the GUID.
    // Mask 3 is front left and right, 4 the front centre. The valid bits equal the container's
    // width here.
    return fx::fmtRaw(0xFFFE, f.channels, f.rate, f.rate * align, align, f.bits, 22,
                      fx::cat({fx::le16(f.bits), fx::le32(f.channels == 2 ? 3 : 4), guid}));
}

// ReadersOnSeveralThreadsReadAlike picks a row by its index, 9, and counts on it being stereo, so
// new rows belong at the end. Names become test names and file names: they must be unique and made
// of letters, digits and underscores.
const Fmt kFormats[] = {
    {"Pcm8Mono", 1, 0, 8, 1, 11025, 3001},
    {"Pcm16Stereo", 1, 0, 16, 2, 22050, 5000},
    {"Pcm24Stereo", 1, 0, 24, 2, 48000, 4001},
    {"Pcm32Mono", 1, 0, 32, 1, 44100, 4000},
    {"Float32Stereo", 3, 0, 32, 2, 44100, 3000},
    {"Float64Mono", 3, 0, 64, 1, 8000, 2500},
    {"Extensible24Stereo", 0xFFFE, 1, 24, 2, 96000, 3000},
    {"ExtensibleFloatMono", 0xFFFE, 3, 32, 1, 32000, 2000},
    // ADPCM as the export writes it: mono, a short last block with an odd
    // number of codes (one frame more decoded than "fact" counts).
    {"AdpcmMonoExport", 2, 0, 16, 1, 11025, 11025 * 2 + 77},
    // As the recommended options write it: a full last block of silence.
    {"AdpcmStereoFullBlock", 2, 1, 16, 2, 22050, 22050 + 301},
};

std::string nameOf(const ::testing::TestParamInfo<Fmt> &i) {
    return i.param.name;
}

// Lets unique_ptr close a reader on every way out of a test, a failed ASSERT included. unique_ptr
// does not call it for a null pointer.
struct Closer {
    void operator()(MorvanteReader *r) const { MorvanteReaderClose(r); }
};
using Reader = std::unique_ptr<MorvanteReader, Closer>;

// cbStruct has to be set before the call, as with the library's other records. A failure is noted
// with EXPECT, since ASSERT cannot be used in a function that returns a value; the test then goes
// on.
MorvanteReaderInfo infoOf(const MorvanteReader *r) {
    MorvanteReaderInfo i{};
    i.cbStruct = sizeof i;
    EXPECT_EQ(MorvanteReaderGetInfo(r, &i), MORVANTE_ERR_NONE);
    return i;
}

// Everything from the position on, in reads of an awkward size.
template <class T> std::vector<T> readRest(MorvanteReader *r, uint32_t piece = 777) {
    const uint32_t ch = infoOf(r).nChannels;
    // Reads count frames, the buffer holds samples, hence the factor ch here and in the insert
    // below.
    std::vector<T> all, buf(size_t(piece) * ch);
    for (;;) {
        int64_t n;
        // It must be decided at compile time: buf.data() is a T pointer, and the call for the
        // other type would not compile.
        if constexpr (std::is_same_v<T, float>)
            n = MorvanteReaderReadFloat(r, buf.data(), piece);
        else
            n = MorvanteReaderRead(r, buf.data(), piece);
        EXPECT_GE(n, 0);
        // Zero is the end of the data and a negative value an error. Both leave the loop, so a
        // failing reader cannot hang the test; the EXPECT above has recorded the error.
        if (n <= 0) break;
        all.insert(all.end(), buf.begin(), buf.begin() + n * ch);
    }
    return all;
}

// Takes the bytes in the host's order, which agrees with the file's on a little-endian machine. An
// odd last byte is dropped by the division.
std::vector<int16_t> samples16(const Bytes &b) {
    std::vector<int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

class ReaderTest : public LibraryTest {
  protected:
    // Writes the file of a format and returns its path.
    std::string make(const Fmt &f) {
        if (f.tag == 2) {
            // The source carries an INFO name ahead of the samples.
            // MemoryAndTheHostsIoReadAsTheFile looks for it in the ADPCM file, so it also depends
            // on both writers carrying the list over, and ahead of the data for the stream.
            const std::string pcm = tmp.write(
                std::string(f.name) + "-src.wav",
                fx::wave({fx::chunk("fmt ", fx::fmtPcm(f.channels, f.rate, 16)),
                          fx::infoList({{"INAM", "Reader"}}),
                          fx::chunk("data", fx::signal(f.frames, f.channels, 16, f.frames))}));
            const std::string out = tmp.file(std::string(f.name) + ".wav");
            if (f.sub == 0) {
                EXPECT_EQ(CONVERT2ADPCM(0, pcm.c_str(), out.c_str()), MORVANTE_ERR_NONE);
            } else {
                MorvanteEncodeOptions o;
                MorvanteEncodeOptionsInit(&o);
                EXPECT_EQ(MorvanteEncodeFile(pcm.c_str(), out.c_str(), &o), MORVANTE_ERR_NONE);
            }
            return out;
        }
        // Length and seed must stay as in ReadsWhatSoxDecodes, which rebuilds this signal to check
        // the float formats.
        const auto v = wideSignal(size_t(f.frames) * f.channels, f.frames);
        return tmp.write(
            std::string(f.name) + ".wav",
            fx::wave(
                {fx::chunk("fmt ", fmtOf(f)), fx::infoList({{"INAM", "Reader"}}),
                 fx::chunk("data", encodeSamples(v, f.tag == 0xFFFE ? f.sub : f.tag, f.bits))}));
    }
    // A failed open is reported here with the path and reason. The caller still has to ASSERT the
    // returned Reader, because a null one would go into the next call.
    Reader open(const std::string &path) {
        MorvanteReader *r = nullptr;
        EXPECT_EQ(MorvanteReaderOpen(path.c_str(), &r), MORVANTE_ERR_NONE)
            << path << ": " << MorvanteGetErrorReason();
        return Reader(r);
    }
    // What sox decodes a file to: 16-bit integers or 32-bit floats, no dither.
    Bytes sox(const std::string &path, bool fFloat) {
        // The same name serves every call; the bytes are read into memory before returning, so a
        // second decoding may overwrite the file.
        const std::string raw = tmp.file("sox.raw");
        const auto r =
            fx::run("sox -D " + fx::shq(path) + " -t raw " +
                    (fFloat ? "-e floating-point -b 32 " : "-e signed -b 16 ") + fx::shq(raw));
        EXPECT_EQ(r.status, 0) << r.err;
        return fx::readFile(raw);
    }
};

class ReaderFormats : public ReaderTest, public ::testing::WithParamInterface<Fmt> {};

TEST_P(ReaderFormats, ReadsWhatSoxDecodes) {
    // Without sox the test ends here and compares nothing.
    if (!fx::havePeers({"sox"})) return;
    const Fmt &f = GetParam();
    const std::string path = make(f);
    Reader r = open(path);
    ASSERT_TRUE(r);
    const MorvanteReaderInfo i = infoOf(r.get());
    EXPECT_EQ(i.nChannels, f.channels);
    EXPECT_EQ(i.nSamplesPerSec, f.rate);
    EXPECT_EQ(i.wFormatTag, f.tag);
    // A plain header has no sub-format of its own; the reader is expected to repeat its tag there.
    EXPECT_EQ(i.wSubFormat, f.tag == 0xFFFE ? f.sub : f.tag);
    EXPECT_EQ(i.qwFrames, f.frames) << "ADPCM is cut at the fact count";
    EXPECT_EQ(i.fStream, 0);

    const std::vector<int16_t> ours = readRest<int16_t>(r.get());
    ASSERT_EQ(ours.size(), size_t(f.frames) * f.channels);
    std::vector<int16_t> theirs = samples16(sox(path, false));
    // sox decodes every frame the ADPCM blocks hold, the padding too.
    if (f.tag == 2) {
        // Checked before the resize, which would otherwise pad a too short decoding with zeros.
        // AdpcmMonoExport shows the surplus: 22127 frames are 44 blocks of 500 and 127 more; those
        // need 125 codes after the header's two samples, and 63 bytes hold 126, so the blocks
        // decode to 22128.
        ASSERT_GE(theirs.size(), ours.size());
        theirs.resize(ours.size());
    }
    EXPECT_EQ(ours, theirs);

    // Floats: of integer samples, exactly what sox gives (both divide by
    // full scale); of float samples, the samples as stored.
    ASSERT_EQ(MorvanteReaderSeek(r.get(), 0), MORVANTE_ERR_NONE);
    const std::vector<float> fl = readRest<float>(r.get());
    ASSERT_EQ(fl.size(), ours.size());
    // Both ways of declaring float data count, the plain tag and the extensible sub-format.
    const bool fFloatData = f.tag == 3 || (f.tag == 0xFFFE && f.sub == 3);
    if (!fFloatData) {
        Bytes raw = sox(path, true);
        // Cuts the ADPCM padding as above. The memcpy below copies raw.size() bytes, so with the
        // padding left in it would run past the end of theirsF.
        raw.resize(fl.size() * 4);
        std::vector<float> theirsF(fl.size());
        std::memcpy(theirsF.data(), raw.data(), raw.size());
        // sox keeps 24 bits of a 32-bit sample, on a grid of 2^-24 whatever
        // its size, ties upward; the reader rounds to the float nearest (ties
        // to even), so the two stay within one step of that grid.
        const float tolerance = f.bits == 32 ? std::ldexp(1.0f, -24) : 0.0f;
        // The tolerance is above zero for Pcm32Mono alone. Samples of up to 24 bits fit a float's
        // significand exactly, so there the two must be equal.
        for (size_t k = 0; k < fl.size(); ++k)
            ASSERT_LE(std::fabs(fl[k] - theirsF[k]), tolerance) << "sample " << k;
    } else {
        // Values past full scale must come back unclipped: the 1.5 among the edges stays 1.5.
        // Float64Mono is compared after one rounding to float, the one the reader has to make too.
        const auto v = wideSignal(size_t(f.frames) * f.channels, f.frames);
        for (size_t k = 0; k < fl.size(); ++k)
            ASSERT_EQ(fl[k], float(v[k])) << "sample " << k;
    }
}

TEST_P(ReaderFormats, ASeekGivesTheWholeReadFromThatFrame) {
    const Fmt &f = GetParam();
    Reader r = open(make(f));
    ASSERT_TRUE(r);
    // This leaves the reader at its end, so the first seek below also tests going back from there.
    const std::vector<int16_t> all = readRest<int16_t>(r.get());
    const uint64_t frames = infoOf(r.get()).qwFrames;
    ASSERT_EQ(all.size(), frames * f.channels);
    // Seeded from the row, so a failing target comes up again on the next run.
    std::mt19937 rng(f.frames);
    // frames itself is a valid target, from which a read gives nothing. 499 to 501 lie around the
    // start of the second block of a mono 256-byte ADPCM file, where a decoder has to change
    // blocks.
    std::vector<uint64_t> targets = {0, frames - 1, frames, 1, 2, 499, 500, 501, 1011, 1012};
    for (int k = 0; k < 40; ++k)
        targets.push_back(std::uniform_int_distribution<uint64_t>(0, frames)(rng));
    // Longer than two 500-frame blocks, so a full read in the mono ADPCM file carries on over
    // block borders after the seek.
    std::vector<int16_t> buf(1300 * f.channels);
    for (uint64_t at : targets) {
        if (at > frames) continue;
        ASSERT_EQ(MorvanteReaderSeek(r.get(), at), MORVANTE_ERR_NONE) << at;
        uint64_t pos = 0;
        ASSERT_EQ(MorvanteReaderTell(r.get(), &pos), MORVANTE_ERR_NONE);
        EXPECT_EQ(pos, at);
        const int64_t n = MorvanteReaderRead(r.get(), buf.data(), 1300);
        // Near the end the count is short: at frames - 1 it is 1, at frames 0. An error code,
        // being negative, turns into a huge unsigned number and fails here as well.
        ASSERT_EQ(uint64_t(n), std::min<uint64_t>(1300, frames - at)) << at;
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n * f.channels,
                               all.begin() + long(at * f.channels)))
            << "from frame " << at;
    }
    // One past the end is the first position refused; the end itself was accepted above.
    EXPECT_EQ(MorvanteReaderSeek(r.get(), frames + 1), MORVANTE_ERR_BADPARAM);
    EXPECT_NE(std::string(MorvanteGetErrorReason()), "");
    uint64_t pos = 0;
    MorvanteReaderTell(r.get(), &pos);
    EXPECT_LE(pos, frames) << "a refused seek leaves the position";
}

// A host's memory and its callbacks, seekable or a stream.
struct HostBytes {
    Bytes bytes;
    bool fail = false;
    // Where the last read that returned bytes ended. It equals the furthest offset as long as the
    // reads go forward, and wentBack tells when they did not.
    uint64_t furthest = 0;
    // Stays set until a test clears it.
    bool wentBack = false;
    // Returns the bytes copied, 0 at or past the end, -1 when the host is told to fail. The user
    // pointer is the HostBytes passed to MorvanteReaderOpenIO.
    static int64_t readAt(void *u, uint64_t off, void *p, uint32_t cb) {
        auto *h = static_cast<HostBytes *>(u);
        if (h->fail) return -1;
        // An offset equal to the last end is the normal next read, and a larger one skips forward;
        // a smaller one is what a stream cannot do.
        if (off < h->furthest) h->wentBack = true;
        // Has to come before the subtraction below, which is unsigned and would wrap for an offset
        // past the end.
        if (off >= h->bytes.size()) return 0;
        // A request that passes the end gets what is left: with 10 bytes remaining, a request for
        // 4096 returns 10.
        const size_t n = std::min<size_t>(cb, h->bytes.size() - off);
        std::memcpy(p, h->bytes.data() + off, n);
        h->furthest = off + n;
        return int64_t(n);
    }
    static int64_t size(void *u) { return int64_t(static_cast<HostBytes *>(u)->bytes.size()); }
};

// A missing pfnSize is what makes the source a stream; the read callback is the same in both
// cases.
MorvanteIO ioRecord(bool fStream) {
    MorvanteIO io{};
    io.cbStruct = sizeof io;
    io.pfnReadAt = HostBytes::readAt;
    io.pfnSize = fStream ? nullptr : HostBytes::size;
    return io;
}

TEST_P(ReaderFormats, MemoryAndTheHostsIoReadAsTheFile) {
    const Fmt &f = GetParam();
    const std::string path = make(f);
    Reader file = open(path);
    ASSERT_TRUE(file);
    // The file's own reading is the reference for the three other sources, in both sample types.
    const std::vector<int16_t> want = readRest<int16_t>(file.get());
    ASSERT_EQ(MorvanteReaderSeek(file.get(), 0), MORVANTE_ERR_NONE);
    const std::vector<float> wantF = readRest<float>(file.get());
    const uint64_t frames = infoOf(file.get()).qwFrames;

    HostBytes host{fx::readFile(path)};
    for (int how : {0, 1, 2}) { // memory, seekable I/O, stream
        SCOPED_TRACE(how == 0 ? "memory" : how == 1 ? "I/O" : "stream");
        // The passes share one host. Without this reset the offset left by the seekable pass would
        // make the stream's first read, at the start of the file, look like a step back.
        host.furthest = 0;
        host.wentBack = false;
        MorvanteReader *p = nullptr;
        const MorvanteIO io = ioRecord(how == 2);
        ASSERT_EQ(how == 0 ? MorvanteReaderOpenMemory(host.bytes.data(), host.bytes.size(), &p)
                           : MorvanteReaderOpenIO(&io, &host, &p),
                  MORVANTE_ERR_NONE)
            << MorvanteGetErrorReason();
        // Declared after io and host, so it is closed before they go out of scope.
        Reader r(p);
        const MorvanteReaderInfo i = infoOf(r.get());
        EXPECT_EQ(i.fStream, how == 2 ? 1 : 0);
        EXPECT_EQ(i.qwFrames, frames);
        MorvanteInfoItem item{};
        item.cbStruct = sizeof item;
        // make puts the INFO list ahead of the data, so a stream has met it too by the time it is
        // open.
        ASSERT_EQ(MorvanteReaderGetInfoItem(r.get(), 0, &item), MORVANTE_ERR_NONE);
        EXPECT_EQ(std::string(item.pText, item.cchText), "Reader");
        if (how < 2) {
            EXPECT_EQ(readRest<int16_t>(r.get()), want);
            ASSERT_EQ(MorvanteReaderSeek(r.get(), 0), MORVANTE_ERR_NONE);
            EXPECT_EQ(readRest<float>(r.get()), wantF);
            continue;
        }
        // A stream: read a part, seek forward past some, read the rest.
        std::vector<int16_t> head(size_t(1000) * f.channels);
        ASSERT_EQ(MorvanteReaderRead(r.get(), head.data(), 1000), 1000);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), want.begin()));
        // The position is 1000 after the read. The refusal must not disturb it, as the forward
        // seek and the reads below go on from there.
        EXPECT_EQ(MorvanteReaderSeek(r.get(), 10), MORVANTE_ERR_BADPARAM) << "no seek back";
        // Skips 777 frames and lands inside a block of the mono ADPCM file (frames 1500 to 1999),
        // so the decoder has to start a block and drop its first 277 frames.
        ASSERT_EQ(MorvanteReaderSeek(r.get(), 1777), MORVANTE_ERR_NONE);
        const std::vector<int16_t> rest = readRest<int16_t>(r.get());
        EXPECT_EQ(rest, std::vector<int16_t>(want.begin() + 1777 * f.channels, want.end()));
        // Covers the whole life of the reader: the headers, the refused seek, the skip and the
        // reads to the end.
        EXPECT_FALSE(host.wentBack) << "a stream is read front to back";
        // A read at the end keeps returning 0, not an error.
        EXPECT_EQ(MorvanteReaderRead(r.get(), head.data(), 10), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ReaderFormats, ::testing::ValuesIn(kFormats), nameOf);

// The 16-bit samples read from a wider file are those the encoder encodes:
// they encode, as a 16-bit file, to the same bytes as the wide file does.
TEST_F(ReaderTest, WideSamplesReadAsTheEncoderReducesThem) {
    for (const Fmt &f : kFormats) {
        // ADPCM and formats of up to 16 bits have nothing to reduce.
        if (f.tag == 2 || f.bits <= 16) continue;
        SCOPED_TRACE(f.name);
        const std::string wide = make(f);
        Reader r = open(wide);
        ASSERT_TRUE(r);
        const std::vector<int16_t> s = readRest<int16_t>(r.get());
        Bytes pcm(s.size() * 2);
        std::memcpy(pcm.data(), s.data(), pcm.size());
        const std::string narrow =
            tmp.write("narrow.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(f.channels, f.rate, 16)),
                                              fx::chunk("data", pcm)}));
        const std::string a = tmp.file("a.wav"), b = tmp.file("b.wav");
        ASSERT_EQ(MorvanteEncodeFile(wide.c_str(), a.c_str(), nullptr), MORVANTE_ERR_NONE)
            << MorvanteGetErrorReason();
        ASSERT_EQ(MorvanteEncodeFile(narrow.c_str(), b.c_str(), nullptr), MORVANTE_ERR_NONE);
        // The data chunks alone are compared, because the wide file has an INFO list and the
        // narrow one does not. A sample rounded differently by the reader would feed the encoder
        // other input and can show up here.
        EXPECT_EQ(fx::parseRiff(fx::readFile(a)).find("data")->data,
                  fx::parseRiff(fx::readFile(b)).find("data")->data);
    }
}

// Mono 11025 Hz ADPCM of three 256-byte blocks, the second one damaged.
Bytes damagedAdpcm(const std::string &pcmPath, const std::string &adpcmPath) {
    (void)pcmPath;
    Bytes file = fx::readFile(adpcmPath);
    const fx::ParsedRiff riff = fx::parseRiff(file);
    const fx::ParsedChunk *d = riff.find("data");
    // offset is that of the chunk's header: 8 skips its id and size, 256 the first block. That
    // leaves the first byte of the second block, which in a mono block is the pair index.
    file[d->offset + 8 + 256] = 7; // a pair index the format does not hold
    return file;
}

TEST_F(ReaderTest, ADamagedBlockReadsAsSilenceAndIsCountedOnce) {
    // 1400 frames make blocks of 500, 500 and 400, so the damaged one has a good one on either
    // side.
    const std::string pcm =
        tmp.write("src.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)),
                                       fx::chunk("data", fx::signal(1400, 1, 16))}));
    const std::string good = tmp.file("good.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, pcm.c_str(), good.c_str()), MORVANTE_ERR_NONE);
    const std::string bad = tmp.write("bad.wav", damagedAdpcm(pcm, good));

    // The conversion's samples, cut at "fact", and its damage record.
    const std::string out = tmp.file("out.wav");
    MorvanteDecodeOptions o{};
    o.cbStruct = sizeof o;
    // The reader stops at the fact count, so the conversion has to as well for the samples to be
    // comparable.
    o.fCutAtFact = 1;
    ASSERT_EQ(MorvanteDecodeFile(bad.c_str(), out.c_str(), &o), MORVANTE_ERR_NONE);
    MorvanteDamage conv{};
    conv.cbStruct = sizeof conv;
    ASSERT_EQ(MorvanteGetDamage(&conv), MORVANTE_ERR_NONE);
    ASSERT_EQ(conv.dwBlocks, 1u);
    const std::vector<int16_t> want =
        samples16(fx::parseRiff(fx::readFile(out)).find("data")->data);

    Reader r = open(bad);
    ASSERT_TRUE(r);
    MorvanteDamage d{};
    d.cbStruct = sizeof d;
    ASSERT_EQ(MorvanteReaderGetDamage(r.get(), &d), MORVANTE_ERR_NONE);
    EXPECT_EQ(d.dwBlocks, 0u) << "nothing read yet";
    std::vector<int16_t> head(400);
    // Frames 0 to 399 lie within the first block of 500, so this read has no need of the damaged
    // one.
    ASSERT_EQ(MorvanteReaderRead(r.get(), head.data(), 400), 400);
    MorvanteReaderGetDamage(r.get(), &d);
    EXPECT_EQ(d.dwBlocks, 0u) << "the damaged block is not read yet";
    // Starting over decodes the first block a second time, then meets the damage for the first
    // time in the reads that follow.
    ASSERT_EQ(MorvanteReaderSeek(r.get(), 0), MORVANTE_ERR_NONE);
    const std::vector<int16_t> all = readRest<int16_t>(r.get());
    EXPECT_EQ(all, want);
    ASSERT_EQ(all.size(), 1400u);
    EXPECT_TRUE(
        std::all_of(all.begin() + 500, all.begin() + 1000, [](int16_t s) { return s == 0; }));
    // Read again: still one block.
    ASSERT_EQ(MorvanteReaderSeek(r.get(), 600), MORVANTE_ERR_NONE);
    readRest<int16_t>(r.get());
    MorvanteReaderGetDamage(r.get(), &d);
    EXPECT_EQ(d.dwBlocks, 1u);
    EXPECT_EQ(d.dwFirstBlock, conv.dwFirstBlock);
    EXPECT_EQ(d.dwFirstFrame, conv.dwFirstFrame);
    EXPECT_EQ(d.dwFirstFrames, conv.dwFirstFrames);
    // The index is the byte planted by damagedAdpcm. With seven pairs the valid indexes are 0 to
    // 6, so 7 is the first one refused.
    EXPECT_EQ(d.dwPairIndex, 7u);
    EXPECT_EQ(d.dwPairs, 7u);
}

TEST_F(ReaderTest, ACutOffSourceReadsWhatItHolds) {
    const std::string pcm =
        tmp.write("src.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 22050, 16)),
                                       fx::chunk("data", fx::signal(5000, 2, 16))}));
    const std::string adpcm = tmp.file("a.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, pcm.c_str(), adpcm.c_str()), MORVANTE_ERR_NONE);
    for (const std::string &whole : {pcm, adpcm}) {
        SCOPED_TRACE(whole);
        Bytes b = fx::readFile(whole);
        const size_t dataAt = fx::parseRiff(b).find("data")->offset + 8;
        // The chunk sizes in the headers still promise the whole length. For the stereo 16-bit
        // file 3001 bytes are 750 frames of 4 bytes and one stray byte.
        b.resize(dataAt + 3001); // inside a frame, and inside a block
        const std::string cut = tmp.write("cut.wav", b);
        const std::string out = tmp.file("out.wav");
        // What the conversions take the file to hold.
        std::vector<int16_t> want;
        if (whole == adpcm) {
            ASSERT_EQ(CONVERT2PCM(0, cut.c_str(), out.c_str(), 16), MORVANTE_ERR_NONE);
            want = samples16(fx::parseRiff(fx::readFile(out)).find("data")->data);
        } else {
            // 3000 bytes are the 750 whole frames; the stray byte must not come out as a sample.
            want = samples16(Bytes(b.begin() + long(dataAt), b.begin() + long(dataAt + 3000)));
        }
        Bytes stream = b;
        // 0 opens the cut file by path, 1 hands the same bytes over as a stream.
        for (int how : {0, 1}) {
            MorvanteReader *p = nullptr;
            HostBytes host{stream};
            const MorvanteIO io = ioRecord(true);
            ASSERT_EQ(how == 0 ? MorvanteReaderOpen(cut.c_str(), &p)
                               : MorvanteReaderOpenIO(&io, &host, &p),
                      MORVANTE_ERR_NONE);
            Reader r(p);
            // A stream cannot know yet that it is cut off, so its count is checked after the reads
            // below.
            if (how == 0) {
                EXPECT_EQ(infoOf(r.get()).qwFrames, want.size() / 2);
            }
            EXPECT_EQ(readRest<int16_t>(r.get()), want);
            EXPECT_EQ(infoOf(r.get()).qwFrames, want.size() / 2)
                << "a stream's count is what it held once its end is met";
        }
    }
}

TEST_F(ReaderTest, AStreamStopsAtTheData) {
    // "fact" and INFO after the data: a seekable source sees them, a stream
    // does not, and reads every frame the blocks hold.
    const std::string pcm =
        tmp.write("src.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)),
                                       fx::chunk("data", fx::signal(1201, 1, 16))}));
    const std::string adpcm = tmp.file("a.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, pcm.c_str(), adpcm.c_str()), MORVANTE_ERR_NONE);
    const fx::ParsedRiff riff = fx::parseRiff(fx::readFile(adpcm));
    // Rebuilds the file from the encoder's own format and data chunks, with the count moved behind
    // the data.
    const Bytes file = fx::wave(
        {fx::chunk("fmt ", riff.find("fmt ")->data), fx::chunk("data", riff.find("data")->data),
         fx::chunk("fact", fx::le32(1201)), fx::infoList({{"INAM", "After"}})});
    for (bool fStream : {false, true}) {
        HostBytes host{file};
        const MorvanteIO io = ioRecord(fStream);
        MorvanteReader *p = nullptr;
        ASSERT_EQ(MorvanteReaderOpenIO(&io, &host, &p), MORVANTE_ERR_NONE);
        Reader r(p);
        const MorvanteReaderInfo i = infoOf(r.get());
        // The seekable source lists fmt, data, fact and LIST; the stream has got as far as data.
        EXPECT_EQ(i.nChunks, fStream ? 2u : 4u);
        EXPECT_EQ(i.nInfoItems, fStream ? 0u : 1u);
        MorvanteChunkInfo c{};
        c.cbStruct = sizeof c;
        ASSERT_EQ(MorvanteReaderGetChunk(r.get(), 1, &c), MORVANTE_ERR_NONE);
        EXPECT_STREQ(c.szId, "data");
        // Indexes run from 0, so the count itself is the first one without a chunk.
        EXPECT_EQ(MorvanteReaderGetChunk(r.get(), i.nChunks, &c), MORVANTE_ERR_NOITEM);
        // 1201 frames are two blocks of 500 and 201 more. Those need 199 codes, 100 bytes hold
        // 200, and with the header's two samples the last block decodes to 202, in total 1202.
        EXPECT_EQ(i.qwFrames, fStream ? 1202u : 1201u) << "no fact seen: the blocks' frames";
        EXPECT_EQ(readRest<int16_t>(r.get()).size(), i.qwFrames);
    }
}

TEST_F(ReaderTest, RefusesWhatItCannotRead) {
    const struct {
        const char *name;
        Bytes file;
        int32_t result;
        const char *reason; // a part of the reason, or null
    } cases[] = {
        {"NotRiff", fx::str("hello, this is no wave file at all"), MORVANTE_ERR_NOTWAVE, nullptr},
        {"NoFormat", fx::wave({fx::chunk("data", fx::zeros(8))}), MORVANTE_ERR_NOFORMAT, nullptr},
        {"Mpeg3",
         fx::wave({fx::chunk("fmt ", fx::fmtRaw(0x55, 1, 8000, 8000, 1, 8, 0)),
                   fx::chunk("fact", fx::le32(4)), fx::chunk("data", fx::zeros(4))}),
         MORVANTE_ERR_BADSOURCE, "format tag 0x0055"},
        // A plain header's 12 bits are read as their 16-bit container; the
        // extensible header says its container is 12 bits.
        {"Pcm12",
         fx::wave({fx::chunk("fmt ", fx::fmtRaw(0xFFFE, 1, 8000, 16000, 2, 12, 22,
                                                fx::cat({fx::le16(12), fx::le32(4), fx::le16(1),
                                                         fx::le32(0), fx::le16(0x10),
                                                         fx::Bytes{0x80, 0, 0, 0xAA, 0, 0x38, 0x9B,
                                                                   0x71}}))),
                   fx::chunk("data", fx::zeros(4))}),
         MORVANTE_ERR_BADSOURCE, "12-bit PCM"},
        {"FrameSizeWrong",
         fx::wave({fx::chunk("fmt ", fx::fmtRaw(1, 2, 8000, 16000, 2, 16)),
                   fx::chunk("data", fx::zeros(4))}),
         MORVANTE_ERR_BADSOURCE, "frame size"},
        {"ExtensibleCut",
         fx::wave({fx::chunk("fmt ", fx::fmtRaw(0xFFFE, 1, 8000, 16000, 2, 16, 22)),
                   fx::chunk("data", fx::zeros(4))}),
         MORVANTE_ERR_BADSOURCE, "cut short"},
        {"AdpcmOfThreeChannels",
         fx::wave({fx::chunk("fmt ", fx::fmtAdpcm(3, 11025, 256, 500)),
                   fx::chunk("fact", fx::le32(4)), fx::chunk("data", fx::zeros(300))}),
         MORVANTE_ERR_BADSOURCE, "ADPCM"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as a non-null value, so the check below proves that a refused open sets the
        // pointer to null.
        MorvanteReader *p = reinterpret_cast<MorvanteReader *>(1);
        EXPECT_EQ(MorvanteReaderOpenMemory(c.file.data(), c.file.size(), &p), c.result);
        EXPECT_EQ(p, nullptr);
        if (c.reason) {
            EXPECT_NE(std::string(MorvanteGetErrorReason()).find(c.reason), std::string::npos)
                << MorvanteGetErrorReason();
        }
    }
    MorvanteReader *p = nullptr;
    EXPECT_EQ(MorvanteReaderOpen(nullptr, &p), MORVANTE_ERR_BADPARAM);
    // A file that does not exist gives the same result as one that is no wave file.
    EXPECT_EQ(MorvanteReaderOpen(tmp.file("none.wav").c_str(), &p), MORVANTE_ERR_NOTWAVE);
    EXPECT_EQ(MorvanteReaderOpenMemory(nullptr, 4, &p), MORVANTE_ERR_BADPARAM);
    MorvanteIO io = ioRecord(false);
    io.pfnReadAt = nullptr;
    EXPECT_EQ(MorvanteReaderOpenIO(&io, nullptr, &p), MORVANTE_ERR_BADPARAM);
    // Built afresh, so that the record's size is its one defect; the case before had removed the
    // read callback.
    io = ioRecord(false);
    // Less than the record with its two callbacks takes.
    io.cbStruct = 8;
    EXPECT_EQ(MorvanteReaderOpenIO(&io, nullptr, &p), MORVANTE_ERR_BADPARAM);
    int16_t s[2];
    // A read returns a frame count, so errors come back negated; seek and open return the code as
    // it is.
    EXPECT_EQ(MorvanteReaderRead(nullptr, s, 1), -MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(MorvanteReaderSeek(nullptr, 0), MORVANTE_ERR_BADPARAM);
    // Closing null must be harmless; the test passes by getting past this call.
    MorvanteReaderClose(nullptr);
}

TEST_F(ReaderTest, AFailingHostReadIsAReadError) {
    // 200000 bytes of samples, so that much is left after the first read. The second read has to
    // go to the host for the failure to show: a reader that fetched far more ahead would need a
    // longer file here.
    HostBytes host{fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 16)),
                             fx::chunk("data", fx::signal(100000, 1, 16))})};
    const MorvanteIO io = ioRecord(false);
    MorvanteReader *p = nullptr;
    ASSERT_EQ(MorvanteReaderOpenIO(&io, &host, &p), MORVANTE_ERR_NONE);
    Reader r(p);
    std::vector<int16_t> buf(1000);
    ASSERT_EQ(MorvanteReaderRead(r.get(), buf.data(), 1000), 1000);
    host.fail = true;
    EXPECT_EQ(MorvanteReaderRead(r.get(), buf.data(), 1000), -MORVANTE_ERR_PLAYREAD);
    EXPECT_NE(std::string(MorvanteGetErrorReason()), "");
    uint64_t pos = 0;
    MorvanteReaderTell(r.get(), &pos);
    // The failed read must not move the position, or the read after it would skip frames.
    EXPECT_EQ(pos, 1000u);
    host.fail = false;
    // The error is not sticky: once the host answers again, the same reader gives a full count.
    EXPECT_EQ(MorvanteReaderRead(r.get(), buf.data(), 1000), 1000) << "a later read goes on";
}

TEST_F(ReaderTest, ReadersOnSeveralThreadsReadAlike) {
    const std::string path = make(kFormats[9]);
    Reader one = open(path);
    ASSERT_TRUE(one);
    const std::vector<int16_t> want = readRest<int16_t>(one.get());
    // Sized before the threads start, so each one writes its own element and no lock is needed.
    std::vector<std::vector<int16_t>> got(6);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            MorvanteReader *p = nullptr;
            // The element then stays empty, and the comparison after the joins reports it.
            if (MorvanteReaderOpen(path.c_str(), &p) != MORVANTE_ERR_NONE) return;
            Reader r(p);
            // The threads start at frames 0, 100 and so on to 500 and read in pieces of 313 to 318
            // frames, so they meet the block borders at different points.
            MorvanteReaderSeek(r.get(), t * 100);
            got[t] = readRest<int16_t>(r.get(), 313 + uint32_t(t));
        });
    // The results may be read after the joins, not before: until then the threads may still be
    // writing them.
    for (auto &th : threads)
        th.join();
    // The factor 2 is the channel count of the row chosen above.
    for (size_t t = 0; t < got.size(); ++t)
        EXPECT_EQ(got[t], std::vector<int16_t>(want.begin() + long(t * 100 * 2), want.end())) << t;
}

} // namespace

namespace {

// ADPCM files other encoders write: the reader gives what sox decodes, up to
// the "fact" count, and what the conversion decodes, cut there.
TEST_F(ReaderTest, TheirAdpcmFilesReadAsSoxAndTheConversionDecodeThem) {
    if (!fx::havePeers({"sox", "ffmpeg"})) return;
    const auto made = fx::peerAdpcmFiles(tmp, 1.7, {"sox", "sox-mono", "ffmpeg-2048"});
    ASSERT_EQ(made.size(), 3u);
    for (const auto &[maker, in] : made) {
        SCOPED_TRACE(maker);
        Reader r = open(in);
        ASSERT_TRUE(r);
        const std::vector<int16_t> ours = readRest<int16_t>(r.get());
        // Without this an empty reading would pass: the other decoding is cut to its length and
        // two empty vectors are equal.
        ASSERT_FALSE(ours.empty());
        std::vector<int16_t> theirs = samples16(sox(in, false));
        // sox may decode padding past the fact count, so it may have more samples but not fewer.
        ASSERT_GE(theirs.size(), ours.size());
        theirs.resize(ours.size());
        EXPECT_EQ(ours, theirs);
        const std::string out = tmp.file("out.wav");
        MorvanteDecodeOptions o{};
        o.cbStruct = sizeof o;
        // Cuts the conversion where the reader ends; otherwise padding in the last block would
        // make the lengths differ.
        o.fCutAtFact = 1;
        ASSERT_EQ(MorvanteDecodeFile(in.c_str(), out.c_str(), &o), MORVANTE_ERR_NONE);
        EXPECT_EQ(ours, samples16(fx::parseRiff(fx::readFile(out)).find("data")->data));
    }
}

} // namespace
