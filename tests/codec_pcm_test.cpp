// The PCM-to-PCM converter.
#include <gtest/gtest.h>

#include "codec/pcm.h"
#include "support/codec_fixture.h"

namespace {

using fx::Bytes;

// Runs pcmtopcm on one input and returns just the bytes it reports as written. The converter is
// told the input size but not the room in the destination, so cbOut has to be at least as large as
// the result a case expects.
Bytes convert(const waveformat_extended_tag &src, const waveformat_extended_tag &dst,
              const Bytes &in, size_t cbOut = 4096) {
    Bytes out(cbOut + 16, 0xEE);
    const uint32_t n = pcmtopcm(&src, in.data(), &dst, out.data(), uint32_t(in.size()));
    // The check starts at the reported length, so a conversion that returns 0 must leave the
    // entire buffer at its 0xEE fill.
    for (size_t i = n; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xEE) << "written past the result at " << i;
    out.resize(n);
    return out;
}

TEST(CodecPcm, Conversions) {
    using fx::pcmFormat;
    struct Case {
        const char *name;
        waveformat_extended_tag src, dst;
        Bytes in, expected;
    };
    // Widening gives (b - 128) * 256, so 0xFF becomes 127 * 256 = 32512. Narrowing adds 128 before
    // dropping the low byte: -129 gives -1 and so 0x7F, while -128 gives 0 and so 0x80. Rate
    // ratios are whole numbers, 22050 / 8000 counting as 2. Going down, the last frame of each
    // group is kept: at 4 to 1, nine frames give the fourth and the eighth, and three frames give
    // nothing.
    const Case cases[] = {
        {"8 to 16 bits",
         pcmFormat(1, 22050, 8),
         pcmFormat(1, 22050, 16),
         {0x80, 0xFF, 0x00, 0x81},
         fx::fromSamples16({0, 32512, -32768, 256})},
        {"16 to 8 bits",
         pcmFormat(1, 22050, 16),
         pcmFormat(1, 22050, 8),
         fx::fromSamples16({0, -32768, 32639, -129, -128, 127, 128, 32767}),
         {0x80, 0x00, 0xFF, 0x7F, 0x80, 0x80, 0x81, 0xFF}},
        // From 32640 up the rounding would pass the top byte: held at 0xFF.
        {"16 to 8 bits, top",
         pcmFormat(1, 22050, 16),
         pcmFormat(1, 22050, 8),
         fx::fromSamples16({32638, 32639, 32640, 32700, 32767}),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"8-bit mono 11025 to stereo 22050",
         pcmFormat(1, 11025, 8),
         pcmFormat(2, 22050, 8),
         {0x10, 0x20, 0x30},
         {0x10, 0x10, 0x10, 0x10, 0x20, 0x20, 0x20, 0x20, 0x30, 0x30, 0x30, 0x30}},
        {"16-bit stereo 44100 to 11025", pcmFormat(2, 44100, 16), pcmFormat(2, 11025, 16),
         fx::fromSamples16({1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7, 8, -8, 9, -9}),
         fx::fromSamples16({4, -4, 8, -8})},
        {"stereo to mono keeps the left channel", pcmFormat(2, 22050, 16), pcmFormat(1, 22050, 16),
         fx::fromSamples16({100, -100, 200, -200}), fx::fromSamples16({100, 200})},
        {"16-bit stereo to 8-bit mono at half the rate",
         pcmFormat(2, 22050, 16),
         pcmFormat(1, 11025, 8),
         fx::fromSamples16({0, 0, 256, 9, -32768, 9, 512, 9}),
         {0x81, 0x82}},
        {"8-bit mono to 16-bit stereo",
         pcmFormat(1, 22050, 8),
         pcmFormat(2, 22050, 16),
         {0x00, 0xC0},
         fx::fromSamples16({-32768, -32768, 16384, 16384})},
        {"same format, a partial frame left over",
         pcmFormat(2, 44100, 16),
         pcmFormat(2, 44100, 16),
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"22050 to 8000: every second frame",
         pcmFormat(1, 22050, 8),
         pcmFormat(1, 8000, 8),
         {1, 2, 3, 4, 5},
         {2, 4}},
        {"8000 to 22050: each frame twice",
         pcmFormat(1, 8000, 8),
         pcmFormat(1, 22050, 8),
         {1, 2},
         {1, 1, 2, 2}},
        {"nothing", pcmFormat(1, 22050, 16), pcmFormat(1, 22050, 16), {}, {}},
        {"less than a frame", pcmFormat(2, 22050, 16), pcmFormat(2, 22050, 16), {1, 2, 3}, {}},
        {"decimation past the end", pcmFormat(1, 44100, 8), pcmFormat(1, 11025, 8), {1, 2, 3}, {}},
        // Sample sizes up to 8 bits count as 8-bit, larger ones as 16-bit.
        {"4 bits as 8, 12 as 16",
         pcmFormat(1, 22050, 4),
         pcmFormat(1, 22050, 12),
         {0x80},
         fx::fromSamples16({0})},
    };
    // Comparing whole vectors checks the length too, so one frame too many or too few fails even
    // when the shared part matches.
    for (const Case &c : cases)
        EXPECT_EQ(convert(c.src, c.dst, c.in), c.expected) << c.name;
}

// The frame buffer holds two channels, a source needs channels to advance,
// and a rate of 0 has no ratio: such formats give nothing.
TEST(CodecPcm, UnsupportedFormatsGiveNothing) {
    using fx::pcmFormat;
    // 64 bytes hold many frames of every source format below, so an empty result can't come from a
    // lack of input.
    const Bytes in(64, 0x40);
    struct Case {
        const char *name;
        waveformat_extended_tag src, dst;
    };
    // Each case changes one value of a mono, 22050, 8-bit pair, so that value alone accounts for
    // the empty result.
    const Case cases[] = {
        {"3-channel source", pcmFormat(3, 22050, 8), pcmFormat(1, 22050, 8)},
        {"3-channel destination", pcmFormat(1, 22050, 8), pcmFormat(3, 22050, 8)},
        {"no source channels", pcmFormat(0, 22050, 8), pcmFormat(1, 22050, 8)},
        {"source rate 0", pcmFormat(1, 0, 8), pcmFormat(1, 22050, 8)},
        {"destination rate 0", pcmFormat(1, 22050, 8), pcmFormat(1, 0, 8)},
    };
    // With a result of 0 bytes, convert also verifies that nothing was written before the format
    // was refused.
    for (const Case &c : cases)
        EXPECT_EQ(convert(c.src, c.dst, in), Bytes{}) << c.name;
}

} // namespace
