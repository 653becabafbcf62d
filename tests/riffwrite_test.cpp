/*
 * Checks the bytes that the RIFF writers put in a file. INFO lists are parsed from raw subchunks,
 * written to a new file and compared with a list built by hand; chunks and lists are also copied
 * from one file to another. The fixture holds the one INFO list and the switch that makes writes
 * fail, and puts both back after each test.
 */
#include "platform/memory.h"
#include "platform/mmio.h"
#include "riff/riffwrite.h"
#include "support/libtest.h"

#include <cstring>

using fx::Bytes;

namespace {

class RiffWrite : public LibraryTest {
  protected:
    tINFOCHUNK *info = nullptr;
    // The write failure is switched off here too, so a test that ends early does not leave it on
    // for the next one.
    void TearDown() override {
        if (info) riffFreeINFO(&info);
        mmioFailWritesAfter(-1);
        LibraryTest::TearDown();
    }
    // An INFO list read from the given raw subchunk bytes.
    void listFrom(const Bytes &raw) {
        ASSERT_EQ(riffInitINFO(&info), 0);
        // With no bytes the list stays as riffInitINFO made it, with no file chunk behind its
        // entries.
        if (raw.empty()) return;
        info->lpChunk = static_cast<uint8_t *>(GlobalAllocPtr(raw.size(), true));
        std::memcpy(info->lpChunk, raw.data(), raw.size());
        info->cksize = uint32_t(raw.size());
        ASSERT_EQ(riffParseINFO(info), 0);
    }
    // Runs fn on a new file and returns the bytes it wrote.
    template <class Fn> Bytes written(Fn fn) {
        const std::string path = tmp.file("w.bin");
        HMMIO h = mmioOpen(path.c_str(), nullptr, MMIO_CREATE | MMIO_WRITE | MMIO_ALLOCBUF);
        EXPECT_NE(h, 0);
        fn(h);
        // The handle is buffered, so the file is complete only once it is closed; reading it back
        // has to come after this.
        mmioClose(h, 0);
        return fx::readFile(path);
    }
};

TEST_F(RiffWrite, InfoListInTableOrderWithRecomputedSizes) {
    // The items go in out of order and come out as IART, ICMT, IENG, INAM, ITCH. INAM's text ends
    // at its terminator, so the 6 bytes "n", 0, "junk" shrink to 2, while ITCH's 5 bytes without a
    // terminator grow to 6.
    listFrom(fx::cat({fx::infoItem("ICMT", "comment"), fx::infoItem("IART", "abcd"),
                      fx::chunk("INAM", fx::cat({fx::cstr("n"), fx::str("junk")})),
                      fx::infoItem("IENG", ""), fx::chunk("ITCH", fx::str("noend"))}));
    int32_t r = -1;
    const Bytes out = written([&](HMMIO h) { r = riffWriteINFO(h, info); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(
        out, fx::list("INFO", fx::cat({fx::infoItem("IART", "abcd"),
                                       fx::infoItem("ICMT", "comment"), fx::infoItem("IENG", ""),
                                       fx::infoItem("INAM", "n"), fx::infoItem("ITCH", "noend")})));
}

// An item of size 0 has no text, so it is not written; the items after it
// are written whole.
TEST_F(RiffWrite, ItemsOfSizeZeroAreNotWritten) {
    struct Case {
        const char *name;
        Bytes raw;
        Bytes expect;
    };
    const Case cases[] = {
        {"BeforeAnotherItem", fx::cat({fx::chunk("ICMT", {}), fx::infoItem("INAM", "name")}),
         fx::list("INFO", fx::infoItem("INAM", "name"))},
        {"TwoInARow",
         fx::cat({fx::chunk("IART", {}), fx::chunk("ICMT", {}), fx::infoItem("IENG", "e")}),
         fx::list("INFO", fx::infoItem("IENG", "e"))},
        {"EndingTheList", fx::cat({fx::infoItem("INAM", "n"), fx::chunk("ICMT", {})}),
         fx::list("INFO", fx::infoItem("INAM", "n"))},
        {"TheOnlyItem", fx::chunk("ICMT", {}), {}},
        // A terminator alone is a text of its own, written as it was.
        {"SizeOneIsKept", fx::cat({fx::infoItem("ICMT", ""), fx::infoItem("INAM", "n")}),
         fx::list("INFO", fx::cat({fx::infoItem("ICMT", ""), fx::infoItem("INAM", "n")}))},
    };
    for (const Case &c : cases) {
        listFrom(c.raw);
        EXPECT_EQ(written([&](HMMIO h) { EXPECT_EQ(riffWriteINFO(h, info), 0) << c.name; }),
                  c.expect)
            << c.name;
        // The next round's listFrom puts a new list in the same member, so this one is freed
        // first.
        riffFreeINFO(&info);
    }
}

TEST_F(RiffWrite, OneFourCharacterText) {
    listFrom(fx::infoItem("IART", "abcd"));
    const Bytes out = written([&](HMMIO h) { EXPECT_EQ(riffWriteINFO(h, info), 0); });
    // 12 bytes of list header and type, 8 of item header, 5 of text with its terminator and 1 pad
    // byte make 26. The pad counts in the list's size (4 + 8 + 5 + 1 = 18) but not in the item's,
    // which stays 5.
    ASSERT_EQ(out.size(), 26u);
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 8), fx::le32(18));
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 20), fx::le32(5));
    EXPECT_EQ(out[25], 0) << "pad byte";
}

TEST_F(RiffWrite, EntryTextsStandInForTheFilesAndNoTextsWriteNothing) {
    listFrom({});
    // With no texts at all not even an empty LIST header is written.
    EXPECT_TRUE(written([&](HMMIO h) { EXPECT_EQ(riffWriteINFO(h, info), 0); }).empty());
    tINFODATA *p = riffFindPIINFO(info, mmioStringToFOURCC("INAM", 0));
    char *text = static_cast<char *>(GlobalAllocPtr(4, false));
    std::strcpy(text, "new");
    riffModifyINFO(info, p, 0, 0, text);
    EXPECT_EQ(written([&](HMMIO h) { EXPECT_EQ(riffWriteINFO(h, info), 0); }),
              fx::list("INFO", fx::infoItem("INAM", "new")));
}

TEST_F(RiffWrite, BadArgumentsAndWriteFailures) {
    listFrom(fx::infoItem("INAM", "n"));
    EXPECT_EQ(riffWriteINFO(0, info), 2);
    written([&](HMMIO h) { EXPECT_EQ(riffWriteINFO(h, nullptr), 2); });
    // For this list, offset 0 is where the LIST header starts, 12 the item's header and 20 its
    // text, so a failure is tried at each of the three parts.
    for (int64_t after : {0, 12, 20}) {
        mmioFailWritesAfter(after);
        written([&](HMMIO h) { EXPECT_EQ(riffWriteINFO(h, info), 3) << after; });
        mmioFailWritesAfter(-1);
    }
    EXPECT_EQ(riffWriteDISP(0, nullptr), 1);
}

TEST_F(RiffWrite, CopiesChunksAndLists) {
    struct Case {
        const char *name;
        Bytes source; // the file the chunk is read from, the chunk at offset 0
        bool list;
        uint16_t result;
        Bytes expect; // what the destination holds afterwards
    };
    // The copy functions return 1 for success and 0 for failure, the reverse of riffWriteINFO's 0
    // for success. A failed copy must leave the destination empty, without even a header. An empty
    // list still has its 4-byte type and is copied; a list of size 2 has no room for one and is
    // refused.
    const Case cases[] = {
        {"OddChunkGetsItsPad", fx::chunk("plst", fx::str("abc")), false, 1,
         fx::chunk("plst", fx::str("abc"))},
        {"EmptyChunk", fx::chunk("plst", {}), false, 1, fx::chunk("plst", {})},
        {"ChunkLongerThanTheFile",
         fx::chunk("plst", fx::str("abc"), {.size = 100000}),
         false,
         0,
         {}},
        {"List", fx::list("adtl", fx::infoItem("labl", "x")), true, 1,
         fx::list("adtl", fx::infoItem("labl", "x"))},
        {"ListLongerThanTheFile",
         fx::list("adtl", fx::zeros(4), {.size = 0xFFFFFFF0}),
         true,
         0,
         {}},
        {"EmptyList", fx::list("adtl", {}), true, 1, fx::list("adtl", {})},
        {"ListTooShortForItsType", fx::list("adtl", {}, {.size = 2}), true, 0, {}},
    };
    for (const Case &c : cases) {
        const std::string src = tmp.write("src.bin", c.source);
        HMMIO hs = mmioOpen(src.c_str(), nullptr, MMIO_READ | MMIO_ALLOCBUF);
        MMCKINFO ck{};
        ASSERT_EQ(mmioDescend(hs, &ck, nullptr, 0), 0);
        // Neither 0 nor 1, so a result that was never set cannot pass.
        uint16_t r = 9;
        const Bytes out = written(
            [&](HMMIO hd) { r = c.list ? riffCopyList(hs, hd, &ck) : riffCopyChunk(hs, hd, &ck); });
        mmioClose(hs, 0);
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(out, c.expect) << c.name;
    }
}

} // namespace
