// Exactness against other decoders: sox and libsndfile decode the blocks our
// encoder writes to exactly our samples, and our decoder reads the blocks
// sox's encoder writes to exactly sox's samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "codec/adpcm.h"
#include "support/codec_fixture.h"
#include "support/fixture.h"
#include "support/run.h"

namespace {

using fx::Bytes;

// A failed command is recorded here with its full text, and the returned flag lets the caller stop
// through ASSERT_TRUE and add the name of the material. Error output is merged into standard
// output so that it appears in the test log.
bool run(const std::string &cmd) {
    const int rc = std::system((cmd + " 2>&1").c_str());
    EXPECT_EQ(rc, 0) << "command failed: " << cmd;
    return rc == 0;
}

// The "fmt " and "data" chunks of a RIFF WAVE file.
struct WaveParts {
    // Chunk bodies only, without the 8-byte chunk headers and without padding.
    Bytes fmt, data;
};

// Walks the chunks from offset 12, behind the RIFF header, and ignores the ones it doesn't need.
// Both chunks must be present, in either order; if one occurs twice, the later body replaces the
// earlier.
std::optional<WaveParts> parseWave(const Bytes &file) {
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
        std::memcmp(file.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    WaveParts w;
    bool fmt = false, data = false;
    size_t pos = 12;
    while (pos + 8 <= file.size()) {
        uint32_t size;
        std::memcpy(&size, file.data() + pos + 4, 4);
        const size_t start = pos + 8;
        // A chunk claiming more bytes than the file has is cut at the end of the file, which keeps
        // the iterators below in range.
        const size_t end = std::min(file.size(), start + size);
        const Bytes body(file.begin() + start, file.begin() + end);
        if (std::memcmp(file.data() + pos, "fmt ", 4) == 0) {
            w.fmt = body;
            fmt = true;
        } else if (std::memcmp(file.data() + pos, "data", 4) == 0) {
            w.data = body;
            data = true;
        }
        // RIFF chunks start at even offsets, so an odd body is followed by a pad byte its size
        // doesn't count: a 5-byte body takes 6. Stepping by the claimed size, not the clipped one,
        // also ends the loop after a cut chunk.
        pos = start + size + (size & 1);
    }
    if (!fmt || !data) return std::nullopt;
    return w;
}

// The format record goes into the file exactly as it lies in memory, which relies on a packed
// struct and a little-endian host. The fact chunk carries the frames per channel, not the total of
// samples.
Bytes adpcmWave(const adpcmwaveformat_tag &f, uint32_t nFrames, const Bytes &blocks) {
    const Bytes fmt(reinterpret_cast<const uint8_t *>(&f),
                    reinterpret_cast<const uint8_t *>(&f) + sizeof f);
    return fx::wave(
        {fx::chunk("fmt ", fmt), fx::chunk("fact", fx::le32(nFrames)), fx::chunk("data", blocks)});
}

// Whether a step of the block, adapted from the step before it, needs more
// than 16 bits before it is wrapped. Our decoder (as does libsndfile's) wraps
// such a step to 16 bits and holds it at 16; sox's decoder keeps it whole, so
// from that sample on the two differ. Only the steps are followed here: they
// depend on the codes alone.
bool stepLeaves16Bits(const adpcmwaveformat_tag &f, const uint8_t *block, size_t cbBlock) {
    const uint32_t ch = f.wfx.nChannels;
    // Without a complete header there are no steps to follow. The check also protects the reads of
    // the deltas below.
    if (cbBlock < 7 * ch) return false;
    int32_t delta[2];
    for (uint32_t m = 0; m < ch; ++m) {
        int16_t d;
        // The deltas come after one predictor byte per channel, so they lie at offset 1 in mono
        // and at 2 and 4 in stereo.
        std::memcpy(&d, block + ch + 2 * m, 2);
        delta[m] = d;
    }
    // The first two frames are stored in the header, so codes exist for the remaining ones only,
    // and no more than two per byte present. A full mono block of 256 bytes and 500 frames has
    // min(498, 2 * 249) = 498. The record must claim at least 2 frames, or the subtraction goes
    // negative.
    const size_t nCodes =
        std::min<size_t>(size_t(f.wSamplesPerBlock - 2) * ch, 2 * (cbBlock - 7 * ch));
    for (size_t i = 0; i < nCodes; ++i) {
        const uint8_t b = block[7 * ch + i / 2];
        // The high half of a byte comes first. In stereo it belongs to the left channel and the
        // low half to the right, which is why i % ch selects the step.
        const uint32_t nibble = i % 2 ? b & 15 : b >> 4;
        int32_t &d = delta[i % ch];
        // The factors are in 1/256 units: a factor of 768 triples the step, taking 11000 to 33000,
        // which no longer fits. The product is formed in 32 bits so that the overflow can be seen
        // before any wrapping.
        const int32_t next = (gaiP4[nibble] * d) >> 8;
        if (next > 32767) return true;
        // The lower limit has to match the decoder's, or the steps followed here would drift from
        // the real ones. It also turns a negative delta from the header into 16 at the first code.
        d = next < 16 ? 16 : next;
    }
    return false;
}

// Compares a decoding by sox with ours block by block, leaving out the
// blocks whose steps pass 16 bits; returns how many blocks were left out.
size_t compareWithSox(const adpcmwaveformat_tag &f, const Bytes &blocks,
                      const std::vector<int16_t> &ours, const std::vector<int16_t> &theirs,
                      const std::string &name) {
    // Counts interleaved samples over all channels, since both vectors hold them that way.
    const size_t samplesPerBlock = size_t(f.wSamplesPerBlock) * f.wfx.nChannels;
    size_t skipped = 0;
    for (size_t b = 0; b * f.wfx.nBlockAlign < blocks.size(); ++b) {
        const size_t pos = b * f.wfx.nBlockAlign;
        // A block can be left out on its own because the next one starts again from its own
        // header, so a difference doesn't carry over.
        if (stepLeaves16Bits(f, blocks.data() + pos,
                             std::min<size_t>(f.wfx.nBlockAlign, blocks.size() - pos))) {
            ++skipped;
            continue;
        }
        // The bound comes from theirs alone, so callers must first make sure that ours is at least
        // as long.
        const size_t end = std::min(theirs.size(), (b + 1) * samplesPerBlock);
        for (size_t i = b * samplesPerBlock; i < end; ++i) {
            EXPECT_EQ(ours[i], theirs[i]) << name << ": block " << b << ", sample " << i;
            // One wrong sample usually spoils the rest of its block, so the first mismatch ends
            // the comparison instead of flooding the log.
            if (ours[i] != theirs[i]) return skipped;
        }
    }
    return skipped;
}

// One input for the tests: src holds nFrames frames in the pcm format, and adpcm is the format
// they are encoded to.
struct Material {
    std::string name;
    waveformat_extended_tag pcm;
    adpcmwaveformat_tag adpcm;
    uint32_t nFrames;
    Bytes src;
};

// Every rate, channel count and sample size, 3 s of varied material plus a
// short last block (with an odd number of codes in mono).
std::vector<Material> materials() {
    std::vector<Material> all;
    for (uint32_t rate : {11025u, 22050u, 44100u}) {
        for (uint16_t ch : {1, 2}) {
            for (uint16_t bits : {8, 16}) {
                Material m;
                m.name = std::to_string(rate) + " Hz, " + std::to_string(ch) + " channel(s), " +
                         std::to_string(bits) + " bits";
                m.pcm = fx::pcmFormat(ch, rate, bits);
                m.adpcm = fx::adpcmFormat(ch, rate);
                const uint32_t spb = m.adpcm.wSamplesPerBlock;
                // Whole blocks plus 101 frames. At 11025 that is 33075 / 500 = 66 blocks, 33000 +
                // 101 = 33101 frames. Two of the last 101 lie in the header, which leaves 99 codes
                // per channel.
                m.nFrames = (rate * 3) / spb * spb + 101;
                std::vector<int16_t> s = fx::variedSignal(ch, rate, m.nFrames, rate * 3 + ch);
                m.src = bits == 8 ? fx::to8Bit(s) : fx::fromSamples16(s);
                all.push_back(m);
            }
        }
    }
    return all;
}

TEST(CodecPeer, SoxDecodesOurBlocksToOurSamples) {
    if (!fx::havePeers({"sox"})) return;
    fx::TempDir dir;
    for (const Material &m : materials()) {
        const Bytes blocks = fx::encode(m.pcm, m.adpcm, m.src);
        const std::vector<int16_t> ours = fx::toSamples16(fx::decode(m.adpcm, blocks));
        const std::string in = dir.write("ours.wav", adpcmWave(m.adpcm, m.nFrames, blocks));
        const std::string out = dir.file("sox.raw");
        // -D turns off dithering, which would add noise to the samples. Raw output has no header,
        // so the file's bytes are the samples themselves.
        ASSERT_TRUE(run("sox -D " + fx::shq(in) + " -t raw -e signed -b 16 " + fx::shq(out)))
            << m.name;
        const std::vector<int16_t> theirs = fx::toSamples16(fx::readFile(out));
        ASSERT_EQ(theirs.size(), ours.size()) << m.name;
        // Rounds up so that the short last block is counted.
        const size_t nBlocks =
            (blocks.size() + m.adpcm.wfx.nBlockAlign - 1) / m.adpcm.wfx.nBlockAlign;
        const size_t skipped = compareWithSox(m.adpcm, blocks, ours, theirs, m.name);
        // At most a quarter of the blocks may be left out, for example 16 of 67; otherwise the
        // test could pass having compared almost nothing.
        EXPECT_LE(skipped * 4, nBlocks) << m.name << ": too few blocks compared";
        std::cout << m.name << ": " << nBlocks - skipped << " of " << nBlocks
                  << " blocks compared, " << skipped << " left out (a step passes 16 bits)\n";
    }
}

// libsndfile leaves out a last block shorter than a full one; the full
// blocks must match.
TEST(CodecPeer, SndfileDecodesOurBlocksToOurSamples) {
    if (!fx::havePeers({"sndfile-convert"})) return;
    fx::TempDir dir;
    size_t wrapped = 0;
    for (const Material &m : materials()) {
        const Bytes blocks = fx::encode(m.pcm, m.adpcm, m.src);
        const std::vector<int16_t> ours = fx::toSamples16(fx::decode(m.adpcm, blocks));
        const std::string in = dir.write("ours.wav", adpcmWave(m.adpcm, m.nFrames, blocks));
        const std::string out = dir.file("sndfile.wav");
        ASSERT_TRUE(run("sndfile-convert -pcm16 " + fx::shq(in) + " " + fx::shq(out))) << m.name;
        const auto parts = parseWave(fx::readFile(out));
        ASSERT_TRUE(parts) << m.name << ": no WAVE file from sndfile-convert";
        const std::vector<int16_t> theirs = fx::toSamples16(parts->data);
        // The division drops the short last block: 33101 stereo frames at 500 per block give 66 *
        // 500 * 2 = 66000 samples.
        const size_t nFull = size_t(m.nFrames / m.adpcm.wSamplesPerBlock) *
                             m.adpcm.wSamplesPerBlock * m.pcm.nChannels;
        ASSERT_GE(theirs.size(), nFull) << m.name;
        // The loop below indexes ours by the length of theirs, so this has to hold first.
        ASSERT_LE(theirs.size(), ours.size()) << m.name;
        for (size_t i = 0; i < theirs.size(); ++i)
            ASSERT_EQ(theirs[i], ours[i]) << m.name << ": sample " << i;
        for (size_t pos = 0; pos < blocks.size(); pos += m.adpcm.wfx.nBlockAlign)
            wrapped +=
                stepLeaves16Bits(m.adpcm, blocks.data() + pos,
                                 std::min<size_t>(m.adpcm.wfx.nBlockAlign, blocks.size() - pos));
    }
    // The comparison covers blocks whose steps are wrapped to 16 bits.
    EXPECT_GT(wrapped, 0u);
}

// The good mode's blocks never take a step past 16 bits, so sox (which keeps
// the step whole), libsndfile and we decode every block of them alike, loud
// material included.
TEST(CodecPeer, EveryDecoderReadsTheGoodModesBlocksAlike) {
    if (!fx::havePeers({"sox", "sndfile-convert"})) return;
    fx::TempDir dir;
    std::vector<Material> all = materials();
    for (uint16_t ch : {1, 2}) {
        Material m;
        m.name = "full-scale squares and extremes, " + std::to_string(ch) + " channel(s)";
        m.pcm = fx::pcmFormat(ch, 22050, 16);
        m.adpcm = fx::adpcmFormat(ch, 22050);
        m.nFrames = 20 * m.adpcm.wSamplesPerBlock;
        std::vector<int16_t> s(size_t(m.nFrames) * ch);
        // A fixed start value makes the pseudo-random part the same on every run.
        uint32_t r = 1;
        for (size_t k = 0; k < s.size(); ++k) {
            r = r * 1664525u + 1013904223u;
            const size_t f = k / ch;
            // The first third is a square wave of five low and five high frames, the second
            // changes sign at every frame, and the last follows the generator's top bit. The
            // generator moves on per sample, so in stereo the channels differ only in that last
            // third.
            const bool high = f < m.nFrames / 3       ? (f / 5) % 2
                              : f < 2 * m.nFrames / 3 ? f % 2
                                                      : r >> 31;
            s[k] = high ? 32767 : -32768;
        }
        m.src = fx::fromSamples16(s);
        all.push_back(m);
    }
    size_t wrapsOfTheTruncating = 0;
    for (const Material &m : all) {
        const Bytes blocks = fx::encode(m.pcm, m.adpcm, m.src, adpcmEncode4BitGood);
        const std::vector<int16_t> ours = fx::toSamples16(fx::decode(m.adpcm, blocks));
        const Bytes truncating = fx::encode(m.pcm, m.adpcm, m.src);
        const uint32_t align = m.adpcm.wfx.nBlockAlign;
        // One position serves both encodings, which must therefore have the same length and block
        // layout.
        for (size_t pos = 0; pos < blocks.size(); pos += align) {
            ASSERT_FALSE(stepLeaves16Bits(m.adpcm, blocks.data() + pos,
                                          std::min<size_t>(align, blocks.size() - pos)))
                << m.name << ": block " << pos / align;
            wrapsOfTheTruncating += stepLeaves16Bits(
                m.adpcm, truncating.data() + pos, std::min<size_t>(align, truncating.size() - pos));
        }
        const std::string in = dir.write("good.wav", adpcmWave(m.adpcm, m.nFrames, blocks));
        const std::string soxOut = dir.file("sox.raw"), sfOut = dir.file("sndfile.wav");
        ASSERT_TRUE(run("sox -D " + fx::shq(in) + " -t raw -e signed -b 16 " + fx::shq(soxOut)))
            << m.name;
        const std::vector<int16_t> sox = fx::toSamples16(fx::readFile(soxOut));
        // No block is left out here: the vectors must agree in full, length included.
        ASSERT_EQ(sox, ours) << m.name;
        ASSERT_TRUE(run("sndfile-convert -pcm16 " + fx::shq(in) + " " + fx::shq(sfOut))) << m.name;
        const auto parts = parseWave(fx::readFile(sfOut));
        ASSERT_TRUE(parts) << m.name;
        const std::vector<int16_t> sf = fx::toSamples16(parts->data);
        ASSERT_LE(sf.size(), ours.size()) << m.name;
        ASSERT_GE(sf.size(), size_t(m.nFrames / m.adpcm.wSamplesPerBlock) *
                                 m.adpcm.wSamplesPerBlock * m.pcm.nChannels)
            << m.name;
        // This form of std::equal reads as many elements from ours as sf has, so it depends on the
        // length check above.
        EXPECT_TRUE(std::equal(sf.begin(), sf.end(), ours.begin())) << m.name;
    }
    // The same material does take the truncating encoder's steps past 16 bits.
    EXPECT_GT(wrapsOfTheTruncating, 0u);
}

TEST(CodecPeer, OurDecoderReadsSoxEncodedBlocks) {
    if (!fx::havePeers({"sox"})) return;
    fx::TempDir dir;
    for (const Material &m : materials()) {
        // Only the first 16 bytes are written, the plain PCM format chunk without the cbSize
        // field.
        const Bytes fmt(reinterpret_cast<const uint8_t *>(&m.pcm),
                        reinterpret_cast<const uint8_t *>(&m.pcm) + 16);
        const std::string in =
            dir.write("pcm.wav", fx::wave({fx::chunk("fmt ", fmt), fx::chunk("data", m.src)}));
        const std::string enc = dir.file("sox-adpcm.wav");
        const std::string dec = dir.file("sox.raw");
        ASSERT_TRUE(run("sox -D " + fx::shq(in) + " -e ms-adpcm " + fx::shq(enc))) << m.name;
        ASSERT_TRUE(run("sox -D " + fx::shq(enc) + " -t raw -e signed -b 16 " + fx::shq(dec)))
            << m.name;

        const auto parts = parseWave(fx::readFile(enc));
        ASSERT_TRUE(parts) << m.name << ": no WAVE file from sox";
        // The copy below reads a whole record, so a shorter chunk must stop the test first.
        ASSERT_GE(parts->fmt.size(), sizeof(adpcmwaveformat_tag)) << m.name;
        adpcmwaveformat_tag f;
        std::memcpy(&f, parts->fmt.data(), sizeof f);
        ASSERT_EQ(adpcmIsValidFormat(&f.wfx), 1) << m.name << ": sox's format record";

        // Decoding uses the record from sox's file, not m.adpcm, because the block size and frames
        // per block are sox's choice.
        const std::vector<int16_t> ours = fx::toSamples16(fx::decode(f, parts->data));
        const std::vector<int16_t> theirs = fx::toSamples16(fx::readFile(dec));
        // sox stops at the frame count it wrote; we decode what the blocks hold.
        ASSERT_GE(ours.size(), theirs.size()) << m.name;
        // Up to two frames may be missing at the end; a larger loss would mean that part of the
        // material was never compared.
        ASSERT_GE(theirs.size(), size_t(m.nFrames) * m.pcm.nChannels - 2 * m.pcm.nChannels)
            << m.name;
        const size_t nBlocks = (parts->data.size() + f.wfx.nBlockAlign - 1) / f.wfx.nBlockAlign;
        const size_t skipped = compareWithSox(f, parts->data, ours, theirs, m.name);
        EXPECT_LE(skipped * 4, nBlocks) << m.name << ": too few blocks compared";
        std::cout << m.name << ": " << nBlocks - skipped << " of " << nBlocks
                  << " sox blocks compared, " << skipped << " left out (a step passes 16 bits)\n";
    }
}

} // namespace
