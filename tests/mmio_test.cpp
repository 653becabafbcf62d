/*
 * Tests chunked file reading and writing against byte images built by helper functions. Reading
 * tests write an image to disk, descend into a RIFF parent and then into its subchunks, with the
 * MMCKINFO of the parent bounding the search. The writing test goes the other way, creating nested
 * chunks and ascending out of them so that their sizes are filled in. Further tests cover sizes
 * larger than the file, buffered reads mixed with seeks, and failures at open, write and close.
 */
#include "platform/memory.h"
#include "platform/mmio.h"
#include "support/fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using fx::Bytes;

namespace {

constexpr FOURCC kWAVE = mmioFOURCC('W', 'A', 'V', 'E');

class Mmio : public ::testing::Test {
  protected:
    fx::TempDir tmp;
    // Returns 0 on failure, so callers that go on to use the handle check it or wrap it in an
    // MmioHandle.
    HMMIO openRead(const Bytes &b) {
        return mmioOpen(tmp.write("f.bin", b).c_str(), nullptr, MMIO_READ | MMIO_ALLOCBUF);
    }
};

TEST_F(Mmio, CreateAndAscendFixSizesAndPadOddData) {
    const std::string path = tmp.file("out.wav");
    {
        MmioHandle f(mmioOpen(path.c_str(), nullptr, MMIO_ALLOCBUF | MMIO_CREATE | MMIO_WRITE));
        ASSERT_NE(f.h, 0);
        MMCKINFO riff{}, list{}, ck{};
        riff.fccType = kWAVE;
        ASSERT_EQ(mmioCreateChunk(f.h, &riff, MMIO_CREATERIFF), 0);
        EXPECT_EQ(riff.ckid, FOURCC_RIFF);
        // The RIFF id and the size field take bytes 0 to 7, so the data, beginning with the form
        // type, starts at 8.
        EXPECT_EQ(riff.dwDataOffset, 8u);
        list.fccType = mmioFOURCC('I', 'N', 'F', 'O');
        ASSERT_EQ(mmioCreateChunk(f.h, &list, MMIO_CREATELIST), 0);
        ck.ckid = mmioFOURCC('I', 'N', 'A', 'M');
        ASSERT_EQ(mmioCreateChunk(f.h, &ck, 0), 0);
        ASSERT_EQ(mmioWrite(f.h, "abc", 3), 3); // odd: a pad byte follows
        // Ascending runs from the innermost chunk outwards, because a parent's size must include
        // everything written in its children, pad bytes too.
        ASSERT_EQ(mmioAscend(f.h, &ck, 0), 0);
        EXPECT_EQ(ck.cksize, 3u);
        ASSERT_EQ(mmioAscend(f.h, &list, 0), 0);
        // Form type 4, INAM header 8, and "abc" with its pad byte 4. The pad counts in the
        // parent's size but not in the chunk's own, which stays 3.
        EXPECT_EQ(list.cksize, 4u + 8 + 4);
        ASSERT_EQ(mmioAscend(f.h, &riff, 0), 0);
        // release() gives up the handle so that it can be closed here and the result of the close
        // checked.
        EXPECT_EQ(mmioClose(f.release(), 0), 0);
    }
    const Bytes expect = fx::riff("WAVE", fx::list("INFO", fx::chunk("INAM", fx::str("abc"))));
    EXPECT_EQ(fx::readFile(path), expect);
}

TEST_F(Mmio, DescendFindsTheWaveFormAfterOtherChunks) {
    const Bytes file = fx::cat({fx::chunk("JUNK", fx::str("xyz")), fx::riff("AVI ", fx::zeros(6)),
                                fx::riff("WAVE", fx::chunk("fmt ", fx::zeros(16)))});
    MmioHandle f(openRead(file));
    ASSERT_NE(f.h, 0);
    MMCKINFO riff{};
    riff.fccType = kWAVE;
    ASSERT_EQ(mmioDescend(f.h, &riff, nullptr, MMIO_FINDRIFF), 0);
    // JUNK takes 8 + 3 bytes and a pad, 12 in all; the AVI form takes 8 + 4 + 6 = 18; the last 8
    // are the header of the WAVE form. The data thus starts at 38, and the position is left at 42,
    // after the form type.
    EXPECT_EQ(riff.dwDataOffset, 12u + 18 + 8);
    EXPECT_EQ(riff.cksize, 4u + 24);
    EXPECT_EQ(mmioSeek(f.h, 0, MMIO_SEEK_CUR), int64_t(riff.dwDataOffset) + 4);

    MMCKINFO ck{};
    ck.ckid = mmioFOURCC('f', 'm', 't', ' ');
    ASSERT_EQ(mmioDescend(f.h, &ck, &riff, MMIO_FINDCHUNK), 0);
    EXPECT_EQ(ck.cksize, 16u);
    ASSERT_EQ(mmioAscend(f.h, &ck, 0), 0);
    MMCKINFO next{};
    // The only subchunk has been left, so the next header would lie beyond the parent's end.
    EXPECT_NE(mmioDescend(f.h, &next, &riff, 0), 0) << "no chunk is left inside the RIFF";
}

struct DescendCase {
    const char *name;
    Bytes body; // the bytes after the RIFF header's form type
    // Written to the header as it stands, so it can disagree with the body. It counts the form
    // type's 4 bytes: 4 + 10 covers an 8-byte header with 2 data bytes, while 4 + 7 ends one byte
    // short of the full header.
    uint32_t riffSize;
    bool found; // whether a plain descend into the first subchunk succeeds
};

class MmioDescend : public Mmio, public ::testing::WithParamInterface<DescendCase> {};

TEST_P(MmioDescend, ChunkHeadersNeverLiePastTheParent) {
    const DescendCase &c = GetParam();
    const Bytes file = fx::cat({fx::str("RIFF"), fx::le32(c.riffSize), fx::str("WAVE"), c.body});
    MmioHandle f(openRead(file));
    ASSERT_NE(f.h, 0);
    MMCKINFO riff{};
    riff.fccType = kWAVE;
    ASSERT_EQ(mmioDescend(f.h, &riff, nullptr, MMIO_FINDRIFF), 0);
    MMCKINFO ck{};
    EXPECT_EQ(mmioDescend(f.h, &ck, &riff, 0) == 0, c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MmioDescend,
    ::testing::Values(
        DescendCase{"HeaderInside", fx::chunk("abcd", fx::zeros(2)), 4 + 10, true},
        DescendCase{"HeaderPastRiffEnd", fx::chunk("abcd", fx::zeros(2)), 4 + 7, false},
        DescendCase{"HeaderPastFileEnd", fx::str("abcd"), 4 + 100, false},
        DescendCase{"EmptyRiff", {}, 4, false},
        DescendCase{"HugeRiffSizeStillFinds", fx::chunk("abcd", {}), 0xFFFFFFFF, true}),
    [](const auto &info) { return info.param.name; });

TEST_F(Mmio, HugeSizesDoNotWrapWhileSearching) {
    // A chunk of size 0xFFFFFFFF would wrap a 32-bit sum back to the file's
    // start and loop forever; the search must give up instead.
    const Bytes file = fx::cat({fx::str("RIFF"), fx::le32(0xFFFFFFFF), fx::str("WAVE"),
                                fx::str("junk"), fx::le32(0xFFFFFFF8)});
    // The junk data starts at 20, and 20 + 0xFFFFFFF8 wraps in 32 bits to 12, the offset of the
    // junk header itself, so the search would meet the same chunk again and again.
    MmioHandle f(openRead(file));
    MMCKINFO riff{};
    riff.fccType = kWAVE;
    ASSERT_EQ(mmioDescend(f.h, &riff, nullptr, MMIO_FINDRIFF), 0);
    MMCKINFO ck{};
    ck.ckid = mmioFOURCC('d', 'a', 't', 'a');
    EXPECT_NE(mmioDescend(f.h, &ck, &riff, MMIO_FINDCHUNK), 0);
    MMCKINFO other{};
    other.fccType = mmioFOURCC('N', 'O', 'N', 'E');
    // The search starts from the current position, so it has to be rewound to meet the outer RIFF
    // again.
    mmioSeek(f.h, 0, MMIO_SEEK_SET);
    EXPECT_NE(mmioDescend(f.h, &other, nullptr, MMIO_FINDRIFF), 0);
}

TEST_F(Mmio, SmallReadsAcrossBufferBoundariesAndSeeks) {
    Bytes file(200000);
    // i * 7 alone repeats every 256 bytes; adding i / 256 makes neighbouring blocks differ, so
    // data from the wrong block is noticed.
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = uint8_t(i * 7 + i / 256);
    MmioHandle f(openRead(file));
    ASSERT_NE(f.h, 0);
    EXPECT_EQ(mmioFileSize(f.h), int64_t(file.size()));
    // Read it all in odd small pieces.
    Bytes got;
    uint8_t piece[7];
    int32_t n;
    // The size is no multiple of 7: the last piece is a short read of 3 bytes, and the read after
    // it returns 0 for the end of the file.
    while ((n = mmioRead(f.h, piece, sizeof piece)) > 0)
        got.insert(got.end(), piece, piece + n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, file);
    // Seek back and forth, then a read larger than the buffer.
    EXPECT_EQ(mmioSeek(f.h, 65530, MMIO_SEEK_SET), 65530);
    uint8_t four[4];
    ASSERT_EQ(mmioRead(f.h, four, 4), 4);
    EXPECT_EQ(Bytes(four, four + 4), Bytes(file.begin() + 65530, file.begin() + 65534));
    EXPECT_EQ(mmioSeek(f.h, -10, MMIO_SEEK_END), int64_t(file.size()) - 10);
    EXPECT_EQ(mmioSeek(f.h, 3, MMIO_SEEK_SET), 3);
    Bytes big(150000);
    ASSERT_EQ(mmioRead(f.h, big.data(), int32_t(big.size())), int32_t(big.size()));
    EXPECT_EQ(big, Bytes(file.begin() + 3, file.begin() + 3 + 150000));
    // A position before the start is refused with -1.
    EXPECT_EQ(mmioSeek(f.h, -1, MMIO_SEEK_SET), -1);
}

TEST_F(Mmio, OpenFailures) {
    EXPECT_EQ(mmioOpen(tmp.file("missing.wav").c_str(), nullptr, MMIO_READ), 0);
    EXPECT_EQ(mmioOpen(tmp.path().c_str(), nullptr, MMIO_READ), 0) << "a directory";
    const std::string path = tmp.write("x.wav", fx::zeros(4));
    memResetCount();
    // Makes the first allocation after the reset fail, so the open must return 0. The reset that
    // follows lets the next open succeed.
    memFailNth(1);
    EXPECT_EQ(mmioOpen(path.c_str(), nullptr, MMIO_READ | MMIO_ALLOCBUF), 0) << "no memory";
    memResetCount();
    HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_READ);
    EXPECT_NE(h, 0);
    EXPECT_EQ(mmioWrite(h, "x", 1), -1) << "a file opened for reading takes no writes";
    mmioClose(h, 0);
}

TEST_F(Mmio, AWriteThatCannotReachTheDiskIsReported) {
    // /dev/full opens normally but fails writes with a "no space" error. The four bytes are
    // accepted into the buffer, so only the result of mmioClose reveals the loss, and writers must
    // check it.
    HMMIO h = mmioOpen("/dev/full", nullptr, MMIO_WRITE);
    ASSERT_NE(h, 0);
    EXPECT_EQ(mmioWrite(h, "abcd", 4), 4) << "buffered";
    EXPECT_NE(mmioClose(h, 0), 0) << "the flush at close fails and says so";
}

TEST(MmioFourcc, PacksFourCharactersCaseUnchanged) {
    EXPECT_EQ(mmioStringToFOURCC("icmt", 0), mmioFOURCC('i', 'c', 'm', 't'));
    EXPECT_EQ(mmioStringToFOURCC("icmt", MMIO_TOUPPER), mmioFOURCC('I', 'C', 'M', 'T'));
    EXPECT_EQ(mmioStringToFOURCC("INFOrmation", 0), mmioFOURCC('I', 'N', 'F', 'O'));
    // Text shorter than four characters is filled up with spaces, and characters after the fourth
    // are ignored.
    EXPECT_EQ(mmioStringToFOURCC("ab", 0), mmioFOURCC('a', 'b', ' ', ' '));
}

} // namespace
