// The sample writer and the memory conversions: the same bytes as the file
// conversions for the same samples and choices, from every kind of writer,
// and the destination rules when a write fails or is given up.
#include "morvante.h"

#include "convert/waveconv.h"
#include "support/fixture.h"
#include "support/libtest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using fx::Bytes;

// A sound with loud and quiet parts, as music has.
std::vector<int16_t> sound(size_t frames, uint16_t channels, uint32_t seed = 7) {
    // Samples are interleaved: one value per channel for each frame, frames * channels in all.
    // With no frames the vector is empty and the loop below does nothing.
    std::vector<int16_t> s(frames * channels);
    uint32_t x = seed;
    for (size_t i = 0; i < s.size(); ++i) {
        // The multiply and add wrap modulo 2^32, which is well defined for an unsigned type. The
        // same seed therefore gives the same samples on every call and every run, which tests that
        // compare files byte for byte rely on.
        x = x * 1664525u + 1013904223u;
        // i / channels is the frame and i % channels the channel, so the channels differ: in
        // stereo the first turns 0.031 radians per frame and the second 0.062. A writer that
        // swapped or merged channels would give other bytes.
        const double tone = 12000 * std::sin(double(i / channels) * 0.031 * (1 + i % channels));
        // The top 16 bits, 0 to 65535, are shifted to -32768 to 32767 and divided by 8, so the
        // noise stays between -4096 and just under 4096.
        const double noise = double(int32_t(x >> 16) - 32768) / 8;
        // Tone and noise together reach at most about 16096 either way, well inside the clamp. The
        // clamp matters if the amplitudes above are raised, since a value out of range would not
        // survive the cast to 16 bits.
        s[i] = int16_t(std::lround(std::clamp(tone + noise, -32768.0, 32767.0)));
    }
    return s;
}

// Writes the samples through a writer in uneven pieces, so that blocks and
// runs fall across the calls.
void writeInPieces(MorvanteWriter *w, const std::vector<int16_t> &s, uint16_t channels) {
    // The length must be a whole number of frames; the division would drop a partial one at the
    // end without a word.
    const size_t frames = s.size() / channels;
    const size_t pieces[] = {1, 7, 1000, 4093, 65536};
    size_t done = 0;
    // The sizes are used in turn, 70637 frames a round, until all is written. 30011 frames go out
    // as 1, 7, 1000, 4093 and a last 24910; 700000 take nine full rounds and then five more calls.
    // With no frames no call is made at all.
    for (size_t i = 0; done < frames; ++i) {
        const size_t n = std::min(pieces[i % 5], frames - done);
        // The writer counts in frames, while the pointer moves in samples, hence done * channels.
        // A failed ASSERT leaves only this helper: the calling test goes on with the samples cut
        // short, so its later comparison is likely to fail as well.
        ASSERT_EQ(MorvanteWriterWrite(w, s.data() + done * channels, uint32_t(n)), int64_t(n));
        done += n;
    }
}

// Ends the writer, so the caller must not use w afterwards. The check is an EXPECT because an
// ASSERT cannot be used in a function that returns a value.
Bytes closeMemory(MorvanteWriter *w) {
    void *p = nullptr;
    uint64_t cb = 0;
    EXPECT_EQ(MorvanteWriterClose(w, &p, &cb), MORVANTE_ERR_NONE) << MorvanteGetErrorReason();
    // The bytes are copied out first because the buffer came from the library and has to go back
    // through MorvanteFree. If the close failed and left p null and cb zero, the result is simply
    // empty.
    Bytes b(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + cb);
    MorvanteFree(p);
    return b;
}

class Writer : public LibraryTest {
  protected:
    void TearDown() override {
        // The worker count is set outside the fixture object and would outlast the test that chose
        // it. Putting it back here works even after a failed ASSERT, since gtest still calls
        // TearDown.
        WaveConvSetWorkers(-1);
        LibraryTest::TearDown();
    }
    // A 16-bit PCM file of the samples, with a title.
    std::string pcmFile(const std::vector<int16_t> &s, uint16_t channels, uint32_t rate) {
        // Every call writes the same src.wav, so a second call replaces the first file; use the
        // path before calling again. The title stands before the data, and tests that compare a
        // writer with a conversion of this file must set the same INAM text.
        return tmp.write("src.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(channels, rate, 16)),
                                              fx::list("INFO", fx::infoItem("INAM", "A title")),
                                              fx::chunk("data", fx::pcm16(s))}));
    }
};

// One row drives both sides of the comparison: the options of the file conversion and the format
// of the writer. A field added here has to be passed to both, or the two outputs will differ for a
// reason that is no error.
struct WriteCase {
    const char *name;
    uint16_t channels;
    uint32_t rate;
    size_t frames;
    int32_t quality;
    uint32_t framesPerBlock;
    bool fullLastBlock;
    int workers; // -1: as the machine allows; 0: one block per step
};

TEST_F(Writer, AdpcmIsTheConversionsBytes) {
    const WriteCase cases[] = {
        {"MonoGood", 1, 22050, 30011, MORVANTE_QUALITY_GOOD, 0, true, -1},
        {"StereoBest", 2, 44100, 20000, MORVANTE_QUALITY_BEST, 0, true, -1},
        {"CompatShortLastBlock", 1, 11025, 5001, MORVANTE_QUALITY_COMPAT, 0, false, -1},
        {"OwnBlockSize", 2, 48000, 9000, MORVANTE_QUALITY_GOOD, 300, true, -1},
        {"OddRateOnePerStep", 1, 7999, 4000, MORVANTE_QUALITY_GOOD, 0, false, 0},
        // Several runs of blocks, shared out among threads.
        {"ManyRunsOnThreads", 2, 44100, 700000, MORVANTE_QUALITY_GOOD, 0, true, 5},
        {"NoFrames", 1, 22050, 0, MORVANTE_QUALITY_GOOD, 0, true, -1},
    };
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Set before either side runs, so the file conversion and the writer work with the same
        // number of threads.
        WaveConvSetWorkers(c.workers);
        const std::vector<int16_t> s = sound(c.frames, c.channels);
        MorvanteEncodeOptions o;
        MorvanteEncodeOptionsInit(&o);
        o.iQuality = c.quality;
        o.dwFramesPerBlock = c.framesPerBlock;
        o.fFullLastBlock = c.fullLastBlock;
        const std::string converted = tmp.file("conv.wav");
        ASSERT_EQ(MorvanteEncodeFile(pcmFile(s, c.channels, c.rate).c_str(), converted.c_str(), &o),
                  MORVANTE_ERR_NONE)
            << MorvanteGetErrorReason();

        // The conversion reads rate and channels from the source's fmt chunk; the writer has no
        // source and must be told them. The other three fields repeat the encode options above.
        MorvanteWriteFormat f;
        MorvanteWriteFormatInit(&f);
        f.nSamplesPerSec = c.rate;
        f.nChannels = c.channels;
        f.iQuality = c.quality;
        f.dwFramesPerBlock = c.framesPerBlock;
        f.fFullLastBlock = c.fullLastBlock;
        MorvanteWriter *w = nullptr;
        ASSERT_EQ(MorvanteWriterOpenMemory(&f, &w), MORVANTE_ERR_NONE) << MorvanteGetErrorReason();
        // The conversion carries the title over from pcmFile, so the writer needs the same one for
        // equal bytes. It has to be set before the first samples, as a later call is refused.
        ASSERT_EQ(MorvanteWriterSetInfo(w, "INAM", "A title"), MORVANTE_ERR_NONE);
        writeInPieces(w, s, c.channels);
        EXPECT_TRUE(closeMemory(w) == fx::readFile(converted));
    }
}

TEST_F(Writer, PcmIsWhatTheDecoderWrites) {
    // An ADPCM file decoded to 16 and to 8 bits; its 16-bit samples written
    // again as 16 and 8 bits give the decoder's files.
    const std::vector<int16_t> s = sound(9000, 2);
    const std::string adpcm = tmp.file("a.wav"), pcm16 = tmp.file("p16.wav"),
                      pcm8 = tmp.file("p8.wav");
    // ADPCM is lossy, so the original samples cannot serve for the comparison. What the decoder
    // makes of this file is the common starting point for both encodings.
    ASSERT_EQ(CONVERT2ADPCM(0, pcmFile(s, 2, 22050).c_str(), adpcm.c_str()), MORVANTE_ERR_NONE);
    MorvanteDecodeOptions d;
    MorvanteDecodeOptionsInit(&d);
    ASSERT_EQ(MorvanteDecodeFile(adpcm.c_str(), pcm16.c_str(), &d), MORVANTE_ERR_NONE);
    // Only the output width changes; the source and the other options stay, so the 8-bit file
    // holds the same sound as the 16-bit one.
    d.dwOutputBits = 8;
    ASSERT_EQ(MorvanteDecodeFile(adpcm.c_str(), pcm8.c_str(), &d), MORVANTE_ERR_NONE);
    const fx::ParsedRiff decoded = fx::parseRiff(fx::readFile(pcm16));
    const Bytes &data = decoded.find("data")->data;
    // The count comes from the decoded data chunk, two bytes a sample, and not from s, so exactly
    // as many frames are written again as the decoder gave. Copying the bytes avoids reading
    // through a misaligned pointer but expects a little-endian machine.
    std::vector<int16_t> samples(data.size() / 2);
    std::memcpy(samples.data(), data.data(), data.size());
    // Both passes write the same 16-bit samples. The PCM8 pass thus checks that the writer reduces
    // them to 8 bits just as the decoder does.
    for (auto [encoding, expected] :
         {std::pair{MORVANTE_ENCODING_PCM16, pcm16}, std::pair{MORVANTE_ENCODING_PCM8, pcm8}}) {
        MorvanteWriteFormat f;
        MorvanteWriteFormatInit(&f);
        f.nSamplesPerSec = 22050;
        f.nChannels = 2;
        f.iEncoding = encoding;
        MorvanteWriter *w = nullptr;
        ASSERT_EQ(MorvanteWriterOpenMemory(&f, &w), MORVANTE_ERR_NONE);
        ASSERT_EQ(MorvanteWriterSetInfo(w, "INAM", "A title"), MORVANTE_ERR_NONE);
        writeInPieces(w, samples, 2);
        EXPECT_TRUE(closeMemory(w) == fx::readFile(expected)) << encoding;
    }
}

// A host's file kept in memory. The object's address is handed to the library as the user pointer
// and comes back as u, so it must outlive the writer.
struct HostFile {
    Bytes bytes;
    static int64_t writeAt(void *u, uint64_t offset, const void *p, uint32_t cb) {
        auto &b = static_cast<HostFile *>(u)->bytes;
        // The buffer only grows, so a write at an earlier offset replaces bytes without cutting
        // off what follows. With 10 bytes held, 4 bytes at offset 8 make it 12; 4 bytes at offset
        // 4 leave the length alone.
        if (b.size() < offset + cb) b.resize(offset + cb);
        std::memcpy(b.data() + offset, p, cb);
        return cb;
    }
    // A negative result tells the library that the write failed; a good write returns the number
    // of bytes taken.
    static int64_t failingWrite(void *, uint64_t, const void *, uint32_t) { return -1; }
};

TEST_F(Writer, FileMemoryAndHostWritersWriteTheSameBytes) {
    const std::vector<int16_t> s = sound(12345, 1);
    MorvanteWriteFormat f;
    MorvanteWriteFormatInit(&f);
    f.nSamplesPerSec = 16000;
    f.nChannels = 1;
    const std::string path = tmp.write("out.wav", fx::str("an older file"));
    MorvanteWriter *w = nullptr;
    ASSERT_EQ(MorvanteWriterOpen(path.c_str(), &f, &w), MORVANTE_ERR_NONE);
    MorvanteWriterSetInfo(w, "ICMT", "written by a host");
    writeInPieces(w, s, 1);
    // Read while the writer is still open and all samples are in: the old content must stand until
    // the close replaces it.
    EXPECT_EQ(fx::readFile(path), fx::str("an older file"))
        << "nothing reaches it before the close";
    // A writer to a path has no bytes to hand back, so both places may be null here, unlike for a
    // memory writer.
    ASSERT_EQ(MorvanteWriterClose(w, nullptr, nullptr), MORVANTE_ERR_NONE);

    ASSERT_EQ(MorvanteWriterOpenMemory(&f, &w), MORVANTE_ERR_NONE);
    MorvanteWriterSetInfo(w, "ICMT", "written by a host");
    writeInPieces(w, s, 1);
    const Bytes memory = closeMemory(w);

    HostFile host;
    // The record starts with its own size, and only the write callback is given. The writer must
    // therefore manage without reading anything back from the host.
    const MorvanteIO io{sizeof(MorvanteIO), nullptr, nullptr, HostFile::writeAt};
    ASSERT_EQ(MorvanteWriterOpenIO(&io, &host, &f, &w), MORVANTE_ERR_NONE);
    MorvanteWriterSetInfo(w, "ICMT", "written by a host");
    writeInPieces(w, s, 1);
    ASSERT_EQ(MorvanteWriterClose(w, nullptr, nullptr), MORVANTE_ERR_NONE);

    const Bytes file = fx::readFile(path);
    EXPECT_TRUE(memory == file);
    EXPECT_TRUE(host.bytes == file);
    EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
}

TEST_F(Writer, FloatsAreRoundedAndClippedAsAConversionReducesThem) {
    // These are the values expected from the floats below, scaled by 32768 and rounded: 12345.4
    // becomes 12345 and 0.4 becomes 0. 1.5 and 1e30 clip to 32767, -2 and -1e30 to -32768, and NAN
    // becomes 0.
    const std::vector<int16_t> s = {0, 1, -1, 32767, -32768, 12345, -32768, 32767, 0, 0};
    const std::vector<float> fl = {0.0f,  1.0f / 32768,     -1.0f / 32768, 1.5f,
                                   -2.0f, 12345.4f / 32768, -1e30f,        1e30f,
                                   NAN,   0.4f / 32768};
    MorvanteWriteFormat f;
    MorvanteWriteFormatInit(&f);
    f.nSamplesPerSec = 8000;
    f.nChannels = 2;
    f.iEncoding = MORVANTE_ENCODING_PCM16;
    MorvanteWriter *a = nullptr, *b = nullptr;
    ASSERT_EQ(MorvanteWriterOpenMemory(&f, &a), MORVANTE_ERR_NONE);
    ASSERT_EQ(MorvanteWriterOpenMemory(&f, &b), MORVANTE_ERR_NONE);
    // Five frames of two channels use all ten values.
    EXPECT_EQ(MorvanteWriterWrite(a, s.data(), 5), 5);
    EXPECT_EQ(MorvanteWriterWriteFloat(b, fl.data(), 5), 5);
    EXPECT_TRUE(closeMemory(a) == closeMemory(b));
}

TEST_F(Writer, RefusalsSayWhy) {
    struct Case {
        const char *name;
        void (*change)(MorvanteWriteFormat &);
    };
    // Each entry spoils one field of a format that is otherwise good, so the refusal can only come
    // from that field. The lambdas capture nothing, which lets them convert to the plain function
    // pointer in Case.
    const Case cases[] = {
        {"NoChannels", [](MorvanteWriteFormat &f) { f.nChannels = 0; }},
        {"ThreeChannels", [](MorvanteWriteFormat &f) { f.nChannels = 3; }},
        {"NoRate", [](MorvanteWriteFormat &f) { f.nSamplesPerSec = 0; }},
        {"RateTooHigh", [](MorvanteWriteFormat &f) { f.nSamplesPerSec = 384001; }},
        {"UnknownEncoding", [](MorvanteWriteFormat &f) { f.iEncoding = 9; }},
        {"UnknownQuality", [](MorvanteWriteFormat &f) { f.iQuality = 77; }},
        {"OneFramePerBlock", [](MorvanteWriteFormat &f) { f.dwFramesPerBlock = 1; }},
        {"BlockTooLarge", [](MorvanteWriteFormat &f) { f.dwFramesPerBlock = 65535; }},
        {"RecordTooSmall", [](MorvanteWriteFormat &f) { f.cbStruct = 8; }},
    };
    for (const Case &c : cases) {
        MorvanteWriteFormat f;
        MorvanteWriteFormatInit(&f);
        f.nSamplesPerSec = 22050;
        f.nChannels = 2;
        c.change(f);
        // A pointer that is not null, and is never followed, shows that a refused open clears the
        // caller's variable rather than leaving it untouched.
        MorvanteWriter *w = reinterpret_cast<MorvanteWriter *>(1);
        EXPECT_EQ(MorvanteWriterOpenMemory(&f, &w), MORVANTE_ERR_BADPARAM) << c.name;
        EXPECT_EQ(w, nullptr) << c.name;
        EXPECT_STRNE(MorvanteGetErrorReason(), "") << c.name;
    }
    MorvanteWriteFormat f;
    MorvanteWriteFormatInit(&f);
    f.nSamplesPerSec = 22050;
    f.nChannels = 1;
    MorvanteWriter *w = nullptr;
    ASSERT_EQ(MorvanteWriterOpenMemory(&f, &w), MORVANTE_ERR_NONE);
    EXPECT_EQ(MorvanteWriterSetInfo(w, "XXXX", "?"), MORVANTE_ERR_BADPARAM) << "not in the table";
    EXPECT_EQ(MorvanteWriterSetInfo(w, "INA", "?"), MORVANTE_ERR_BADPARAM);
    // One accepted frame is enough to close the time for setting info: INAM is a tag the writer
    // takes elsewhere, so the refusal below is due to the order of calls.
    const int16_t frame = 0;
    EXPECT_EQ(MorvanteWriterWrite(w, &frame, 1), 1);
    EXPECT_EQ(MorvanteWriterSetInfo(w, "INAM", "late"), MORVANTE_ERR_BADPARAM) << "after samples";
    EXPECT_EQ(MorvanteWriterClose(w, nullptr, nullptr), MORVANTE_ERR_BADPARAM)
        << "a memory writer needs places for its bytes";
    EXPECT_EQ(MorvanteWriterClose(nullptr, nullptr, nullptr), MORVANTE_ERR_BADPARAM);
    // Abort returns nothing to check; the test passes if a null writer does no harm.
    MorvanteWriterAbort(nullptr);
}

TEST_F(Writer, AGivenUpOrFailedWriterLeavesTheDestinationAsItWas) {
    MorvanteWriteFormat f;
    MorvanteWriteFormatInit(&f);
    f.nSamplesPerSec = 22050;
    f.nChannels = 1;
    const std::vector<int16_t> s = sound(5000, 1);
    const std::string kept = tmp.write("kept.wav", fx::str("precious"));
    const std::string fresh = tmp.file("fresh.wav");
    // The same steps run against a file that exists and one that does not: the first must keep its
    // content, the second must not come into being.
    for (const std::string &path : {kept, fresh}) {
        MorvanteWriter *w = nullptr;
        ASSERT_EQ(MorvanteWriterOpen(path.c_str(), &f, &w), MORVANTE_ERR_NONE);
        writeInPieces(w, s, 1);
        MorvanteWriterAbort(w);
    }
    EXPECT_EQ(fx::readFile(kept), fx::str("precious"));
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{}) << "no temporary file is left";

    // A destination that may not be replaced.
    f.fNoReplace = 1;
    // The refusal comes from the open itself, before any samples are prepared, and hands out no
    // writer.
    MorvanteWriter *w = nullptr;
    EXPECT_EQ(MorvanteWriterOpen(kept.c_str(), &f, &w), MORVANTE_ERR_DESTEXISTS);
    EXPECT_EQ(w, nullptr);
    // A host whose writes fail: the error comes back and sticks.
    HostFile host;
    const MorvanteIO io{sizeof(MorvanteIO), nullptr, nullptr, HostFile::failingWrite};
    f.fNoReplace = 0;
    ASSERT_EQ(MorvanteWriterOpenIO(&io, &host, &f, &w), MORVANTE_ERR_NONE);
    int64_t r = 0;
    // A writer may gather samples before it calls the host, so the failure need not show in the
    // first call. Up to ten calls of 5000 frames are made, and the loop stops at the first
    // negative result.
    for (int i = 0; i < 10 && r >= 0; ++i)
        r = MorvanteWriterWrite(w, s.data(), uint32_t(s.size()));
    // Write returns a count of frames when it succeeds, so errors come back as negated codes to
    // keep the two apart; Close returns the code as it is.
    EXPECT_EQ(r, -MORVANTE_ERR_DESTCORRUPT);
    // Once failed, the writer takes no more samples and answers as to a wrong call. The close
    // still reports the first error, so a host that checks only the close learns of the failure.
    EXPECT_EQ(MorvanteWriterWrite(w, s.data(), 1), -MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(MorvanteWriterClose(w, nullptr, nullptr), MORVANTE_ERR_DESTCORRUPT);
}

// Takes over pcmFile and the reset of the worker count, and gives these tests a suite name of
// their own.
class MemoryConversion : public Writer {};

TEST_F(MemoryConversion, GivesTheFileConversionsBytes) {
    const std::vector<int16_t> s = sound(30000, 2);
    const std::string src = pcmFile(s, 2, 44100), adpcm = tmp.file("a.wav"),
                      pcm = tmp.file("p.wav");
    MorvanteEncodeOptions e;
    MorvanteEncodeOptionsInit(&e);
    MorvanteDecodeOptions d;
    MorvanteDecodeOptionsInit(&d);
    ASSERT_EQ(MorvanteEncodeFile(src.c_str(), adpcm.c_str(), &e), MORVANTE_ERR_NONE);
    ASSERT_EQ(MorvanteDecodeFile(adpcm.c_str(), pcm.c_str(), &d), MORVANTE_ERR_NONE);
    // The first pass encodes the PCM source and expects the ADPCM file; the second decodes that
    // ADPCM file and expects the PCM one. Both references were made by the file calls above.
    for (bool encoding : {true, false}) {
        const Bytes in = fx::readFile(encoding ? src : adpcm);
        void *p = nullptr;
        uint64_t cb = 0;
        ASSERT_EQ(encoding ? MorvanteEncodeMemory(in.data(), in.size(), &e, &p, &cb)
                           : MorvanteDecodeMemory(in.data(), in.size(), &d, &p, &cb),
                  MORVANTE_ERR_NONE)
            << MorvanteGetErrorReason();
        const Bytes out(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + cb);
        MorvanteFree(p);
        EXPECT_TRUE(out == fx::readFile(encoding ? adpcm : pcm)) << encoding;
    }
}

TEST_F(MemoryConversion, RefusesWhatTheFileCallsRefuse) {
    const Bytes text = fx::str("not a wave file at all");
    // A valid ADPCM file made in place by a lambda that is called at once. It uses EXPECT since it
    // returns a value, and it also shows that null options are accepted.
    const Bytes adpcm = [&] {
        void *p = nullptr;
        uint64_t cb = 0;
        const std::vector<int16_t> s = sound(3000, 1);
        const Bytes src = fx::readFile(pcmFile(s, 1, 22050));
        EXPECT_EQ(MorvanteEncodeMemory(src.data(), src.size(), nullptr, &p, &cb),
                  MORVANTE_ERR_NONE);
        const Bytes b(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + cb);
        MorvanteFree(p);
        return b;
    }();
    // Both results start out as something other than empty, so the checks after the first refusal
    // prove that the call cleared them.
    void *p = reinterpret_cast<void *>(1);
    uint64_t cb = 1;
    EXPECT_EQ(MorvanteEncodeMemory(text.data(), text.size(), nullptr, &p, &cb),
              MORVANTE_ERR_OPENFAILED);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cb, 0u);
    // A well-formed file of 100 frames, six bytes each. It can be opened, so the refusal is
    // BADSOURCE for its content and not OPENFAILED as for the text.
    const Bytes threeChannels =
        fx::wave({fx::chunk("fmt ", fx::fmtPcm(3, 22050, 16)), fx::chunk("data", fx::zeros(600))});
    EXPECT_EQ(MorvanteEncodeMemory(threeChannels.data(), threeChannels.size(), nullptr, &p, &cb),
              MORVANTE_ERR_BADSOURCE);
    EXPECT_EQ(MorvanteEncodeMemory(adpcm.data(), adpcm.size(), nullptr, nullptr, &cb),
              MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(MorvanteDecodeMemory(nullptr, 10, nullptr, &p, &cb), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(p, nullptr);
}

// A source read once, front to back, whose callbacks see only offsets that
// grow.
struct HostStream {
    // Borrowed, not owned: the bytes must stay in place until the handle that reads them is
    // closed.
    const Bytes *bytes;
    uint64_t next = 0;
    bool backwards = false;
    static int64_t readAt(void *u, uint64_t offset, void *p, uint32_t cb) {
        auto *h = static_cast<HostStream *>(u);
        // Stricter than looking for a step back: a read that skips ahead sets the flag too, as
        // each one must start exactly where the last ended.
        if (offset != h->next) h->backwards = true;
        // Limiting the offset to the size keeps the unsigned subtraction from wrapping. With 100
        // bytes, a request for 64 at offset 90 gives 10, and one at offset 100 gives 0, which
        // marks the end.
        const uint64_t n =
            std::min<uint64_t>(cb, h->bytes->size() - std::min(offset, uint64_t(h->bytes->size())));
        std::memcpy(p, h->bytes->data() + offset, size_t(n));
        h->next = offset + n;
        return int64_t(n);
    }
};

// A handle opened on memory or on a stream converts as the file does: the
// chunks before the data carried, the data read once.
TEST_F(MemoryConversion, HandlesOnMemoryAndStreamsConvertAsTheFileDoes) {
    const std::vector<int16_t> s = sound(40000, 2);
    const std::string src = pcmFile(s, 2, 44100), expected = tmp.file("expected.wav");
    MorvanteEncodeOptions e;
    MorvanteEncodeOptionsInit(&e);
    ASSERT_EQ(MorvanteEncodeFile(src.c_str(), expected.c_str(), &e), MORVANTE_ERR_NONE);
    const Bytes in = fx::readFile(src);
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "memory");
        // Made anew in each pass, so next starts at 0. It is declared before the handle is opened
        // and outlives it, as the callbacks need.
        HostStream host{&in};
        const MorvanteIO io{sizeof(MorvanteIO), HostStream::readAt, nullptr, nullptr};
        MorvanteWaveFile *h = nullptr;
        ASSERT_EQ(stream ? MorvanteWaveOpenIO(&io, &host, MORVANTE_OPEN_KEEPUNKNOWNINFO, &h)
                         : MorvanteWaveOpenMemory(in.data(), in.size(),
                                                  MORVANTE_OPEN_KEEPUNKNOWNINFO, &h),
                  MORVANTE_ERR_NONE);
        const std::string out = tmp.file("out.wav");
        EXPECT_EQ(MorvanteEncodeWave(h, out.c_str(), &e), MORVANTE_ERR_NONE)
            << MorvanteGetErrorReason();
        MorvanteWaveClose(h);
        EXPECT_TRUE(fx::readFile(out) == fx::readFile(expected));
        // In the memory pass the library never sees host, so its flag would say nothing there.
        if (stream) {
            EXPECT_FALSE(host.backwards) << "the host saw only growing offsets";
        }
    }
}

} // namespace
