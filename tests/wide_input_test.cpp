// The wider inputs of encoding: any rate, the extensible header, 24/32-bit
// integer and float samples reduced to 16 bits, and refusals that say why.
// The conversion exports keep taking only what they always took.
#include "codec/adpcm.h"
#include "codec/pcm.h"
#include "convert/waveconv.h"
#include "morvante.h"
#include "platform/reason.h"
#include "support/libtest.h"
#include "support/run.h"
#include "waveio/waveio.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using fx::Bytes;

namespace {

// Reads little-endian and does not check bounds, so a caller must know that both bytes exist.
// chunkOf gives an empty result for a missing chunk.
uint16_t u16(const Bytes &b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}
// The top byte is widened to unsigned before its shift, because a byte of 0x80 or more moved up by
// 24 as an int would reach the sign bit.
uint32_t u32(const Bytes &b, size_t at) {
    return uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | uint32_t(b[at + 3]) << 24;
}

// An extensible "fmt " record: the 18-byte header with cbSize 22, the valid
// bits, the channel mask and the sub-format GUID of tag sub.
Bytes fmtExtensible(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t sub,
                    uint16_t validBits = 0) {
    // Bytes per frame, also used for the average rate: two channels of 24 bits give 6, and 48000
    // Hz then gives 288000 bytes per second.
    const uint16_t align = uint16_t(channels * bits / 8);
    // The sub-format GUID starts with the ordinary format tag in its first two bytes; the rest is
    // the same for each tag used here. That is how one helper makes both extensible PCM (1) and
    // extensible float (3).
    Bytes guid = fx::cat(
        {fx::le16(sub), Bytes(std::begin(kWaveSubFormatBase), std::end(kWaveSubFormatBase))});
    // The extension of 22 bytes is 2 of valid bits, 4 of channel mask and 16 of GUID, making 40
    // with the header. A validBits of 0 means that the samples fill their container. The mask is 3
    // for stereo and 4 for any other channel count, the three-channel refusal case included.
    return fx::fmtRaw(
        WAVE_FORMAT_EXTENSIBLE, channels, rate, rate * align, align, bits, 22,
        fx::cat({fx::le16(validBits ? validBits : bits), fx::le32(channels == 2 ? 3 : 4), guid}));
}

// Builds a plain header whose frame size and average rate agree with the other fields, so a
// refusal has to come from the tag, depth, rate or channels. The division drops fractions: 4-bit
// mono gives a frame size of 0, which the IMA ADPCM case at the end uses as a header without a
// block.
Bytes fmtOf(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    const uint16_t align = uint16_t(channels * bits / 8);
    return fx::fmtRaw(tag, channels, rate, rate * align, align, bits);
}

// Runs a file image through the conversion directly, past the exports. encode() writes the image
// to disk, opens it into source and converts it to out.wav, and chunkOf() takes the written file
// apart. The opened source stays in the fixture, so a test can look at it after the conversion.
class WideInput : public LibraryTest {
  protected:
    // The source is let go first, so that its open file and block do not outlive what the base
    // class takes down.
    void TearDown() override {
        source.reset();
        LibraryTest::TearDown();
    }
    // Encodes the file through the wider inputs; the result and, on success,
    // the written file.
    tWAVECONVRESULT encode(const Bytes &file, Bytes *out = nullptr) {
        // The names are the same on each call, so a second encode overwrites the files of the
        // first. A test that compares two results must keep the bytes and not the paths; in.wav
        // stays on disk for a test that wants to convert it again.
        const std::string in = tmp.write("in.wav", file), dst = tmp.file("out.wav");
        tWAVECONVRESULT r{};
        // Clears the reason left by an earlier call, so that the text read after encode() belongs
        // to this file.
        reasonClear();
        EXPECT_EQ(waveFileOpen(in.c_str(), WIO_OPEN_PLAIN_NOFACT, &source), WIOERR_NOERROR);
        if (!source) return r;
        // The job borrows the source and the output path as raw pointers, so both must stay alive
        // until WaveConvFile returns.
        const tWAVECONVIN job{source.get(), dst.c_str(), 0,  WaveConvStopGeneration(),
                              nullptr,      nullptr,     {}, true};
        WaveConvFile(&job, &r);
        // After a failed conversion the caller gets empty bytes, not whatever an earlier encode
        // left under the same name.
        if (out) *out = r.iError == WCERR_NONE ? fx::readFile(dst) : Bytes{};
        return r;
    }
    // A missing chunk and an empty one look alike to the caller, so tests check the size or the
    // conversion result before they index into it.
    static Bytes chunkOf(const Bytes &file, std::string_view id) {
        const fx::ParsedRiff r = fx::parseRiff(file);
        const fx::ParsedChunk *c = r.find(id);
        return c ? c->data : Bytes{};
    }
    WaveFileRef source;
};

// The default block for each rate, in both channel counts, and what a file
// written with it holds.
struct RateCase {
    const char *name;
    uint16_t channels;
    uint32_t rate;
    // For mono a block is 7 header bytes, which already carry two samples, and half a byte for
    // each further sample: 500 samples take 7 + 249 = 256. Stereo doubles this to 512 for the same
    // 500 frames.
    uint16_t blockAlign, samplesPerBlock;
    // Half a byte per sample plus 7 header bytes per block, for each channel, with the blocks per
    // second rounded up. Mono at 22050 Hz has 22050 / 1012, so 22 blocks, and 11025 + 22 * 7 =
    // 11179. At 1 Hz mono the half byte is cut to 0 and one block header remains, which gives 7.
    uint32_t avgBytes;
};

class WideRates : public WideInput, public ::testing::WithParamInterface<RateCase> {};

TEST_P(WideRates, BuildTheDefaultHeaderAndConvert) {
    const RateCase &c = GetParam();
    // Five frames over three whole blocks, so that the short last block is covered too. It is
    // written at its own size and not padded to a full block.
    const size_t frames = 3 * c.samplesPerBlock + 5;
    Bytes out;
    const tWAVECONVRESULT r =
        encode(fx::wave({fx::chunk("fmt ", fx::fmtPcm(c.channels, c.rate, 16)),
                         fx::chunk("data", fx::signal(frames, c.channels, 16))}),
               &out);
    ASSERT_EQ(r.iError, WCERR_NONE) << r.pszText << " / " << reasonText();
    const Bytes fmt = chunkOf(out, "fmt ");
    // Stops the test here if the size is wrong, since the reads below index the chunk without a
    // bounds check.
    ASSERT_EQ(fmt.size(), 50u);
    EXPECT_EQ(u16(fmt, 0), WAVE_FORMAT_ADPCM);
    EXPECT_EQ(u16(fmt, 2), c.channels);
    EXPECT_EQ(u32(fmt, 4), c.rate);
    EXPECT_EQ(u32(fmt, 8), c.avgBytes);
    EXPECT_EQ(u16(fmt, 12), c.blockAlign);
    EXPECT_EQ(u16(fmt, 18), c.samplesPerBlock);
    EXPECT_EQ(u32(chunkOf(out, "fact"), 0), frames);
    // Three whole blocks and one of five frames.
    EXPECT_EQ(chunkOf(out, "data").size(), 3u * c.blockAlign + adpcmBlockBytes(5, c.channels));

    // Where the exports take the rate too, they write the very same file.
    if (c.rate == 11025 || c.rate == 22050 || c.rate == 44100) {
        // Converts the in.wav that encode() left behind, so both ways start from the same bytes.
        // The comparison takes in the whole file, headers and chunk order included.
        const std::string in = tmp.file("in.wav"), legacy = tmp.file("legacy.wav");
        ASSERT_EQ(CONVERT2ADPCM(0, in.c_str(), legacy.c_str()), MORVANTE_ERR_NONE);
        EXPECT_EQ(fx::readFile(legacy), out);
    }
}

// The block sizes in these rows follow 256 bytes per channel times the whole part of rate / 11025,
// and at least 256. So 8000 and 16000 Hz both get 256, 32000 gets 512, and 384000 gets 34 * 256 =
// 8704. The 1 Hz and 384000 Hz rows are the two ends of the accepted range.
INSTANTIATE_TEST_SUITE_P(
    Rates, WideRates,
    ::testing::Values(RateCase{"Mono8000", 1, 8000, 256, 500, 4112},
                      RateCase{"Stereo8000", 2, 8000, 512, 500, 8224},
                      RateCase{"Mono16000", 1, 16000, 256, 500, 8224},
                      RateCase{"Mono22050", 1, 22050, 512, 1012, 11179},
                      RateCase{"Stereo22050", 2, 22050, 1024, 1012, 22358},
                      RateCase{"Mono32000", 1, 32000, 512, 1012, 16224},
                      RateCase{"Mono48000", 1, 48000, 1024, 2036, 24168},
                      RateCase{"Stereo48000", 2, 48000, 2048, 2036, 48336},
                      RateCase{"Mono96000", 1, 96000, 2048, 4084, 48168},
                      RateCase{"Mono1", 1, 1, 256, 500, 7}, RateCase{"Stereo1", 2, 1, 512, 500, 15},
                      RateCase{"Mono384000", 1, 384000, 8704, 17396, 192161},
                      RateCase{"Stereo384000", 2, 384000, 17408, 17396, 384322}),
    [](const auto &info) { return std::string(info.param.name); });

// Blocks of a chosen size: at least two frames, and within 16 bits of bytes.
TEST(EncodeHeader, ChosenFramesPerBlockAndTheLimits) {
    struct Case {
        uint32_t channels, rate, frames;
        int16_t ok;
        uint16_t align, spb;
    };
    // Mono needs 7 + (frames - 2) / 2 bytes, rounded up, so 3 frames take 8 and even 65535 frames
    // fit with 32774. Stereo needs 14 + (frames - 2): 65523 frames make 65535, the largest value a
    // 16-bit block size holds, and one frame more is refused.
    for (const Case &c :
         {Case{1, 8000, 2, 1, 7, 2}, Case{1, 8000, 3, 1, 8, 3}, Case{2, 48000, 1000, 1, 1012, 1000},
          Case{1, 8000, 65535, 1, 32774, 65535}, Case{2, 8000, 65535, 0, 0, 0},
          Case{2, 8000, 65523, 1, 65535, 65523}, Case{2, 8000, 65524, 0, 0, 0},
          Case{1, 8000, 1, 0, 0, 0}, Case{1, 0, 0, 0, 0, 0}, Case{1, 384001, 0, 0, 0, 0},
          Case{3, 8000, 0, 0, 0, 0}}) {
        // Starts zeroed because the refused rows expect zeros: a refusal must leave no half-built
        // block size or frame count in the header.
        adpcmwaveformat_tag h{};
        EXPECT_EQ(adpcmBuildEncodeHeader(c.channels, c.rate, c.frames, &h), c.ok)
            << c.channels << " " << c.rate << " " << c.frames;
        EXPECT_EQ(h.wfx.nBlockAlign, c.align) << c.frames;
        EXPECT_EQ(h.wSamplesPerBlock, c.spb) << c.frames;
    }
}

// The two exports take none of it: their results, texts and (empty) reason
// stay what they were.
TEST_F(WideInput, ExportsStillRefuseWhatTheyRefused) {
    struct Case {
        const char *name;
        Bytes file;
        int32_t error;
        const char *text; // null: the text is left as it was
    };
    const char *kNotPcm = "This PCM wave file is not valid for conversion!";
    const Bytes data = fx::chunk("data", fx::zeros(64));
    // Integer PCM at another rate or depth is recognised as PCM and refused as a bad source with
    // its own text, while the float tag fails earlier as not PCM and sets no text. The reason has
    // to stay empty in each case, because the exports do not report one for these files.
    for (const Case &c :
         {Case{"48000", fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 48000, 16)), data}),
               MORVANTE_ERR_BADSOURCE, kNotPcm},
          Case{"8000", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 16)), data}),
               MORVANTE_ERR_BADSOURCE, kNotPcm},
          Case{"24-bit", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 22050, 24)), data}),
               MORVANTE_ERR_BADSOURCE, kNotPcm},
          Case{"float", fx::wave({fx::chunk("fmt ", fmtOf(3, 1, 22050, 32)), data}),
               MORVANTE_ERR_NOTPCM, nullptr}}) {
        const std::string in = tmp.write("in.wav", c.file), out = tmp.file("out.wav");
        EXPECT_EQ(CONVERT2ADPCM(0, in.c_str(), out.c_str()), c.error) << c.name;
        if (c.text) {
            EXPECT_STREQ(MorvanteGetErrorText(), c.text) << c.name;
        }
        EXPECT_STREQ(MorvanteGetErrorReason(), "") << c.name;
    }
    // An extensible file without "fact" is still asked about by the exports.
    answer = MORVANTE_IDYES;
    const std::string in =
        tmp.write("ext.wav", fx::wave({fx::chunk("fmt ", fmtExtensible(1, 22050, 16, 1)), data}));
    // Boxes raised by the files in the loop above must not be counted for this one.
    boxes.clear();
    EXPECT_EQ(CONVERT2ADPCM(0, in.c_str(), tmp.file("out.wav").c_str()), MORVANTE_ERR_NOTPCM);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find("'fact'"), std::string::npos);
}

// Extensible 8 and 16-bit PCM is PCM: opened without the "fact" question,
// written byte for byte as the same samples in a plain header are.
TEST_F(WideInput, ExtensiblePcmConvertsAsPlainPcm) {
    for (const uint16_t bits : {8, 16}) {
        for (const uint16_t channels : {1, 2}) {
            // The seed differs for each pair of depth and channels, so each pass converts a
            // different signal. At 16000 Hz a block holds 500 frames, so 2100 frames end in a
            // short block of 100.
            const Bytes samples = fx::signal(2100, channels, bits, bits + channels);
            Bytes plain, ext;
            ASSERT_EQ(encode(fx::wave({fx::chunk("fmt ", fx::fmtPcm(channels, 16000, bits)),
                                       fx::chunk("data", samples)}),
                             &plain)
                          .iError,
                      WCERR_NONE);
            // Cleared after the plain file is done, so that the check below speaks for the
            // extensible file alone.
            boxes.clear();
            const tWAVECONVRESULT r =
                encode(fx::wave({fx::chunk("fmt ", fmtExtensible(channels, 16000, bits, 1)),
                                 fx::chunk("data", samples)}),
                       &ext);
            ASSERT_EQ(r.iError, WCERR_NONE) << reasonText();
            EXPECT_TRUE(boxes.empty()) << "no question for a file that needs no 'fact'";
            // The count must come from the data size, since the file has no "fact" to take it
            // from.
            EXPECT_EQ(source->lpwio->dwDataSamples, 2100u);
            EXPECT_EQ(ext, plain) << bits << "-bit, " << channels << " channel(s)";
        }
    }
}

// Each wider sample kind: the reduction, edge by edge.
TEST(ReduceTo16, RoundsAndClipsEachKind) {
    struct Case {
        const char *name;
        PcmWide kind;
        Bytes in;
        std::vector<int16_t> want;
    };
    // The floats are stored by bit pattern through memcpy, so that NaN and negative zero reach the
    // reduction unchanged.
    auto f32 = [](std::initializer_list<float> v) {
        Bytes b;
        for (float x : v) {
            uint32_t u;
            std::memcpy(&u, &x, 4);
            b = fx::cat({b, fx::le32(u)});
        }
        return b;
    };
    // The low 32 bits go first, which gives the little-endian order of a 64-bit sample in a file.
    auto f64 = [](std::initializer_list<double> v) {
        Bytes b;
        for (double x : v) {
            uint64_t u;
            std::memcpy(&u, &x, 8);
            b = fx::cat({b, fx::le32(uint32_t(u)), fx::le32(uint32_t(u >> 32))});
        }
        return b;
    };
    // Going through unsigned keeps the two's complement bits of a negative value, of which the low
    // three bytes are kept: -0x800000 is stored as 00 00 80.
    auto i24 = [](std::initializer_list<int32_t> v) {
        Bytes b;
        for (int32_t x : v) {
            const uint32_t u = uint32_t(x);
            b.insert(b.end(), {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16)});
        }
        return b;
    };
    auto i32 = [](std::initializer_list<int32_t> v) {
        Bytes b;
        for (int32_t x : v)
            b = fx::cat({b, fx::le32(uint32_t(x))});
        return b;
    };
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Rounding adds half a step and then rounds down, so exact halves go up on both sides of zero:
    // for 24 bits 0x80 gives 1, -0x80 gives 0 and -0x81 gives -1. Floats do the same, with 3 /
    // 65536 being 1.5 steps and giving 2. Full scale 1.0 would be 32768, so it is clipped to
    // 32767, as are larger values and infinity. NaN becomes 0.
    for (const Case &c : {
             Case{"Int24",
                  PcmWide::Int24,
                  i24({0x7FFFFF, -0x800000, 0, 0x7F, 0x80, -0x80, -0x81, 0x123456, 0x7FFF7F}),
                  {32767, -32768, 0, 0, 1, 0, -1, 0x1234, 32767}},
             Case{"Int32",
                  PcmWide::Int32,
                  i32({0x7FFFFFFF, INT32_MIN, 0x7FFF, 0x8000, -0x8000, -0x8001, 0x12345678}),
                  {32767, -32768, 0, 1, 0, -1, 0x1234}},
             Case{"Float32",
                  PcmWide::Float32,
                  f32({1.0f, -1.0f, 1.5f, -1.5f, 0.5f, nanf, 0.0f, -0.0f, 1.0f / 65536,
                       -1.0f / 65536, 12345.0f / 32768, 3.0f / 65536}),
                  {32767, -32768, 32767, -32768, 16384, 0, 0, 0, 1, 0, 12345, 2}},
             Case{"Float64",
                  PcmWide::Float64,
                  f64({1.0, -1.0, 2.0, -inf, inf, -0.25, std::nan(""), -12345.0 / 32768}),
                  {32767, -32768, 32767, -32768, 32767, -8192, 0, -12345}},
         }) {
        // The reduction writes its output over its input, so it needs a copy of the constant case.
        Bytes buf = c.in;
        buf.push_back(0xAB); // a part sample at the end is dropped
        // The result is a count of bytes, not samples, and marks how much of the buffer now holds
        // 16-bit data. What lies after it is not looked at.
        const uint32_t n = pcmReduceTo16(c.kind, buf.data(), uint32_t(buf.size()));
        EXPECT_EQ(n, c.want.size() * 2) << c.name;
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), fx::pcm16(c.want)) << c.name;
    }
}

// 24-bit, 32-bit integer and 32/64-bit float files: each encodes to the bytes
// its 16-bit reduction encodes to. Long enough that the blocks are shared out
// among the workers.
TEST_F(WideInput, WiderSamplesEncodeAsTheir16BitReduction) {
    // At 8000 Hz a block holds 500 frames, so this gives 70 full blocks and a last one of 33.
    const size_t frames = 500 * 70 + 33;
    for (const uint16_t channels : {1, 2}) {
        const Bytes s16 = fx::signal(frames, channels, 16, 5 + channels);
        std::vector<int16_t> v(s16.size() / 2);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = int16_t(u16(s16, 2 * i));
        Bytes want;
        ASSERT_EQ(encode(fx::wave({fx::chunk("fmt ", fx::fmtPcm(channels, 8000, 16)),
                                   fx::chunk("data", s16)}),
                         &want)
                      .iError,
                  WCERR_NONE);
        // Each kind holds the 16-bit sample with low bits below half a step,
        // so that rounding gives it back.
        Bytes i24, i32, f32, f64;
        // Appends the low n bytes of u in little-endian order, so one helper serves samples of 3,
        // 4 and 8 bytes.
        auto put = [](Bytes &b, uint64_t u, int n) {
            for (int k = 0; k < n; ++k)
                b.push_back(uint8_t(u >> (8 * k)));
        };
        for (int16_t x : v) {
            // The largest addition that still rounds back to x. For x = 3 the value is 768 + 127 =
            // 895, and adding half a step of 128 gives 1023, still under 4 * 256.
            put(i24, uint32_t(int32_t(x) * 256 + 0x7F), 3);
            // This goes to the other edge, half a step below. For x = 3 the value is 163840, and
            // adding 32768 gives exactly 3 * 65536. The low byte stays zero, so the same data also
            // serves as 24 valid bits in a 32-bit container.
            put(i32, uint32_t(int32_t(x) * 65536 - 0x8000), 4);
            // Exact, since a float's 24-bit significand holds any 16-bit integer and the division
            // is by a power of two.
            const float f = float(x) / 32768.0f;
            uint32_t uf;
            std::memcpy(&uf, &f, 4);
            put(f32, uf, 4);
            // Four tenths of a step above the sample, so a reduction that rounded up instead of to
            // the nearest would give x + 1.
            const double d = double(x) / 32768.0 + 0.4 / 32768.0;
            uint64_t ud;
            std::memcpy(&ud, &d, 8);
            put(f64, ud, 8);
        }
        struct Kind {
            const char *name;
            Bytes fmt, data;
        };
        // The same 32-bit data runs under two headers, one of which declares 24 valid bits. Both
        // must give the same blocks, so the declared valid bits do not change how a container is
        // read.
        for (const Kind &k :
             {Kind{"24-bit", fx::fmtPcm(channels, 8000, 24), i24},
              Kind{"24 in 32 extensible", fmtExtensible(channels, 8000, 32, 1, 24), i32},
              Kind{"32-bit", fx::fmtPcm(channels, 8000, 32), i32},
              Kind{"float32", fmtOf(3, channels, 8000, 32), f32},
              Kind{"float64 extensible", fmtExtensible(channels, 8000, 64, 3), f64}}) {
            Bytes got;
            const tWAVECONVRESULT r =
                encode(fx::wave({fx::chunk("fmt ", k.fmt), fx::chunk("data", k.data)}), &got);
            ASSERT_EQ(r.iError, WCERR_NONE) << k.name << ": " << reasonText();
            EXPECT_EQ(chunkOf(got, "fmt "), chunkOf(want, "fmt ")) << k.name;
            EXPECT_EQ(u32(chunkOf(got, "fact"), 0), frames) << k.name;
            EXPECT_TRUE(chunkOf(got, "data") == chunkOf(want, "data")) << k.name;
        }
    }
}

// What is refused, with the reason a person reads and the way out.
TEST_F(WideInput, RefusalsSayWhyAndWhatToDo) {
    struct Case {
        const char *name;
        Bytes fmt;
        int16_t error;
        const char *reason; // the whole reason, or the start of it
    };
    // A full 22-byte extension with a GUID that does not end in the common base. The refusal then
    // comes from the GUID and not from the length, which the cut-short case covers separately.
    const Bytes guidOther = fx::cat({fx::le16(16), fx::le32(4), Bytes(16, 0x5A)});
    // Each header breaks one rule, and the limits are worked into the numbers. A mono IMA block of
    // 256 bytes has a 4-byte header that carries one sample, then 252 bytes of two samples each,
    // so 505 is the most it holds and 506 is refused. In the last row two channels of 16 bits need
    // 4 bytes per frame where the header says 2.
    for (const Case &c : {
             Case{"FiveChannels", fx::fmtPcm(5, 48000, 16), WCERR_BADSOURCE,
                  "5 channels; ADPCM holds 1 or 2 (--channels 2 or 1 mixes them down)"},
             Case{"ThreeChannelsExtensible", fmtExtensible(3, 48000, 24, 1), WCERR_BADSOURCE,
                  "3 channels; ADPCM holds 1 or 2"},
             Case{"NoChannels", fx::fmtRaw(1, 0, 8000, 0, 0, 16), WCERR_BADSOURCE,
                  "the format header gives 0 channels"},
             Case{"ImaAdpcmOf3Bits", fx::fmtRaw(0x11, 1, 8000, 4055, 256, 3, 2, fx::le16(505)),
                  WCERR_BADSOURCE, "3-bit IMA ADPCM; 4 bits are read"},
             Case{"ImaAdpcmBlockTooSmall",
                  fx::fmtRaw(0x11, 1, 8000, 4055, 256, 4, 2, fx::le16(506)), WCERR_BADSOURCE,
                  "the IMA ADPCM header gives 506 frames per block, and its block of 256 bytes "
                  "holds 505"},
             Case{"ALawOf16Bits", fmtOf(6, 1, 8000, 16), WCERR_BADSOURCE,
                  "16-bit G.711; its samples are 8 bits"},
             Case{"UnknownTag", fmtOf(0x55, 1, 8000, 8), WCERR_BADSOURCE,
                  "an unknown format (format tag 0x0055) is not PCM"},
             Case{"ExtensibleOtherGuid",
                  fx::fmtRaw(WAVE_FORMAT_EXTENSIBLE, 1, 8000, 16000, 2, 16, 22, guidOther),
                  WCERR_BADSOURCE, "Extensible (format tag 0xFFFE) is not PCM"},
             Case{"ExtensibleCutShort",
                  fx::fmtRaw(WAVE_FORMAT_EXTENSIBLE, 1, 8000, 16000, 2, 16, 0), WCERR_BADSOURCE,
                  "the extensible format header is cut short (18 bytes of 40)"},
             Case{"TwelveBit", fx::fmtRaw(1, 1, 8000, 16000, 2, 12), WCERR_BADSOURCE,
                  "12-bit PCM; 8, 16, 24 or 32 bits are read"},
             Case{"SixteenBitFloat", fmtOf(3, 1, 8000, 16), WCERR_BADSOURCE,
                  "16-bit float; 32 or 64 bits are read"},
             Case{"RateZero", fx::fmtPcm(1, 0, 16), WCERR_BADSOURCE,
                  "0 Hz; ADPCM is written at 1 to 384000 Hz (resample first"},
             Case{"RateAboveTheLimit", fx::fmtPcm(2, 384001, 16), WCERR_BADSOURCE,
                  "384001 Hz; ADPCM is written at 1 to 384000 Hz"},
             Case{"FrameSizeLies", fx::fmtRaw(1, 2, 8000, 32000, 2, 16), WCERR_BADSOURCE,
                  "the format header's frame size (2 bytes) is not 2 channel(s) of 16 bits"},
         }) {
        // Each file has a "fact" chunk, so nothing is missing for the open to object to and the
        // refusal comes from the conversion.
        const tWAVECONVRESULT r =
            encode(fx::wave({fx::chunk("fmt ", c.fmt), fx::chunk("fact", fx::le32(4)),
                             fx::chunk("data", fx::zeros(64))}));
        EXPECT_EQ(r.iError, c.error) << c.name;
        const std::string reason = reasonText();
        // Finding the text at position 0 is a starts-with test, so a row may give only the
        // beginning of a longer reason.
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << c.name << ": " << reason;
        // These two searches keep internal function names out of a text meant for people. They are
        // case-sensitive, so "ADPCM" in a reason passes while a name such as
        // adpcmBuildEncodeHeader would not.
        EXPECT_EQ(reason.find("wio"), std::string::npos) << c.name;
        EXPECT_EQ(reason.find("adpcm"), std::string::npos) << c.name;
    }
}

// The file handle names the wider formats and counts their frames without
// asking for "fact".
TEST_F(WideInput, FileInfoNamesTheFormats) {
    struct Case {
        const char *name;
        Bytes fmt;
        const char *format;
        uint32_t frames;
    };
    // All three files carry 60 data bytes, so the frame counts come from the frame size: 6 bytes
    // give 10 frames and 4 bytes give 15. Two 64-bit channels take 16 bytes, and 60 / 16 counts 3
    // whole frames with the rest left out.
    for (const Case &c :
         {Case{"ExtensiblePcm", fmtExtensible(2, 48000, 24, 1), "PCM (extensible)", 10},
          Case{"ExtensibleFloat", fmtExtensible(1, 48000, 32, 3), "IEEE float (extensible)", 15},
          Case{"Float", fmtOf(3, 2, 48000, 64), "IEEE float", 3}}) {
        const std::string path = tmp.write(
            "in.wav", fx::wave({fx::chunk("fmt ", c.fmt), fx::chunk("data", fx::zeros(60))}));
        boxes.clear();
        MorvanteWaveFile *h = nullptr;
        ASSERT_EQ(MorvanteWaveOpen(path.c_str(), &h), MORVANTE_ERR_NONE) << c.name;
        MorvanteWaveInfo w{};
        // The caller states the size of its structure before the call; the zeroed fields around it
        // show what the call filled in.
        w.cbStruct = sizeof w;
        EXPECT_EQ(MorvanteWaveGetInfo(h, &w), MORVANTE_ERR_NONE);
        EXPECT_STREQ(w.szFormatName, c.format) << c.name;
        EXPECT_EQ(w.dwFrames, c.frames) << c.name;
        EXPECT_TRUE(boxes.empty()) << c.name;
        // Closed inside the loop, since the next pass writes a new file under the same name.
        MorvanteWaveClose(h);
    }
}

// sox decodes what we write at the new rates to exactly our samples.
class WideInputPeers : public WideInput, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(WideInputPeers, SoxDecodesOurOutputExactlyAsWeDo) {
    // Without sox on the machine the test passes and compares nothing, so a pass there says
    // nothing about agreement with it.
    if (!fx::havePeers({"sox"})) return;
    const uint32_t rate = GetParam();
    for (const uint16_t channels : {1, 2}) {
        Bytes out;
        // Half a second and 17 frames, so that the last block is short at both rates: 4017 frames
        // are eight blocks of 500 and 17 more.
        const size_t frames = size_t(rate) / 2 + 17;
        ASSERT_EQ(encode(fx::wave({fx::chunk("fmt ", fx::fmtPcm(channels, rate, 16)),
                                   fx::chunk("data", fx::signal(frames, channels, 16, rate))}),
                         &out)
                      .iError,
                  WCERR_NONE);
        const std::string adpcm = tmp.write("adpcm.wav", out), ours = tmp.file("ours.wav"),
                          raw = tmp.file("sox.raw");
        ASSERT_EQ(CONVERT2PCM(0, adpcm.c_str(), ours.c_str(), 16), MORVANTE_ERR_NONE);
        // Raw output has no header, so it can be compared with the bare data chunk of our own
        // decoded file.
        const auto r = fx::run("sox " + fx::shq(adpcm) + " -t raw -e signed -b 16 " + fx::shq(raw));
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes mine = chunkOf(fx::readFile(ours), "data");
        const Bytes theirs = fx::readFile(raw);
        EXPECT_EQ(theirs.size(), mine.size());
        EXPECT_TRUE(theirs == mine) << channels << " channel(s)";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, WideInputPeers, ::testing::Values(8000u, 48000u));

} // namespace

namespace {

// The richer way in takes what the exports refuse: each source converts
// through MorvanteEncodeFile into the bytes the conversion gives it directly,
// while CONVERT2ADPCM still refuses it; a source the encoder cannot take is
// refused with its reason.
TEST_F(WideInput, TheOptionsExportTakesTheWiderInputs) {
    // The same 12000 bytes stand under each header, whatever its sample kind: 3000 frames as
    // 16-bit stereo, 2000 as 24-bit stereo. What they sound like does not matter, because both
    // ways of converting read the same bytes.
    const Bytes pcm16 = fx::signal(3000, 2, 16);
    struct Case {
        const char *name;
        Bytes fmt;
        int32_t result;
        const char *reason; // part of the reason when refused
    };
    const Case cases[] = {
        {"Pcm48000", fx::fmtPcm(2, 48000, 16), MORVANTE_ERR_NONE, ""},
        {"Pcm8000", fx::fmtPcm(2, 8000, 16), MORVANTE_ERR_NONE, ""},
        {"Extensible", fmtExtensible(2, 22050, 16, 1), MORVANTE_ERR_NONE, ""},
        {"Pcm24", fmtOf(WAVE_FORMAT_PCM, 2, 44100, 24), MORVANTE_ERR_NONE, ""},
        {"Float32", fmtOf(WAVE_FORMAT_IEEE_FLOAT, 1, 44100, 32), MORVANTE_ERR_NONE, ""},
        {"ImaAdpcmWithoutABlock", fmtOf(WAVE_FORMAT_IMA_ADPCM, 1, 22050, 4), MORVANTE_ERR_BADSOURCE,
         "the IMA ADPCM header gives"},
        {"ThreeChannels", fmtOf(WAVE_FORMAT_PCM, 3, 22050, 16), MORVANTE_ERR_BADSOURCE,
         "3 channels; ADPCM holds 1 or 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = fx::wave({fx::chunk("fmt ", c.fmt), fx::chunk("data", pcm16)});
        // source.wav and export.wav differ from the names encode() uses, so its call below does
        // not overwrite the file that is compared with it.
        const std::string in = tmp.write("source.wav", file);
        const std::string viaExport = tmp.file("export.wav");
        EXPECT_EQ(MorvanteEncodeFile(in.c_str(), viaExport.c_str(), nullptr), c.result)
            << MorvanteGetErrorReason();
        if (c.result != MORVANTE_ERR_NONE) {
            EXPECT_NE(std::string(MorvanteGetErrorReason()).find(c.reason), std::string::npos)
                << MorvanteGetErrorReason();
            // A refused source has no output to compare, so the pass ends with its reason checked.
            continue;
        }
        Bytes direct;
        ASSERT_EQ(encode(file, &direct).iError, WCERR_NONE);
        EXPECT_EQ(fx::readFile(viaExport), direct);
        // Only failure is checked here, since the exact error of the older export depends on what
        // it objects to.
        EXPECT_NE(CONVERT2ADPCM(0, in.c_str(), tmp.file("old.wav").c_str()), MORVANTE_ERR_NONE);
    }
}

} // namespace
