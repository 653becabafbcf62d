/*
 * Runs whole conversions in both directions on WAVE files built in memory, then checks the bytes
 * written, the chunk sizes, the error number and text, and what is left in the scratch directory.
 * Expected audio data comes mostly from convertUnits, which hands the codec one unit at a time, so
 * the file pipeline is measured against the codec itself. Builders such as claiming make files
 * whose headers promise more than they hold. Worker count, progress hook and injected I/O faults
 * outlive a single call, so the Conversion fixture resets them after each test, and a loop inside
 * a test has to set or disarm them itself on every round.
 */
#include "codec/adpcm.h"
#include "convert/waveconv.h"
#include "interface/state.h"
#include "morvante.h"
#include "platform/memory.h"
#include "platform/mmio.h"
#include "support/libtest.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

using fx::Bytes;

namespace {

// The optional chunks go before "fmt " and after "data". Left empty they add no bytes, so the data
// chunk is then the last thing in the file, which the test that cuts an open file short depends
// on.
Bytes wavePcm(uint16_t channels, uint32_t rate, uint16_t bits, size_t frames,
              const Bytes &before = {}, const Bytes &after = {}) {
    return fx::wave({before, fx::chunk("fmt ", fx::fmtPcm(channels, rate, bits)),
                     fx::chunk("data", fx::signal(frames, channels, bits)), after});
}

// What the block-per-step pipeline must write: each unit through the converter on its own.
Bytes convertUnits(CONVERTPROC fn, const Bytes &fmtSrc, const Bytes &fmtDst, const Bytes &data,
                   size_t unit, size_t outUnit) {
    // dst is reused for every unit and must hold the largest output of one unit. Empty data never
    // enters the loop and gives an empty result, which is what the empty-source case expects.
    Bytes out, dst(outUnit);
    for (size_t at = 0; at < data.size(); at += unit) {
        // The last unit may be partial: 3000 bytes in units of 2024 go in as 2024 and then 976.
        const size_t n = std::min(unit, data.size() - at);
        const uint32_t m =
            fn(reinterpret_cast<const waveformat_extended_tag *>(fmtSrc.data()), data.data() + at,
               reinterpret_cast<const waveformat_extended_tag *>(fmtDst.data()), dst.data(),
               uint32_t(n));
        // Only the m bytes the converter reports are kept. A short last unit fills less of dst,
        // and the rest still holds bytes of the unit before it.
        out.insert(out.end(), dst.begin(), dst.begin() + m);
    }
    return out;
}

// Gives the 50-byte ADPCM format record the library builds for this PCM format, so that tests take
// the block size and frames per block from it instead of repeating them. The check is an EXPECT
// because gtest's ASSERT macros can only be used in functions that return void.
Bytes headerFor(const Bytes &fmtSrc, int16_t bits) {
    Bytes h(50, 0);
    EXPECT_TRUE(
        adpcmBuildFormatHeader(reinterpret_cast<const waveformat_extended_tag *>(fmtSrc.data()),
                               reinterpret_cast<waveformat_extended_tag *>(h.data()), bits));
    return h;
}

// Little-endian read: the bytes F4 01 give 0x01F4, which is 500. There is no bounds check, so the
// caller must know that at + 1 lies inside the buffer.
uint16_t rd16(const Bytes &b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}
// Both halves are widened to unsigned before the shift. Otherwise a high half of 0x8000 or more
// would be shifted into the sign bit of an int.
uint32_t rd32(const Bytes &b, size_t at) {
    return uint32_t(rd16(b, at)) | uint32_t(rd16(b, at + 2)) << 16;
}

// Fixture for tests that run conversions. gtest calls TearDown even after a failed ASSERT has left
// the test body early, so an armed fault or a hook pointing at a local variable does not reach the
// next test.
class Conversion : public LibraryTest {
  protected:
    void SetUp() override { LibraryTest::SetUp(); }
    void TearDown() override {
        // -1 disarms a fault, while 0 makes the very next operation fail. Both are cleared before
        // the base class tears down.
        mmioFailReadsAfter(-1);
        mmioFailWritesAfter(-1);
        WaveConvSetProgress(nullptr, nullptr);
        WaveConvSetWorkers(-1);
        LibraryTest::TearDown();
    }
    // Files in the scratch directory other than the given ones: leftovers.
    std::vector<std::string> othersThan(std::initializer_list<std::string> keep) {
        // Paths are compared as text, so the ones to keep must be spelled as the directory listing
        // spells them. The result holds bare file names, which makes a failed comparison with an
        // empty list show what was left behind.
        std::vector<std::string> extra;
        for (const auto &e : std::filesystem::directory_iterator(tmp.path())) {
            bool kept = false;
            for (const std::string &k : keep)
                kept = kept || e.path().string() == k;
            if (!kept) extra.push_back(e.path().filename().string());
        }
        return extra;
    }
};

// Checks the destination byte by byte at fixed offsets: 12 bytes of RIFF header, "fmt " up to 70
// (8 + 50), "fact" up to 82 (8 + 4), the data chunk's header up to 90, then the blocks.
TEST_F(Conversion, PcmToAdpcmLayoutAndData) {
    // Counted before any file is opened, so that the comparison at the end shows a descriptor the
    // conversion failed to close.
    const size_t descriptors = fx::openDescriptors();
    const Bytes fmt = fx::fmtPcm(1, 22050, 16);
    const Bytes data = fx::signal(3000, 1, 16);
    const std::string src =
        tmp.write("in.wav", fx::wave({fx::chunk("fmt ", fmt), fx::chunk("data", data)}));
    const std::string dst = tmp.file("out.wav");
    ASSERT_EQ(CONVERT2ADPCM(7, src.c_str(), dst.c_str()), MORVANTE_ERR_NONE);
    EXPECT_STREQ(MorvanteGetErrorText(), "Conversion completed successfully!");

    const Bytes out = fx::readFile(dst);
    const Bytes header = headerFor(fmt, 0);
    // The checks below index up to byte 89, so a shorter file has to end the test here.
    ASSERT_GE(out.size(), 90u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), fx::str("RIFF"));
    EXPECT_EQ(rd32(out, 4), out.size() - 8);
    EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 20),
              fx::cat({fx::str("WAVEfmt "), fx::le32(50)}));
    EXPECT_EQ(Bytes(out.begin() + 20, out.begin() + 70), header);
    EXPECT_EQ(Bytes(out.begin() + 70, out.begin() + 82),
              fx::cat({fx::str("fact"), fx::le32(4), fx::le32(3000)}));
    EXPECT_EQ(Bytes(out.begin() + 82, out.begin() + 86), fx::str("data"));
    // In the ADPCM record the block size is at byte 12 and the frames per block at byte 18. A
    // source unit is the frames of one block at 2 bytes each, here 1012 * 2 = 2024 bytes.
    const uint16_t spb = rd16(header, 18), align = rd16(header, 12);
    const Bytes expect = convertUnits(adpcmEncode4Bit, fmt, header, data, spb * 2u, align);
    EXPECT_EQ(rd32(out, 86), expect.size());
    // The end is computed from the expected size rather than taken as the end of the file, because
    // RIFF pads an odd-sized chunk with a byte that is not part of the data.
    EXPECT_EQ(Bytes(out.begin() + 90, out.begin() + 90 + long(expect.size())), expect);
    EXPECT_EQ(othersThan({src, dst}), std::vector<std::string>{}) << "no temporary file is left";
    EXPECT_EQ(fx::openDescriptors(), descriptors) << "the source and destination are closed";
}

// Encodes first and decodes the result, so the source is a file this library wrote. The PCM header
// is shorter than the ADPCM one: "fmt " holds 16 bytes and there is no "fact", so the samples
// start at 44.
TEST_F(Conversion, AdpcmToPcmLayoutAndData) {
    const std::string pcm = tmp.write("in.wav", wavePcm(2, 11025, 16, 2500));
    const std::string adpcm = tmp.file("mid.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, pcm.c_str(), adpcm.c_str()), MORVANTE_ERR_NONE);
    const fx::ParsedRiff a = fx::parseRiff(fx::readFile(adpcm));
    const std::string back = tmp.file("back.wav");
    ASSERT_EQ(CONVERT2PCM(0, adpcm.c_str(), back.c_str(), 16), MORVANTE_ERR_NONE);

    const Bytes out = fx::readFile(back);
    const Bytes fmtSrc = a.find("fmt ")->data;
    const Bytes fmtDst = fx::fmtPcm(2, 11025, 16);
    EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 20),
              fx::cat({fx::str("WAVEfmt "), fx::le32(16)}));
    EXPECT_EQ(Bytes(out.begin() + 20, out.begin() + 36), fmtDst);
    EXPECT_EQ(Bytes(out.begin() + 36, out.begin() + 40), fx::str("data"));
    // Taken from the encoded file's own record, so the expected output follows the blocks really
    // present. Decoding swaps the roles of the sizes: a unit read is one block, and its output is
    // spb frames of 4 bytes (two channels of 16 bits).
    const uint16_t align = rd16(fmtSrc, 12), spb = rd16(fmtSrc, 18);
    const Bytes expect =
        convertUnits(adpcmDecode4Bit, fmtSrc, fmtDst, a.find("data")->data, align, spb * 4u);
    EXPECT_EQ(rd32(out, 40), expect.size());
    EXPECT_EQ(Bytes(out.begin() + 44, out.end()), expect);
    EXPECT_EQ(fx::parseRiff(out).find("fact"), nullptr);
    EXPECT_EQ(rd32(out, 4), out.size() - 8);
}

// A mono stream whose last block holds an odd number of codes. Its last code
// takes one more byte (high nibble, low nibble zero); every byte before it is
// what the encoder wrote before that byte was added (the hashes were taken
// from those files), and decoding gives back every frame, the last one as
// close to its source as the others are to theirs, and one more after it
// (the predictor's next value; a one-frame tail's header alone decodes to
// two). Even tails, a
// one-frame tail and stereo keep their size.
TEST_F(Conversion, MonoTailKeepsItsLastSample) {
    struct Case {
        const char *name;
        uint16_t channels, bits;
        uint32_t rate;
        uint32_t frames;
        uint64_t hashBefore; // FNV-1a of the data chunk as it was written before
    };
    // Frame counts are written as whole blocks plus a tail. 500 * 70 + 127 at 11025 Hz is 70 full
    // blocks and a tail of 127 frames.
    const Case cases[] = {
        {"Mono16OddTail", 1, 16, 11025, 500 * 70 + 127, 14660314324484154139ull},
        {"Mono8ThreeFrameTail", 1, 8, 22050, 1012 * 9 + 3, 17051288173258756394ull},
        {"Mono16EvenTail", 1, 16, 44100, 2036 * 4 + 100, 1038926354837738539ull},
        {"Mono16OneFrameTail", 1, 16, 11025, 500 * 9 + 1, 6579396983129241144ull},
        {"Stereo16OddTail", 2, 16, 22050, 1012 * 5 + 51, 13661185373394683154ull},
    };
    for (const Case &c : cases) {
        // A triangle wave with a little noise, in integers only.
        std::vector<int32_t> s(size_t(c.frames) * c.channels);
        // The fixed seed makes the noise, and with it the expected hashes, the same on each run.
        // Changing the seed, the multiplier or the wave below invalidates all the hashes in the
        // table.
        uint32_t x = 12345;
        for (size_t i = 0; i < s.size(); ++i) {
            // Indexed by frame, not by sample, so both channels of a stereo frame sit at the same
            // point of the triangle.
            const int32_t t = int32_t((i / c.channels) % 173);
            x = x * 1664525u + 1013904223u;
            // t runs from 0 to 172 and the folded value from 0 to 86, so tri stays between -12000
            // and 86 * 280 - 12000 = 12080. With the noise and the second channel's 999 added, the
            // sum still fits 16 bits.
            const int32_t tri = (t < 87 ? t : 173 - t) * 280 - 12000;
            // For 8-bit sources the value is cut to a multiple of 256, which makes s exactly what
            // the 8-bit sample stands for. The error measured later is then the codec's alone and
            // not that of the reduction.
            s[i] = c.bits == 8 ? (tri + int32_t(x >> 24) - 128) / 256 * 256
                               : tri + int32_t(x >> 23) - 256 + int32_t(i % c.channels) * 999;
        }
        Bytes data;
        for (int32_t v : s) {
            if (c.bits == 8) {
                // 8-bit WAVE samples are unsigned with 128 as silence: -12032 becomes -47 + 128 =
                // 81.
                data.push_back(uint8_t((v >> 8) + 128));
            } else {
                data.push_back(uint8_t(v));
                data.push_back(uint8_t(uint32_t(v) >> 8));
            }
        }
        const std::string in =
            tmp.write("in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(c.channels, c.rate, c.bits)),
                                          fx::chunk("data", data)}));
        const std::string adpcm = tmp.file("a.wav");
        ASSERT_EQ(CONVERT2ADPCM(0, in.c_str(), adpcm.c_str()), MORVANTE_ERR_NONE) << c.name;
        const Bytes file = fx::readFile(adpcm);
        const fx::ParsedRiff a = fx::parseRiff(file);
        ASSERT_NE(a.find("data"), nullptr) << c.name;
        EXPECT_EQ(rd32(a.find("fact")->data, 0), c.frames) << c.name;
        EXPECT_EQ(rd32(file, 4), file.size() - 8) << c.name;
        const Bytes &blocks = a.find("data")->data;

        const uint16_t align = rd16(a.find("fmt ")->data, 12);
        const uint16_t spb = rd16(a.find("fmt ")->data, 18);
        // Frames left over for the last block. Zero means the last block is full and adds nothing
        // to the sizes below.
        const uint32_t tail = c.frames % spb;
        const uint32_t h = 7u * c.channels;
        const size_t full = size_t(c.frames / spb) * align;
        // A block's header of 7 bytes per channel already carries two frames, so only the frames
        // after them need codes. The test for more than 2 also keeps the unsigned subtraction from
        // wrapping on a one-frame tail.
        const size_t codes = tail > 2 ? size_t(tail - 2) * c.channels : 0;
        // Two codes share a byte. Here an odd last code is dropped, and in the next line it is
        // rounded up to a byte of its own. For 127 tail frames there are 125 codes: 7 + 62 = 69
        // bytes against 7 + 63 = 70. Stereo has an even number of codes, so the two sizes agree.
        const size_t before = full + (tail ? h + codes / 2 : 0);
        const size_t now = full + (tail ? h + (codes + 1) / 2 : 0);
        uint64_t hash = 14695981039346656037ull;
        // Stops at whichever end comes first. Data that is too short then gives a wrong hash
        // instead of a read past the buffer.
        for (size_t i = 0; i < std::min(before, blocks.size()); ++i)
            hash = (hash ^ blocks[i]) * 1099511628211ull;
        EXPECT_EQ(hash, c.hashBefore) << c.name << ": bytes before the new one changed";
        ASSERT_EQ(blocks.size(), now) << c.name;
        // True only for a mono tail with an odd number of codes. Its last byte holds one code in
        // the high nibble, and the low nibble must be zero.
        if (now > before) {
            EXPECT_EQ(blocks.back() & 0x0F, 0) << c.name;
        }

        // The same file is decoded one unit per step and then with five workers, since the short
        // last block takes a different path through each.
        for (int workers : {0, 5}) {
            WaveConvSetWorkers(workers);
            const std::string back = tmp.file("b.wav");
            ASSERT_EQ(CONVERT2PCM(0, adpcm.c_str(), back.c_str(), 16), MORVANTE_ERR_NONE) << c.name;
            const fx::ParsedRiff b = fx::parseRiff(fx::readFile(back));
            ASSERT_NE(b.find("data"), nullptr) << c.name;
            const Bytes &pcm = b.find("data")->data;
            // The zero nibble that fills the last byte decodes like any other code, so such a tail
            // gives one frame more than the source had: 35127 frames come back as 35128.
            const bool oddMonoTail = c.channels == 1 && tail > 2 && tail % 2 == 1;
            const size_t decoded = size_t(c.frames) + (oddMonoTail || tail == 1 ? 1 : 0);
            ASSERT_EQ(pcm.size(), decoded * c.channels * 2)
                << c.name << ", " << workers << " workers: every frame";
            // The largest error of all other frames bounds the last frame's.
            int32_t worst = 0, last = 0;
            // Runs over the source samples only, so the additional decoded frame is counted in the
            // size check but not compared with anything.
            for (size_t i = 0; i < s.size(); ++i) {
                const int32_t e = std::abs(int16_t(rd16(pcm, 2 * i)) - s[i]);
                // Picks out the samples of the last frame, one per channel. For stereo these are
                // the last two values of s.
                if (i + c.channels >= s.size())
                    last = std::max(last, e);
                else
                    worst = std::max(worst, e);
            }
            EXPECT_LE(last, worst) << c.name << ": the last frame";
            // An absolute limit is needed as well: the check above only relates the last frame to
            // the others and would pass if all of them were equally far off.
            EXPECT_LT(worst, 6000) << c.name;
        }
    }
}

// Reading must go on past a data chunk of size 0 to the next one. The 2024 frames after it are
// exactly two blocks of 1012, so the expected data has no short block.
TEST_F(Conversion, AnEmptyDataChunkBeforeTheDataIsPassedOver) {
    const Bytes fmt = fx::fmtPcm(1, 22050, 16);
    const Bytes data = fx::signal(2024, 1, 16);
    const std::string in = tmp.write(
        "in.wav",
        fx::wave({fx::chunk("fmt ", fmt), fx::chunk("data", {}), fx::chunk("data", data)}));
    const std::string out = tmp.file("out.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, in.c_str(), out.c_str()), MORVANTE_ERR_NONE);
    const Bytes header = headerFor(fmt, 0);
    const Bytes expect =
        convertUnits(adpcmEncode4Bit, fmt, header, data, rd16(header, 18) * 2u, rd16(header, 12));
    EXPECT_EQ(fx::parseRiff(fx::readFile(out)).find("data")->data, expect);
}

TEST_F(Conversion, CarriesPlaylistsAndInfoDropsTheRest) {
    // Five bytes is an odd payload, so this chunk ends in a pad byte and the comparison further
    // down covers it.
    const Bytes plst1 = fx::chunk("plst", fx::str("12345"));
    const Bytes plst2 = fx::chunk("plst", fx::zeros(8));
    // The items are given with ICMT first and are expected back with IART first, which shows that
    // the list is rebuilt and not copied.
    const Bytes info = fx::infoList({{"ICMT", "comment"}, {"IART", "artist"}});
    const Bytes src =
        fx::wave({fx::chunk("JUNK", fx::zeros(3)), plst1, info, fx::chunk("cue ", fx::zeros(4)),
                  fx::chunk("fmt ", fx::fmtPcm(1, 11025, 8)), fx::chunk("DISP", fx::zeros(6)),
                  fx::list("adtl", fx::infoItem("labl", "x")), plst2,
                  fx::chunk("data", fx::signal(600, 1, 8)), fx::chunk("PAD ", fx::zeros(2))});
    const std::string in = tmp.write("in.wav", src), out = tmp.file("out.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, in.c_str(), out.c_str()), MORVANTE_ERR_NONE);
    const Bytes dst = fx::readFile(out);
    const fx::ParsedRiff r = fx::parseRiff(dst);
    std::vector<std::string> ids;
    for (const auto &c : r.chunks)
        ids.push_back(c.id);
    // The carried chunks come ahead of "fmt ", including the second "plst", which stood after it
    // in the source. JUNK, "cue ", DISP, the "adtl" list and PAD are gone.
    EXPECT_EQ(ids, (std::vector<std::string>{"plst", "plst", "LIST", "fmt ", "fact", "data"}));
    EXPECT_EQ(Bytes(dst.begin() + 12, dst.begin() + 12 + long(plst1.size())), plst1)
        << "copied with its pad byte";
    EXPECT_EQ(r.chunks[1].data, fx::zeros(8));
    EXPECT_EQ(r.chunks[2].data, fx::cat({fx::str("INFO"), fx::infoItem("IART", "artist"),
                                         fx::infoItem("ICMT", "comment")}))
        << "INFO written afresh in table order";
}

// An INFO item of size 0 in the source: nothing of it reaches the
// destination, and the item after it comes through whole.
TEST_F(Conversion, InfoItemOfSizeZeroDoesNotReappear) {
    // Empty items stand both before and after the one with text, so skipping the first must still
    // leave the reader aligned on INAM.
    const Bytes info = fx::list(
        "INFO",
        fx::cat({fx::chunk("ICMT", {}), fx::infoItem("INAM", "title"), fx::chunk("IART", {})}));
    const std::string in =
        tmp.write("in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)), info,
                                      fx::chunk("data", fx::signal(700, 1, 16))}));
    // The second file is decoded from the first, so the INFO list passes through both directions
    // and is checked after each.
    const std::string a = tmp.file("a.wav"), b = tmp.file("b.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, in.c_str(), a.c_str()), MORVANTE_ERR_NONE);
    ASSERT_EQ(CONVERT2PCM(0, a.c_str(), b.c_str(), 16), MORVANTE_ERR_NONE);
    for (const std::string &path : {a, b}) {
        const fx::ParsedRiff r = fx::parseRiff(fx::readFile(path));
        ASSERT_NE(r.find("LIST"), nullptr) << path;
        EXPECT_EQ(r.find("LIST")->data, fx::cat({fx::str("INFO"), fx::infoItem("INAM", "title")}))
            << path;
        // Starts out non-empty, so the empty result expected below can only come from the call
        // having written to the buffer.
        char buf[64] = "x";
        GETINFOTEXT(path.c_str(), buf, MORVANTE_INFO_ICMT);
        EXPECT_STREQ(buf, "") << path;
        GETINFOTEXT(path.c_str(), buf, MORVANTE_INFO_INAM);
        EXPECT_STREQ(buf, "title") << path;
    }
}

struct DataCase {
    const char *name;
    Bytes data;           // the data chunk as the file holds it
    size_t presentFrames; // frames of 16-bit mono the file really holds
};

class ConversionData : public Conversion, public ::testing::WithParamInterface<DataCase> {};

// Shows that the amount of work follows the bytes actually read and not the sizes claimed: the
// number of steps, the output size and the output bytes are all worked out from presentFrames.
TEST_P(ConversionData, StepsFollowTheUnitsRead) {
    const DataCase &c = GetParam();
    const Bytes fmt = fx::fmtPcm(1, 11025, 16);
    // The RIFF size makes room for 100000 data bytes in every case: 4 for "WAVE", 24 for the "fmt
    // " chunk and 8 for the data chunk's header. Only the data chunk itself differs from case to
    // case.
    const std::string in =
        tmp.write("in.wav", fx::cat({fx::str("RIFF"), fx::le32(4 + 24 + 8 + 100000),
                                     fx::str("WAVE"), fx::chunk("fmt ", fmt), c.data}));
    const std::string out = tmp.file("out.wav");
    uint32_t calls = 0;
    WaveConvSetWorkers(0); // one unit per step, so each step is seen
    // The hook is a plain function pointer, so the lambda cannot capture. The counter reaches it
    // through the user pointer.
    WaveConvSetProgress([](void *u, uint32_t, uint32_t) { ++*static_cast<uint32_t *>(u); }, &calls);
    ASSERT_EQ(CONVERT2ADPCM(0, in.c_str(), out.c_str()), MORVANTE_ERR_NONE);
    const Bytes header = headerFor(fmt, 0);
    const uint32_t unit = rd16(header, 18) * 2u;
    const Bytes present = fx::signal(c.presentFrames, 1, 16);
    const Bytes expect =
        convertUnits(adpcmEncode4Bit, fmt, header, present, unit, rd16(header, 12));
    const fx::ParsedRiff r = fx::parseRiff(fx::readFile(out));
    ASSERT_NE(r.find("data"), nullptr);
    EXPECT_EQ(r.find("data")->size, expect.size());
    EXPECT_EQ(r.find("data")->data, expect);
    // Division rounded up: 1234 frames are 2468 bytes, which in units of 1000 make three steps,
    // the last one partial. No data means no step at all.
    EXPECT_EQ(calls, (present.size() + unit - 1) / unit) << "one converter step per unit read";
}

const size_t kUnitFrames = 500; // 11025 Hz mono: 500 frames per block

// The last argument turns a case's name into part of the gtest name, so the names must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionData,
    ::testing::Values(
        DataCase{"Empty", fx::chunk("data", {}), 0},
        DataCase{"OneAndAHalfUnits", fx::chunk("data", fx::signal(kUnitFrames * 3 / 2, 1, 16)),
                 kUnitFrames * 3 / 2},
        DataCase{"ClaimsMoreThanTheFileHolds",
                 fx::cat({fx::str("data"), fx::le32(100000), fx::signal(1234, 1, 16)}), 1234}),
    [](const auto &info) { return info.param.name; });

struct ErrorCase {
    const char *name;
    Bytes file;
    bool toPcm;
    int32_t number;
    const char *text; // null: the text is left as it was
};

class ConversionErrors : public Conversion, public ::testing::WithParamInterface<ErrorCase> {};

// Replaces the first predictor coefficient, which sits at byte 22 after the frames per block and
// the coefficient count. 255 is stored as FF 00, one below the 256 the standard table begins with,
// so a record that is otherwise well formed has to be refused.
Bytes adpcmFmtWithCoef(int16_t firstCoef) {
    Bytes f = fx::fmtAdpcm(1, 11025, 256, 500);
    f[22] = uint8_t(firstCoef);
    f[23] = uint8_t(uint16_t(firstCoef) >> 8);
    return f;
}

// Each failure must return its number, store the same number for the calling thread, and leave an
// existing destination untouched with no temporary file beside it.
TEST_P(ConversionErrors, NumberTextAndTheExistingDestinationKept) {
    const ErrorCase &c = GetParam();
    const std::string in = tmp.write("in.wav", c.file);
    const std::string out = tmp.write("out.wav", fx::str("precious"));
    // A text from an earlier call, which a step that sets none leaves.
    CONVERT2ADPCM(0, tmp.file("missing.wav").c_str(), out.c_str());
    const int32_t r = c.toPcm ? CONVERT2PCM(0, in.c_str(), out.c_str(), 16)
                              : CONVERT2ADPCM(0, in.c_str(), out.c_str());
    EXPECT_EQ(r, c.number);
    EXPECT_EQ(MorvanteGetLastError(), c.number);
    // Where the case has no text of its own, the message expected is that of the failed open
    // provoked above. This pins down that those failures set a number but leave the text alone.
    EXPECT_STREQ(MorvanteGetErrorText(), c.text ? c.text : "wioFileOpen failed");
    EXPECT_EQ(fx::readFile(out), fx::str("precious"));
    EXPECT_EQ(othersThan({in, out}), std::vector<std::string>{});
}

const char *kNotPcm = "This PCM wave file is not valid for conversion!";
const char *kNotAdpcm = "This ADPCM wave file is not valid for conversion!";
// One whole block for the 256-byte block size the ADPCM cases declare, so the data is never the
// reason for the refusal.
const Bytes kAdpcmData = fx::chunk("data", fx::zeros(256));

// ChunkPastTheRiffEnd declares a RIFF size with room for only 39 of its data chunk's 40 bytes and
// must fail at the open. The two cases without a text are files already in the format asked for.
// The others open well and are refused for their format record.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionErrors,
    ::testing::Values(
        ErrorCase{"NotAWaveFile", fx::str("plain text"), false, MORVANTE_ERR_OPENFAILED,
                  "wioFileOpen failed"},
        ErrorCase{
            "ChunkPastTheRiffEnd",
            fx::cat({fx::str("RIFF"), fx::le32(4 + 24 + 8 + 39), fx::str("WAVE"),
                     fx::chunk("fmt ", fx::fmtPcm(1, 11025, 8)), fx::chunk("data", fx::zeros(40))}),
            false, MORVANTE_ERR_OPENFAILED, "wioFileOpen failed"},
        ErrorCase{"PcmToPcm", wavePcm(1, 11025, 8, 10), true, MORVANTE_ERR_NOTADPCM, nullptr},
        ErrorCase{"AdpcmToAdpcm",
                  fx::wave({fx::chunk("fmt ", fx::fmtAdpcm(1, 11025, 256, 500)),
                            fx::chunk("fact", fx::le32(500)), kAdpcmData}),
                  false, MORVANTE_ERR_NOTPCM, nullptr},
        ErrorCase{"TwelveBitPcm",
                  fx::wave({fx::chunk("fmt ", fx::fmtRaw(1, 1, 11025, 33075, 2, 12)),
                            fx::chunk("data", fx::zeros(4))}),
                  false, MORVANTE_ERR_BADSOURCE, kNotPcm},
        ErrorCase{"PcmAt48000", wavePcm(2, 48000, 16, 10), false, MORVANTE_ERR_BADSOURCE, kNotPcm},
        ErrorCase{"ThreeChannels", wavePcm(3, 22050, 16, 10), false, MORVANTE_ERR_BADSOURCE,
                  kNotPcm},
        ErrorCase{"AdpcmWithOtherCoefficients",
                  fx::wave({fx::chunk("fmt ", adpcmFmtWithCoef(255)),
                            fx::chunk("fact", fx::le32(500)), kAdpcmData}),
                  true, MORVANTE_ERR_BADSOURCE, kNotAdpcm},
        ErrorCase{"AdpcmRecordCutBeforeItsTable",
                  fx::wave({fx::chunk("fmt ", fx::fmtRaw(2, 1, 11025, 5666, 256, 4, 32)),
                            fx::chunk("fact", fx::le32(500)), kAdpcmData}),
                  true, MORVANTE_ERR_BADSOURCE, kNotAdpcm},
        ErrorCase{"AdpcmOfThreeChannels",
                  fx::wave({fx::chunk("fmt ",
                                      [] {
                                          Bytes f = fx::fmtAdpcm(1, 11025, 256, 500);
                                          // Byte 2 is the low byte of the channel count. The rest
                                          // of the record still describes mono, so the channel
                                          // count is the only thing wrong with it.
                                          f[2] = 3;
                                          return f;
                                      }()),
                            fx::chunk("fact", fx::le32(500)), kAdpcmData}),
                  true, MORVANTE_ERR_BADSOURCE, kNotAdpcm}),
    [](const auto &info) { return info.param.name; });

// The tag is neither PCM (1) nor ADPCM (2), which gives a text different from that of a PCM or
// ADPCM record with unsuitable values. No destination exists beforehand, and none may be created.
TEST_F(Conversion, UnknownFormatTagText) {
    const std::string in = tmp.write(
        "in.wav", fx::wave({fx::chunk("fmt ", fx::fmtRaw(0x55, 1, 8000, 4055, 256, 4)),
                            fx::chunk("fact", fx::le32(1)), fx::chunk("data", fx::zeros(4))}));
    EXPECT_EQ(MorvanteEncodeFile(in.c_str(), tmp.file("out.wav").c_str(), nullptr),
              MORVANTE_ERR_BADSOURCE);
    EXPECT_STREQ(MorvanteGetErrorText(),
                 "This wave converter application does not know how to convert current format!");
    EXPECT_FALSE(std::filesystem::exists(tmp.file("out.wav")));
}

TEST_F(Conversion, DestinationFailuresAre5AndLeaveNoFile) {
    const std::string in = tmp.write("in.wav", wavePcm(1, 22050, 16, 1012 * 150));
    const std::string out = tmp.write("out.wav", fx::str("precious"));
    const char *kCorrupt = "Conversion aborted -- destination file is corrupt!";
    struct Case {
        const char *name;
        std::string dst;
        int64_t readFault, writeFault;
    };
    // -1 leaves a fault unarmed. The first two cases need none: they name the source as its own
    // destination, once by a path spelled differently, so comparing path strings would not be
    // enough to notice it.
    const Case cases[] = {
        {"SameFileAsTheSource", in, -1, -1},
        {"SameFileByAnotherPath", tmp.path().string() + "/./in.wav", -1, -1},
        {"DirectoryMissing", tmp.file("no/such/dir.wav"), -1, -1},
        {"ReadErrorInTheData", out, 3000, -1},
        {"WriteErrorInTheData", out, -1, 600},
        {"WriteErrorInTheHeaders", out, -1, 10},
    };
    // Kept to prove that a conversion aimed at its own source has not changed it.
    const Bytes source = fx::readFile(in);
    for (int workers : {0, 4})
        for (const Case &c : cases) {
            WaveConvSetWorkers(workers);
            // The faults count from the conversion's own file reads and writes;
            // the open reads the headers first, so arm the read fault after it.
            mmioFailWritesAfter(c.writeFault);
            // Only this case goes through an open handle. Armed before the open, the read fault
            // could strike while the headers are being read and give an open error instead of the
            // destination error under test.
            if (c.readFault >= 0) {
                MorvanteWaveFile *f = nullptr;
                ASSERT_EQ(MorvanteWaveOpen(in.c_str(), &f), MORVANTE_ERR_NONE);
                mmioFailReadsAfter(c.readFault);
                EXPECT_EQ(MorvanteEncodeWave(f, c.dst.c_str(), nullptr), MORVANTE_ERR_DESTCORRUPT);
                MorvanteWaveClose(f);
            } else {
                EXPECT_EQ(CONVERT2ADPCM(0, in.c_str(), c.dst.c_str()), MORVANTE_ERR_DESTCORRUPT)
                    << c.name;
            }
            // Disarmed before the results are looked at, so that neither the checks nor the next
            // case run into a fault meant for this conversion.
            mmioFailReadsAfter(-1);
            mmioFailWritesAfter(-1);
            EXPECT_EQ(MorvanteGetLastError(), MORVANTE_ERR_DESTCORRUPT) << c.name;
            EXPECT_STREQ(MorvanteGetErrorText(), kCorrupt) << c.name;
            EXPECT_EQ(fx::readFile(out), fx::str("precious")) << c.name;
            EXPECT_EQ(fx::readFile(in), source) << c.name;
            EXPECT_EQ(othersThan({in, out}), std::vector<std::string>{}) << c.name;
        }
}

// Runs the same conversion again and again, failing the first allocation, then the second, and so
// on. Whatever the step that is hit, the call must either succeed with a complete file or fail
// cleanly with the old destination in place.
TEST_F(Conversion, EveryAllocationFailsInTurn) {
    const std::string in = tmp.write(
        "in.wav", fx::wave({fx::chunk("plst", fx::zeros(4)), fx::infoList({{"INAM", "n"}}),
                            fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)),
                            fx::chunk("data", fx::signal(1200, 1, 16))}));
    const std::string out = tmp.write("out.wav", fx::str("precious"));
    std::set<int32_t> seen;
    // There is no upper bound here because the number of allocations is not known beforehand. The
    // loop ends at the first round that makes fewer than n.
    for (uint32_t n = 1;; ++n) {
        memResetCount();
        memFailNth(n);
        const int32_t r = CONVERT2ADPCM(0, in.c_str(), out.c_str());
        // Read before the reset that follows, which would lose it.
        const uint32_t made = memAllocCount();
        memResetCount();
        // The fault was never reached: if a conversion makes 30 allocations, round 31 sees made =
        // 30 and must succeed. The failed attempt has to be included in the count, otherwise a
        // failing round would be taken for this one.
        if (made < n) {
            ASSERT_EQ(r, 0) << "the run without a fault";
            break;
        }
        seen.insert(r);
        if (r == 0) {
            // A lost INFO entry or plst copy buffer is not fatal; the file is complete.
            EXPECT_EQ(fx::parseRiff(fx::readFile(out)).find("data") != nullptr, true);
            // This round replaced the destination, so the old content is put back for the next
            // round's check that a failure leaves it alone.
            tmp.write("out.wav", fx::str("precious"));
            continue;
        }
        EXPECT_TRUE(r == 1 || r == 3 || r == 5) << "allocation " << n << " gave " << r;
        // Whichever step it hit, the failure says that memory ran out.
        EXPECT_STREQ(MorvanteGetErrorReason(), "not enough memory") << n;
        EXPECT_EQ(fx::readFile(out), fx::str("precious")) << n;
        EXPECT_EQ(othersThan({in, out}), std::vector<std::string>{}) << n;
        // Keeps the test from running for ever should the count never drop below n.
        ASSERT_LT(n, 200u);
    }
    // Makes sure the faults really reached different stages. If each of them ended with the same
    // number, the checks above would pass while covering much less.
    EXPECT_TRUE(seen.count(1) && seen.count(3) && seen.count(5));
}

TEST_F(Conversion, DecodeBitsChooseTheSampleSize) {
    const std::string pcm = tmp.write("in.wav", wavePcm(1, 22050, 16, 3000));
    const std::string adpcm = tmp.file("a.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, pcm.c_str(), adpcm.c_str()), MORVANTE_ERR_NONE);
    // Only 16 selects 16-bit output. Every other value here, including 0, a negative one and 32,
    // gives 8-bit samples.
    for (int16_t bits : {16, 8, 0, 12, -1, 32}) {
        const std::string out = tmp.file("o.wav");
        ASSERT_EQ(CONVERT2PCM(0, adpcm.c_str(), out.c_str(), bits), MORVANTE_ERR_NONE);
        const fx::ParsedRiff r = fx::parseRiff(fx::readFile(out));
        EXPECT_EQ(rd16(r.find("fmt ")->data, 14), bits == 16 ? 16 : 8) << bits;
    }
}

// A decode to 16 bits runs between two encodings of the same 8-bit source. Were its sample size
// remembered, the second encoding would differ from the first.
TEST_F(Conversion, EncodingIgnoresAnEarlierDecodeSetting) {
    const std::string pcm = tmp.write("in.wav", wavePcm(2, 44100, 8, 4000));
    const std::string a = tmp.file("a.wav"), b = tmp.file("b.wav"), c = tmp.file("c.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, pcm.c_str(), a.c_str()), MORVANTE_ERR_NONE);
    ASSERT_EQ(CONVERT2PCM(0, a.c_str(), c.c_str(), 16), MORVANTE_ERR_NONE);
    ASSERT_EQ(CONVERT2ADPCM(0, pcm.c_str(), b.c_str()), MORVANTE_ERR_NONE);
    EXPECT_EQ(fx::readFile(a), fx::readFile(b));
}

// One unit per step reads the unit the sizing rule gives: each step's
// progress moves on by it.
TEST_F(Conversion, SizingRule) {
    struct Case {
        const char *name;
        Bytes fmt;
        bool toPcm;
        int16_t bits;
        uint32_t read;
    };
    // PCM units are the frames of one block times the real frame size: 500 * 2 = 1000 for 16-bit
    // mono, even where the header claims 8 bytes a frame. ADPCM units are one block whatever the
    // output bits. In the last case a unit's output is 39988 * 4 = 159952 bytes, more than 16 bits
    // can hold.
    const Case cases[] = {
        {"Pcm16Mono11025", fx::fmtPcm(1, 11025, 16), false, 0, 1000},
        {"Pcm16Stereo11025", fx::fmtPcm(2, 11025, 16), false, 0, 2000},
        {"Pcm8Stereo44100", fx::fmtPcm(2, 44100, 8), false, 0, 2036 * 2},
        {"OversizedFrameAlignIsNotTrusted", fx::fmtRaw(1, 1, 11025, 88200, 8, 16), false, 0, 1000},
        {"AdpcmMonoTo16", fx::fmtAdpcm(1, 11025, 256, 500), true, 16, 256},
        {"AdpcmMonoTo8", fx::fmtAdpcm(1, 11025, 256, 500), true, 8, 256},
        {"ProductPast16Bits", fx::fmtAdpcm(2, 44100, 40000, 39988), true, 16, 40000},
    };
    WaveConvSetWorkers(0);
    std::vector<uint32_t> steps;
    MorvanteSetProgressHook(
        [](void *u, uint32_t done, uint32_t) {
            static_cast<std::vector<uint32_t> *>(u)->push_back(done);
        },
        &steps);
    for (const Case &c : cases) {
        // Either way the source is 2 * read bytes, two whole units. The signal is made as mono
        // 16-bit samples, hence the division by 2, because only its length matters here.
        const Bytes data = c.toPcm ? fx::zeros(2 * c.read) : fx::signal(2 * c.read / 2, 1, 16);
        const std::string in =
            tmp.write("in.wav", fx::wave({fx::chunk("fmt ", c.fmt), fx::chunk("fact", fx::le32(1)),
                                          fx::chunk("data", data)}));
        const std::string out = tmp.file("out.wav");
        // The vector is shared by all cases through the hook, so the steps of the previous case
        // must go first.
        steps.clear();
        const int32_t r = c.toPcm ? CONVERT2PCM(0, in.c_str(), out.c_str(), c.bits)
                                  : CONVERT2ADPCM(0, in.c_str(), out.c_str());
        EXPECT_EQ(r, 0) << c.name;
        EXPECT_EQ(steps, (std::vector<uint32_t>{c.read, 2 * c.read})) << c.name;
    }
    // The hook holds the address of the local vector, so it is removed before the vector goes out
    // of scope.
    MorvanteSetProgressHook(nullptr, nullptr);
}

TEST_F(Conversion, ProgressReportsBytesDone) {
    // 1700 frames are 3400 bytes, or three units of 1000 and one of 400. The last report must
    // therefore be 3400, the total, and not 4000.
    const std::string in = tmp.write("in.wav", wavePcm(1, 11025, 16, 1700)),
                      out = tmp.file("out.wav");
    std::vector<std::pair<uint32_t, uint32_t>> steps;
    MorvanteSetProgressHook(
        [](void *u, uint32_t done, uint32_t total) {
            static_cast<std::vector<std::pair<uint32_t, uint32_t>> *>(u)->emplace_back(done, total);
        },
        &steps);
    ASSERT_EQ(CONVERT2ADPCM(0, in.c_str(), out.c_str()), MORVANTE_ERR_NONE);
    EXPECT_EQ(steps, (std::vector<std::pair<uint32_t, uint32_t>>{
                         {1000, 3400}, {2000, 3400}, {3000, 3400}, {3400, 3400}}));
}

TEST_F(Conversion, SeveralCoresWriteTheSameBytesAsOneUnitPerStep) {
    struct Case {
        const char *name;
        Bytes file;
        bool toPcm;
    };
    // Long enough for runs of units, with a partial last unit, and one whose
    // data chunk claims more than the file holds.
    const Bytes longPcm = wavePcm(2, 44100, 16, 2036 * 700 + 555);
    // Claims 4000000 bytes and holds 1012 * 300 + 17, so the end of the data is met while reading,
    // in the middle of a unit.
    const Bytes shortFile =
        fx::cat({fx::str("RIFF"), fx::le32(4 + 24 + 8 + 4000000), fx::str("WAVE"),
                 fx::chunk("fmt ", fx::fmtPcm(1, 22050, 8)), fx::str("data"), fx::le32(4000000),
                 fx::signal(1012 * 300 + 17, 1, 8)});
    // The source for the decoding case is encoded once, before the loop, and read into memory with
    // the table.
    const std::string adpcm = tmp.file("long-adpcm.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, tmp.write("long.wav", longPcm).c_str(), adpcm.c_str()),
              MORVANTE_ERR_NONE);
    const Case cases[] = {{"Encode", longPcm, false},
                          {"EncodeShortFile", shortFile, false},
                          {"Decode", fx::readFile(adpcm), true}};
    for (const Case &c : cases) {
        const std::string in = tmp.write("in.wav", c.file);
        Bytes outputs[2];
        for (int workers : {0, 5}) {
            WaveConvSetWorkers(workers);
            const std::string out = tmp.file("out.wav");
            ASSERT_EQ(c.toPcm ? CONVERT2PCM(0, in.c_str(), out.c_str(), 16)
                              : CONVERT2ADPCM(0, in.c_str(), out.c_str()),
                      0)
                << c.name;
            outputs[workers ? 1 : 0] = fx::readFile(out);
        }
        // Without a minimum size, two outputs that were both nearly empty would pass the
        // comparison below.
        EXPECT_GT(outputs[0].size(), 100000u);
        EXPECT_TRUE(outputs[0] == outputs[1]) << c.name;
    }
}

// A conversion of an open file reads the bytes it was opened on: a file put
// in its place afterwards, or its name removed, changes nothing; a file cut
// short meanwhile gives what it still holds.
TEST_F(Conversion, AnOpenFileIsConvertedFromWhatWasOpened) {
    const std::string in = tmp.file("in.wav"), out = tmp.file("out.wav");
    const Bytes whole = wavePcm(1, 11025, 16, 3000);
    const std::string expected = tmp.file("expected.wav");
    // The reference is made from the untouched file. The replaced and the removed source must both
    // reproduce it exactly.
    ASSERT_EQ(CONVERT2ADPCM(0, tmp.write("in.wav", whole).c_str(), expected.c_str()),
              MORVANTE_ERR_NONE);
    enum class Then { Replaced, Removed, CutShort };
    for (Then then : {Then::Replaced, Then::Removed, Then::CutShort}) {
        // Written anew each round, since the round before replaced, removed or shortened it. It
        // has to happen before the open, because the handle must refer to the full file.
        tmp.write("in.wav", whole);
        MorvanteWaveFile *f = nullptr;
        ASSERT_EQ(MorvanteWaveOpen(in.c_str(), &f), MORVANTE_ERR_NONE);
        if (then == Then::Replaced) {
            // A new file under the name; the open one is still the old one.
            std::filesystem::rename(tmp.write("other.wav", wavePcm(2, 8000, 8, 10)), in);
        } else if (then == Then::Removed) {
            std::filesystem::remove(in);
        } else {
            // The samples are the last thing in this file, so all 2000 bytes come off the data:
            // 6000 claimed, 4000 held.
            std::filesystem::resize_file(in, whole.size() - 2000);
        }
        EXPECT_EQ(MorvanteEncodeWave(f, out.c_str(), nullptr), MORVANTE_ERR_NONE) << int(then);
        MorvanteWaveClose(f);
        if (then == Then::CutShort) {
            uint32_t claimed = 0, held = 0;
            EXPECT_EQ(MorvanteGetShortSource(&claimed, &held), 1);
            EXPECT_EQ(held, claimed - 2000);
            const fx::ParsedRiff r = fx::parseRiff(fx::readFile(out));
            ASSERT_NE(r.find("data"), nullptr);
            // The whole source would give 6 blocks of 256 bytes, 1536 in all. The 4000 bytes still
            // there are 2000 frames, or 4 blocks.
            EXPECT_LT(r.find("data")->size, 3000u / 500 * 256);
        } else {
            EXPECT_EQ(fx::readFile(out), fx::readFile(expected)) << int(then);
        }
        // Removed so that the next round cannot pass on the output of this one.
        std::filesystem::remove(out);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Sources shorter than their header says (a cut-off recording)

Bytes fmtAdpcmMono() {
    return fx::fmtAdpcm(1, 11025, 256, 500);
}

// ADPCM blocks (256 bytes, 500 frames, mono 11025 Hz) of a test signal.
Bytes adpcmData(size_t frames) {
    // The codec is called directly, without the file pipeline. A unit is 500 frames of 2 bytes and
    // gives a block of 256, so 2000 frames make exactly 1024 bytes.
    const Bytes pcmFmt = fx::fmtPcm(1, 11025, 16);
    return convertUnits(adpcmEncode4Bit, pcmFmt, fmtAdpcmMono(), fx::signal(frames, 1, 16), 1000,
                        256);
}

// A WAVE file whose data chunk claims cbClaimed bytes and holds 'data'.
Bytes claiming(const Bytes &fmt, const Bytes &fact, uint32_t cbClaimed, const Bytes &data) {
    // The RIFF size is computed from the claimed data size too, so the headers agree with each
    // other and only the file's length contradicts them. For a claim of 200000 with no "fact" it
    // is 4 + 32 + 200000 = 200036.
    const Bytes body =
        fx::cat({fx::chunk("fmt ", fmt), fact, fx::str("data"), fx::le32(cbClaimed), data});
    return fx::riff("WAVE", body, uint32_t(4 + body.size() - data.size() + cbClaimed));
}

// Works on its own copy. n must not exceed the size, or the unsigned subtraction wraps round.
Bytes withoutLast(Bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
}

struct CutCase {
    const char *name;
    Bytes file;
    bool toPcm;
    uint32_t claimed; // bytes the data chunk claims; 0: the file holds them all
    uint32_t held;    // data bytes the file holds
    uint32_t frames;  // frames the destination must describe
};
// gtest finds this by its name and signature and prints the case name, where it would otherwise
// dump the raw bytes of the struct.
void PrintTo(const CutCase &c, std::ostream *os) {
    *os << c.name;
}

class CutOffSource : public Conversion, public ::testing::WithParamInterface<CutCase> {};

// What is converted is what the file holds, and the destination says exactly
// that: its RIFF and data sizes match the bytes written, its fact the frames.
TEST_P(CutOffSource, DestinationDescribesWhatWasConverted) {
    // The destination is checked three ways: its sizes against its own length, its frame count
    // against the case, and both again as the library reads them back.
    const CutCase &c = GetParam();
    const std::string in = tmp.write("in.wav", c.file), out = tmp.file("out.wav");
    for (int workers : {0, -1}) {
        SCOPED_TRACE(workers);
        WaveConvSetWorkers(workers);
        const int32_t r = c.toPcm ? CONVERT2PCM(0, in.c_str(), out.c_str(), 16)
                                  : CONVERT2ADPCM(0, in.c_str(), out.c_str());
        ASSERT_EQ(r, 0) << MorvanteGetErrorText();
        // Started at 1 so that the zeros expected for a complete source must have been written by
        // the call.
        uint32_t claimed = 1, held = 1;
        EXPECT_EQ(MorvanteGetShortSource(&claimed, &held), c.claimed ? 1 : 0);
        EXPECT_EQ(claimed, c.claimed);
        EXPECT_EQ(held, c.claimed ? c.held : 0);

        const Bytes dst = fx::readFile(out);
        const fx::ParsedRiff riff = fx::parseRiff(dst);
        EXPECT_EQ(riff.riffSize, dst.size() - 8);
        ASSERT_FALSE(riff.chunks.empty());
        const fx::ParsedChunk &data = riff.chunks.back();
        ASSERT_EQ(data.id, "data");
        // The data chunk must end the file exactly, with a pad byte after an odd size. PcmMono16
        // gives two full blocks and 7 + 116 bytes for the last 234 frames, so 635 bytes of data
        // and one of padding.
        EXPECT_EQ(data.offset + 8 + data.size + (data.size & 1), dst.size());
        const fx::ParsedChunk *fact = riff.find("fact");
        if (c.toPcm) {
            EXPECT_EQ(fact, nullptr);
            EXPECT_EQ(data.size, c.frames * 2u);
        } else {
            ASSERT_NE(fact, nullptr);
            EXPECT_EQ(rd32(fact->data, 0), c.frames);
        }
        // Read back, the destination has the frames it says it has.
        tWAVEIOCB *wio = nullptr;
        ASSERT_EQ(wioFileOpen(&wio, out.c_str(), 0), 0);
        EXPECT_EQ(wio->dwDataSamples, c.frames);
        EXPECT_EQ(wio->dwDataBytes, data.size);
        wioFileClose(&wio, 0);
    }
}

// Half a frame at the end is dropped: 2469 bytes of 16-bit mono count as 1234 frames. A source
// that holds all it claims has claimed set to 0, even where its "fact" disagrees with the data, as
// in PcmFactSaysFewer.
INSTANTIATE_TEST_SUITE_P(
    Cases, CutOffSource,
    ::testing::Values(
        // 1234 whole frames and half of the next.
        CutCase{
            "PcmMono16",
            withoutLast(claiming(fx::fmtPcm(1, 11025, 16), {}, 200000, fx::signal(1235, 1, 16)), 1),
            false, 200000, 2469, 1234},
        CutCase{"PcmStereo8WithFact",
                claiming(fx::fmtPcm(2, 22050, 8), fx::chunk("fact", fx::le32(90000)), 180000,
                         fx::signal(3001, 2, 8)),
                false, 180000, 6002, 3001},
        // Long enough to be converted a run of units at a time.
        CutCase{"PcmManyUnits",
                claiming(fx::fmtPcm(1, 11025, 16), {}, 400000, fx::signal(40001, 1, 16)), false,
                400000, 80002, 40001},
        // A fact that says fewer frames than the data holds is kept, as before.
        CutCase{"PcmFactSaysFewer",
                claiming(fx::fmtPcm(1, 11025, 16), fx::chunk("fact", fx::le32(1000)), 2468,
                         fx::signal(1234, 1, 16)),
                false, 0, 2468, 1000},
        // Three blocks and 100 bytes of a fourth: 3 * 500 + 2 + 2 * (100 - 7) frames.
        CutCase{"AdpcmMono",
                claiming(fmtAdpcmMono(), fx::chunk("fact", fx::le32(1000000)), 512000,
                         withoutLast(adpcmData(2000), 1024 - 868)),
                true, 512000, 868, 1688},
        CutCase{"AdpcmWhole",
                claiming(fmtAdpcmMono(), fx::chunk("fact", fx::le32(1500)), 768, adpcmData(1500)),
                true, 0, 768, 1500}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Destinations too large for a WAVE file

struct TooLargeCase {
    const char *name;
    uint32_t cbData; // the ADPCM data the (sparse) source really holds
    int16_t bits;
    bool refused;
    // Whether the reason given must point out that 8-bit output would fit. This makes sense only
    // for a refused 16-bit job whose halved size stays within the limit.
    bool suggests8;
};
void PrintTo(const TooLargeCase &c, std::ostream *os) {
    *os << c.name;
}

class TooLarge : public Conversion, public ::testing::WithParamInterface<TooLargeCase> {};

// A RIFF size is 32 bits: a decoded file that would pass it is refused before
// any data is converted, with a reason. One that fits starts converting (and
// is stopped at its first step, so that the test writes little).
TEST_P(TooLarge, IsRefusedBeforeItStarts) {
    const TooLargeCase &c = GetParam();
    const std::string in = tmp.write(
        "in.wav", claiming(fmtAdpcmMono(), fx::chunk("fact", fx::le32(1000)), c.cbData, {}));
    // Lengthens the file without writing to it, so the gigabytes of data are a hole that reads as
    // zeros. The source then really holds what it claims and is not treated as cut short.
    std::filesystem::resize_file(in, std::filesystem::file_size(in) + c.cbData);
    const std::string out = tmp.write("out.wav", fx::str("kept"));
    uint32_t steps = 0;
    // One unit per step, so a conversion that starts is caught after a single block.
    WaveConvSetWorkers(0);
    WaveConvSetProgress(
        [](void *u, uint32_t, uint32_t) {
            ++*static_cast<uint32_t *>(u);
            mmioFailWritesAfter(0); // the next write fails: the job ends here
        },
        &steps);
    // Both outcomes return this number: the refusal, and the write fault the hook arms. The step
    // count and the reason text tell them apart.
    EXPECT_EQ(CONVERT2PCM(0, in.c_str(), out.c_str(), c.bits), MORVANTE_ERR_DESTCORRUPT);
    const std::string why = MorvanteGetErrorReason();
    EXPECT_EQ(fx::readFile(out), fx::str("kept"));
    EXPECT_EQ(othersThan({in, out}), std::vector<std::string>{});
    if (!c.refused) {
        EXPECT_EQ(steps, 1u) << "the conversion started";
        EXPECT_EQ(why.find("would not fit"), std::string::npos) << why;
        return;
    }
    EXPECT_EQ(steps, 0u) << "nothing was converted";
    EXPECT_NE(why.find("would not fit in a WAVE file"), std::string::npos) << why;
    // Checked in both directions: the hint must appear where 8 bits would help and must be absent
    // where even that is too large.
    EXPECT_EQ(why.find("8-bit output would fit") != std::string::npos, c.suggests8) << why;
}

// 256-byte blocks of 500 frames decode to 1000 bytes at 16 bits. Before the
// data there are 36 bytes ("WAVE", "fmt " of 16 and the data chunk's header,
// the RIFF header not counted), so 4,294,967 blocks leave room for 259 bytes:
// the 256 of a last block of 70 bytes, not the 260 of one of 71.
constexpr uint32_t kWholeBlocks = 4294967u * 256u;
// 71 bytes of last block pass the limit at 16 bits but fit easily at 8, where the output is half
// the size. 0xC0000000 bytes are 12582912 blocks, and their 6291456000 frames exceed 32 bits even
// at one byte each.
INSTANTIATE_TEST_SUITE_P(
    Cases, TooLarge,
    ::testing::Values(TooLargeCase{"FitsToTheLastBytes", kWholeBlocks + 70, 16, false, false},
                      TooLargeCase{"FourBytesTooMany", kWholeBlocks + 71, 16, true, true},
                      TooLargeCase{"FitsAt8Bits", kWholeBlocks + 71, 8, false, false},
                      TooLargeCase{"TooLargeEvenAt8Bits", 0xC0000000u, 16, true, false},
                      TooLargeCase{"TooLargeAt8Bits", 0xC0000000u, 8, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

// The job works from what it is given and hands its outcome back: the
// library's per-thread error and short-source record are the interface's to
// set, and stay as they were.
TEST_F(Conversion, JobGivesItsOutcomeAndTouchesNoCallersState) {
    // Claims 2000 bytes and holds 1200, so a successful job has a short source to report. That
    // report must come back in the result structure and nowhere else.
    const Bytes file = claiming(fx::fmtPcm(1, 11025, 16), {}, 2000, fx::signal(600, 1, 16));
    const std::string in = tmp.write("in.wav", file), out = tmp.file("out.wav");
    WaveFileRef source;
    ASSERT_EQ(waveFileOpen(in.c_str(), 0, &source), WIOERR_NOERROR);
    // An outcome of an earlier call, which the job leaves as it is.
    CONVERT2ADPCM(0, tmp.file("missing.wav").c_str(), out.c_str());

    struct Case {
        const char *dst;
        bool ok;
        int16_t error;
        const char *text;
    };
    // The second case aims the job at its own source, which has to be refused before the first
    // step.
    const std::string same = in;
    for (const Case &c : {Case{out.c_str(), true, WCERR_NONE, "Conversion completed successfully!"},
                          Case{same.c_str(), false, WCERR_DESTCORRUPT,
                               "Conversion aborted -- destination file is corrupt!"}}) {
        // The hook the job is given is the one it tells, not the process's.
        uint32_t steps = 0;
        auto step = [](void *u, uint32_t, uint32_t) { ++*static_cast<uint32_t *>(u); };
        // Filled in by position, so the values must stay in the order in which the structure
        // declares its fields.
        const tWAVECONVIN job{source.get(), c.dst,  0,  WaveConvStopGeneration(),
                              step,         &steps, {}, false};
        tWAVECONVRESULT r{};
        EXPECT_EQ(WaveConvFile(&job, &r), c.ok) << c.dst;
        EXPECT_EQ(steps > 0, c.ok);
        EXPECT_EQ(r.iError, c.error);
        EXPECT_STREQ(r.pszText, c.text);
        // A failed job reports no short source, although the file it was given is just as short as
        // in the first case.
        EXPECT_EQ(r.tShort.dwClaimed, c.ok ? 2000u : 0u);
        EXPECT_EQ(r.tShort.dwHeld, c.ok ? 1200u : 0u);
    }
    // Still the failure provoked before the loop: neither the job that succeeded nor the one that
    // failed has overwritten it.
    EXPECT_EQ(MorvanteGetLastError(), MORVANTE_ERR_OPENFAILED);
    EXPECT_STREQ(MorvanteGetErrorText(), "wioFileOpen failed");
    EXPECT_EQ(MorvanteGetShortSource(nullptr, nullptr), 0);
}

} // namespace
