// A wave handle's list of chunks, and the open that keeps INFO items whose
// ids the table lacks instead of asking about them.
#include "morvante.h"
#include "support/fixture.h"
#include "support/libtest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using fx::Bytes;

namespace {

// Tests what an open wave handle lists: its chunks by index, and its INFO items with or without
// the flag that keeps unknown ids. Each test builds a file in memory, and open() writes it to the
// temporary directory and stores the handle in h, which chunks() and items() then walk from index
// 0 until a call fails. One handle is held at a time: open() closes the one before, and TearDown
// the last.
class WaveChunks : public LibraryTest {
  protected:
    void TearDown() override {
        MorvanteWaveClose(h);
        LibraryTest::TearDown();
    }
    // Nulling h after the close keeps TearDown from closing the old handle a second time when this
    // open fails. On the first call h is still null, so the close is given null.
    int32_t open(const Bytes &file, uint32_t flags) {
        MorvanteWaveClose(h);
        h = nullptr;
        return MorvanteWaveOpenEx(tmp.write("w.wav", file).c_str(), flags, &h);
    }
    // Asks for index 0, 1, 2 and so on until a call fails. Running past the last chunk must give
    // MORVANTE_ERR_NOITEM; another error fails the test but still ends the loop, so it can't run
    // on.
    std::vector<MorvanteChunkInfo> chunks() {
        std::vector<MorvanteChunkInfo> all;
        for (uint32_t i = 0;; ++i) {
            MorvanteChunkInfo c{};
            c.cbStruct = sizeof c;
            const int32_t r = MorvanteWaveGetChunk(h, i, &c);
            if (r != MORVANTE_ERR_NONE) {
                EXPECT_EQ(r, MORVANTE_ERR_NOITEM);
                break;
            }
            all.push_back(c);
        }
        return all;
    }
    // One struct serves every round, so id and text are copied out before the next call overwrites
    // it. The text is taken by its length, cchText, not up to a terminator.
    std::vector<std::pair<std::string, std::string>> items() {
        std::vector<std::pair<std::string, std::string>> all;
        MorvanteInfoItem it{};
        it.cbStruct = sizeof it;
        for (uint32_t i = 0; MorvanteWaveGetInfoItem(h, i, &it) == MORVANTE_ERR_NONE; ++i) {
            all.emplace_back(it.szId, std::string(it.pText, it.cchText));
            // Holds in both directions: an item outside the table has no name, and one from the
            // table must have one.
            EXPECT_EQ(it.iField == MORVANTE_INFO_NONE, std::string(it.pszName).empty()) << it.szId;
        }
        return all;
    }
    MorvanteWaveFile *h = nullptr;
};

TEST_F(WaveChunks, EveryChunkOfTheFormInFileOrderWithItsOffsetAndSize) {
    // An odd-sized chunk (with its pad byte), a list, an unknown id, the
    // data, and a chunk after the data.
    const Bytes file =
        fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)), fx::chunk("odd!", fx::str("abc")),
                  fx::infoList({{"INAM", "Name"}}),
                  fx::list("adtl", fx::chunk("labl", fx::cat({fx::le32(1), fx::cstr("x")}))),
                  fx::chunk("data", Bytes(101, 0x80)), fx::chunk("cue ", fx::le32(0))});
    ASSERT_EQ(open(file, 0), MORVANTE_ERR_NONE);
    const fx::ParsedRiff want = fx::parseRiff(file);
    const auto got = chunks();
    ASSERT_EQ(got.size(), want.chunks.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const fx::ParsedChunk &w = want.chunks[i];
        SCOPED_TRACE(w.id);
        EXPECT_EQ(std::string(got[i].szId), w.id);
        // The id as a little-endian number, first character in the lowest byte: "fmt " gives
        // 0x20746D66. The casts to uint8_t keep a negative char from spreading its sign into the
        // higher bytes.
        EXPECT_EQ(got[i].fccId, uint32_t(uint8_t(w.id[0])) | uint32_t(uint8_t(w.id[1])) << 8 |
                                    uint32_t(uint8_t(w.id[2])) << 16 |
                                    uint32_t(uint8_t(w.id[3])) << 24);
        EXPECT_EQ(got[i].dwOffset, w.offset);
        EXPECT_EQ(got[i].dwSize, w.size);
        // Only a LIST has a type, the first four bytes of its contents, here INFO and adtl; other
        // chunks must give an empty string and a zero fccType.
        const std::string type =
            w.id == "LIST" ? std::string(w.data.begin(), w.data.begin() + 4) : "";
        EXPECT_EQ(std::string(got[i].szType), type);
        EXPECT_EQ(got[i].fccType == 0, type.empty());
    }
    EXPECT_EQ(got[1].dwOffset, 12u + 8 + 16) << "after the RIFF header and 'fmt '";
    // Worked through: 'odd!' starts at 12 + 8 + 16 = 36, and its 3 bytes take up 4 with the pad,
    // so the list starts at 36 + 8 + 4 = 48.
    EXPECT_EQ(got[2].dwOffset, got[1].dwOffset + 8 + 4) << "the pad byte of 'odd!' counted";

    MorvanteChunkInfo small{};
    // One byte less than the struct's size must be refused, not filled in part.
    small.cbStruct = sizeof small - 1;
    EXPECT_EQ(MorvanteWaveGetChunk(h, 0, &small), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(MorvanteWaveGetChunk(nullptr, 0, &small), MORVANTE_ERR_BADPARAM);
}

TEST_F(WaveChunks, UnknownItemsAreKeptOnRequestWithoutAQuestion) {
    // Unknown ids in the file's order among known ones, one of size 0 (no
    // text: not listed), one without a terminator, and a last one whose
    // size runs past the list (its text ends with the list).
    const Bytes body =
        fx::cat({fx::infoItem("IPRT", "Track 3"), fx::infoItem("INAM", "Song"),
                 fx::chunk("IZRO", {}), fx::chunk("IRAW", fx::str("ab")),
                 fx::infoItem("IART", "Band"), fx::str("ILNG"), fx::le32(50), fx::str("tail")});
    const Bytes file = fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)), fx::list("INFO", body),
                                 fx::chunk("data", Bytes(8, 0x80))});
    ASSERT_EQ(open(file, MORVANTE_OPEN_KEEPUNKNOWNINFO), MORVANTE_ERR_NONE);
    // The message is evaluated only when the check fails, so boxes[0] is not touched while boxes
    // is empty.
    EXPECT_TRUE(boxes.empty()) << "no question: " << boxes[0].text;
    using P = std::pair<std::string, std::string>;
    // IART comes before INAM although the file has them the other way round. ILNG claims 50 bytes,
    // but only the 4 of "tail" are left in the list.
    const std::vector<P> want = {P{"IART", "Band"}, P{"INAM", "Song"}, P{"IPRT", "Track 3"},
                                 P{"IRAW", "ab"}, P{"ILNG", "tail"}};
    EXPECT_EQ(items(), want) << "the table's first, then the unknown ones in file order";
    MorvanteWaveInfo w{};
    w.cbStruct = sizeof w;
    ASSERT_EQ(MorvanteWaveGetInfo(h, &w), MORVANTE_ERR_NONE);
    // Six items are in the list; IZRO, having no text, is not counted.
    EXPECT_EQ(w.nInfoItems, 5u);
    MorvanteInfoItem it{};
    it.cbStruct = sizeof it;
    // Index 2 is the first one after the two items of the table: IPRT, without a field or a name.
    ASSERT_EQ(MorvanteWaveGetInfoItem(h, 2, &it), MORVANTE_ERR_NONE);
    EXPECT_EQ(it.iField, MORVANTE_INFO_NONE);
    EXPECT_STREQ(it.pszName, "");

    // Without the flag the open asks, as MorvanteWaveOpen does, and lists
    // only the table's items.
    ASSERT_EQ(open(file, 0), MORVANTE_ERR_NONE);
    // ASSERT, because the next line reads boxes[0]. That question is about IPRT, the first unknown
    // id in the file.
    ASSERT_FALSE(boxes.empty());
    EXPECT_NE(boxes[0].text.find("unknown item in the INFO chunk: 'IPRT'"), std::string::npos);
    EXPECT_EQ(items(), (std::vector<P>{P{"IART", "Band"}, P{"INAM", "Song"}}));
    // The answer given so far let the open go on; with no, the same file is refused and no handle
    // is given.
    answer = MORVANTE_IDNO;
    EXPECT_EQ(open(file, 0), MORVANTE_ERR_UNKNOWNINFO);
    EXPECT_EQ(h, nullptr);
}

TEST_F(WaveChunks, UnknownFlagsAreRefused) {
    const Bytes file =
        fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)), fx::chunk("data", Bytes(8, 0x80))});
    // The file itself is a plain valid one, so the flag is the only cause for the refusal.
    EXPECT_EQ(open(file, 0x0002), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(MorvanteWaveOpenEx(tmp.file("w.wav").c_str(), 0, nullptr), MORVANTE_ERR_BADPARAM);
}

} // namespace
