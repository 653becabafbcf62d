/*
 * Checks how the INFO list of a wave file is read, looked up and edited. Most tests build file
 * bytes in memory, open them through WaveFileTest and compare what riffLookUpINFO gives for each
 * field, along with the questions the open raised in boxes. The others call the list functions
 * directly, on a list built by riffInitINFO. Both kinds name a field by its row in aINFO, so a
 * change in that table's order changes the expected numbers here. The allocation counter and its
 * planned failure are shared state, so tests that arm a failure reset them afterwards.
 */
#include "morvante.h"
#include "platform/memory.h"
#include "riff/riffsup.h"
#include "support/libtest.h"
#include "waveio/waveio.h"

#include <cstring>
#include <map>
#include <string>

using fx::Bytes;

namespace {

// The INFO lists under test sit between these two chunks. The data is 10 bytes, an even size, so
// it needs no pad byte.
const Bytes kFmt = fx::chunk("fmt ", fx::fmtPcm(1, 11025, 8));
const Bytes kData = fx::chunk("data", fx::zeros(10));

class InfoTest : public WaveFileTest {
  protected:
    // The buffer starts full of 0x7F bytes, so a lookup that wrote nothing or left out the
    // terminator would show up as stray characters instead of passing as empty text.
    std::string lookUp(uint16_t field) {
        std::string buf(4096, '\x7f');
        riffLookUpINFO(wio->pInfo, buf.data(), field);
        return std::string(buf.c_str());
    }
};

struct ParseCase {
    const char *name;
    Bytes lists;                           // the LIST chunks, placed between "fmt " and "data"
    // Keys are rows of aINFO: 0 is IARL, 1 IART, 3 ICMT, 9 IENG, 14 INAM and 22 ITCH.
    std::map<uint16_t, std::string> texts; // fields expected with text; all others empty
    size_t questions = 0;                  // unknown-item questions asked
};

// WaveFileTest already brings in the gtest base class, so the parameter comes from
// WithParamInterface; TestWithParam would add a second Test base.
class InfoParse : public InfoTest, public ::testing::WithParamInterface<ParseCase> {};

// Walks all the fields, not just the expected ones, so text that lands in the wrong field fails
// too.
TEST_P(InfoParse, FieldsLookUpAsTheFileHoldsThem) {
    const ParseCase &c = GetParam();
    ASSERT_EQ(open(fx::wave({kFmt, c.lists, kData})), 0);
    for (uint16_t f = 0; f < INFO_FIELD_COUNT; ++f) {
        auto it = c.texts.find(f);
        EXPECT_EQ(lookUp(f), it == c.texts.end() ? "" : it->second) << "field " << f;
    }
    // Row 23 is the first past the table. An unknown field gives this fixed message, whereas a
    // known field without text gives an empty string.
    EXPECT_EQ(lookUp(23), "Can't FIND INFOField");
    EXPECT_EQ(lookUp(0xFFFF), "Can't FIND INFOField");
    EXPECT_EQ(boxes.size(), c.questions);
}

// Wraps ready-made bytes in an INFO list as they are, so a case can hold false sizes, missing
// terminators or a cut-off header.
Bytes raw(std::initializer_list<Bytes> parts) {
    return fx::list("INFO", fx::cat(parts));
}

// Damaged sizes are cut to the list, not refused. With INAM claiming 0xFFFFFFFF bytes, its text
// still ends at its terminator, but the claim swallows the ICMT behind it, so field 3 stays empty.
// In AllZeroList, 16 zero bytes read as two 8-byte headers with an unknown id and size 0, hence
// two questions.
INSTANTIATE_TEST_SUITE_P(
    Cases, InfoParse,
    ::testing::Values(
        ParseCase{"NoInfoList", {}, {}},
        ParseCase{"NameAndComment",
                  fx::infoList({{"INAM", "A name"}, {"ICMT", "Some words."}}),
                  {{14, "A name"}, {3, "Some words."}}},
        ParseCase{"OddSizeIsPadded",
                  fx::infoList({{"ICMT", "ab"}, {"INAM", "xyz"}, {"ITCH", "t"}}),
                  {{3, "ab"}, {14, "xyz"}, {22, "t"}}},
        ParseCase{"TerminatorOnly", fx::infoList({{"IART", ""}, {"INAM", "n"}}), {{14, "n"}}},
        ParseCase{"SameIdTwiceLaterWins",
                  fx::infoList({{"INAM", "first"}, {"INAM", "second"}}),
                  {{14, "second"}}},
        ParseCase{"EmptyList", fx::list("INFO", {}), {}},
        ParseCase{"BytesBehindTheTerminatorAreNotText",
                  raw({fx::chunk("INAM", fx::cat({fx::cstr("ab"), fx::str("zz")}))}),
                  {{14, "ab"}}},
        ParseCase{"TextWithoutTerminatorEndsAtTheListEnd",
                  raw({fx::chunk("INAM", fx::str("abcd"))}),
                  {{14, "abcd"}}},
        ParseCase{
            "SizeRunningPastTheListEnds",
            raw({fx::infoItem("ICMT", "c"), fx::chunk("INAM", fx::str("abc"), {.size = 1000})}),
            {{3, "c"}, {14, "abc"}}},
        ParseCase{"SizeNearTheTopOfTheRange",
                  raw({fx::chunk("INAM", fx::cstr("n"), {.size = 0xFFFFFFFF}),
                       fx::infoItem("ICMT", "x")}),
                  {{14, "n"}}},
        // An item of size 0 holds no text; its offset is the next item's
        // header, which must not be read as its text.
        ParseCase{"SizeZeroIsTheEmptyText",
                  raw({fx::chunk("ICMT", {}), fx::infoItem("INAM", "n")}),
                  {{14, "n"}}},
        ParseCase{"SizeZeroItemsInARow",
                  raw({fx::chunk("ICMT", {}), fx::chunk("IART", {}), fx::infoItem("IENG", "e")}),
                  {{9, "e"}}},
        ParseCase{"TextWithoutTerminatorEndsAtItsSize",
                  raw({fx::chunk("INAM", fx::str("abcd")), fx::infoItem("ICMT", "c")}),
                  {{14, "abcd"}, {3, "c"}}},
        ParseCase{"HeaderFragmentAtTheEnd",
                  raw({fx::infoItem("INAM", "n"), fx::str("IAR")}),
                  {{14, "n"}}},
        ParseCase{"HeaderEndingTheList",
                  raw({fx::infoItem("INAM", "n"), fx::str("ICMT"), fx::le32(0)}),
                  {{14, "n"}, {3, ""}}},
        ParseCase{"UnknownIdIsSkippedOnYes",
                  fx::infoList({{"IART", "a"}, {"ABCD", "skip me"}, {"INAM", "n"}}),
                  {{1, "a"}, {14, "n"}},
                  1},
        ParseCase{"LowerCaseIdIsUnknown", fx::infoList({{"inam", "lower"}}), {}, 1},
        ParseCase{"AllZeroList", raw({fx::zeros(16)}), {}, 2},
        ParseCase{"SecondListReplacesTheFirst",
                  fx::cat({fx::infoList({{"INAM", "one"}, {"ICMT", "gone"}}),
                           fx::infoList({{"INAM", "two"}})}),
                  {{14, "two"}}},
        ParseCase{"OtherListsAreSkipped",
                  fx::cat({fx::list("adtl", fx::infoItem("INAM", "not info")),
                           fx::infoList({{"IENG", "e"}})}),
                  {{9, "e"}}}),
    [](const auto &info) { return info.param.name; });

// Refusing the question ends the open with the cancel code and leaves no file record. The control
// character in the id reaches the message unchanged.
TEST_F(InfoTest, UnknownItemQuestionNamesTheIdAndNoRefusesTheFile) {
    answer = 7; // No
    EXPECT_EQ(open(fx::wave({kFmt, fx::infoList({{"INAM", "n"}, {"Ab\x01Z", "x"}}), kData})),
              WIOERR_USERCANCEL);
    EXPECT_EQ(wio, nullptr);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(
        boxes[0].text,
        "This wave file contains an unknown item in the INFO chunk: 'Ab\x01Z'.  Open anyway?");
    EXPECT_EQ(boxes[0].caption, "riffParseINFO");
    EXPECT_EQ(boxes[0].style, 0x2034u);
    EXPECT_EQ(boxes[0].hwnd, 0);
}

// The explicit length 4 keeps the zero byte and the D in the id. The message stops at the zero and
// pads what is left to four characters on the left, giving two spaces and AB.
TEST_F(InfoTest, QuestionShowsOnlyTheCharactersBeforeAZeroByte) {
    ASSERT_EQ(
        open(fx::wave(
            {kFmt, fx::list("INFO", fx::chunk(std::string("AB\0D", 4), fx::cstr("x"))), kData})),
        0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find("chunk: '  AB'."), std::string::npos) << boxes[0].text;
}

// A list too short for its own type word is a damaged list, not a want of
// memory: the open says the INFO list cannot be read.
TEST_F(InfoTest, ListSizeBelowTheTypeWordIsABadList) {
    const Bytes file = fx::wave({kFmt, fx::str("LIST"), fx::le32(2), fx::str("INFO"), kData});
    EXPECT_EQ(open(file), WIOERR_BADINFO);
    EXPECT_EQ(wio, nullptr);
    // The same bytes through the public call: it must report its own code for the bad list and
    // leave the handle null.
    MorvanteWaveFile *h = nullptr;
    EXPECT_EQ(MorvanteWaveOpen(tmp.write("short-list.wav", file).c_str(), &h),
              MORVANTE_ERR_BADINFO);
    EXPECT_EQ(h, nullptr);
}

TEST_F(InfoTest, ListClaimingMoreThanTheFileHoldsIsAReadFailure) {
    // The RIFF size agrees, so only the real end of the file shows the lie.
    Bytes list = fx::cat(
        {fx::str("LIST"), fx::le32(0x7FFFFFF0), fx::str("INFO"), fx::infoItem("INAM", "n")});
    // The RIFF size is set 100 above the list's claim, so the list appears to fit inside its
    // parent.
    Bytes file = fx::riff("WAVE", fx::cat({kFmt, list}), 0x7FFFFFF0u + 100);
    EXPECT_EQ(open(file), WIOERR_BADINFO);
}

// The list claims 200 bytes, which fits the RIFF's 1000, so a check against the RIFF size alone
// lets it through; the bytes present after the size field are far fewer.
TEST_F(InfoTest, ShortReadOfTheListIsABadList) {
    // Lying sizes that stay within the RIFF and the file: the list reaches
    // exactly to the end of the file, but the RIFF says more.
    Bytes file = fx::cat({fx::str("RIFF"), fx::le32(1000), fx::str("WAVE"), kFmt, fx::str("LIST"),
                          fx::le32(200), fx::str("INFO"), fx::infoItem("INAM", "n")});
    EXPECT_EQ(open(file), WIOERR_BADINFO);
}

// Fails allocation 1, then 2, and so on, until an open finishes without reaching the planned
// failure. Adding, removing or reordering an allocation in the open shifts the numbers below.
TEST_F(InfoTest, EveryAllocationOfAnOpenFailsInTurnWithoutLeaks) {
    const std::string path =
        tmp.write("t.wav", fx::wave({kFmt, fx::infoList({{"IARL", "a"}, {"INAM", "n"}}), kData}));
    // The open takes, in order: the file record and its buffer, the INFO
    // holder, 23 entries, the block, the window the list's headers are read
    // through, the list's bytes.
    std::map<uint32_t, int32_t> expected = {{1, WIOERR_FILEERROR}, {2, WIOERR_FILEERROR},
                                            {3, WIOERR_NOMEM},     {27, WIOERR_NOMEM},
                                            {28, WIOERR_NOMEM},    {29, WIOERR_NOMEM}};
    for (uint32_t n = 1;; ++n) {
        memResetCount();
        memFailNth(n);
        const int32_t r = wioFileOpen(&wio, path.c_str(), 0);
        // The count is read before the reset clears it. The reset also disarms the failure, so the
        // lookups and the close below run normally.
        const uint32_t made = memAllocCount();
        memResetCount();
        const auto it = expected.find(n);
        if (n >= 4 && n <= 26) {
            // A lost entry: the open succeeds and that field is unknown, so
            // its item raises the unknown-item question.
            ASSERT_EQ(r, 0) << n;
            // Entries are allocated in table order from the fourth allocation on: n = 4 loses
            // field 0 (IARL), n = 18 loses field 14 (INAM) and n = 26 loses field 22.
            const uint16_t field = uint16_t(n - 4);
            EXPECT_EQ(lookUp(field), "Can't FIND INFOField") << n;
            EXPECT_EQ(lookUp(14), field == 14 ? "Can't FIND INFOField" : "n");
        } else if (it != expected.end()) {
            EXPECT_EQ(r, it->second) << "allocation " << n;
            EXPECT_EQ(wio, nullptr);
        } else {
            ASSERT_EQ(r, 0);
            // The end of the loop: with 29 allocations in an open, round 30 is the first in which
            // nothing fails.
            EXPECT_LT(made, n) << "every allocation was reached";
            EXPECT_EQ(lookUp(0), "a");
            wioFileClose(&wio, 0);
            wio = nullptr;
            break;
        }
        if (wio) wioFileClose(&wio, 0);
        wio = nullptr;
    }
    // Lost IARL and INAM entries made their items unknown: two questions.
    EXPECT_EQ(boxes.size(), 2u);
}

// Both a null argument and a pointer to a null list give 2, so freeing twice through the same
// pointer is harmless: the first free sets it to null.
TEST(InfoList, FreeWithoutAListIs2) {
    EXPECT_EQ(riffFreeINFO(nullptr), 2);
    tINFOCHUNK *none = nullptr;
    EXPECT_EQ(riffFreeINFO(&none), 2);
}

// A fresh entry has offset 0 and no text, the state of a field the file does not hold.
TEST(InfoList, InitBuildsOneEntryPerRowInTableOrder) {
    tINFOCHUNK *info = nullptr;
    ASSERT_EQ(riffInitINFO(&info), 0);
    uint16_t row = 0;
    for (const tINFODATA *p = info->pHead; p; p = p->pnext, ++row) {
        EXPECT_EQ(p->index, row);
        EXPECT_EQ(p->dwINFOOffset, 0u);
        EXPECT_EQ(p->lpText, nullptr);
    }
    EXPECT_EQ(row, INFO_FIELD_COUNT);
    EXPECT_EQ(riffFreeINFO(&info), 0);
    EXPECT_EQ(info, nullptr);
}

TEST(InfoList, NoMemoryForTheHolderIs4AndStoresNothing) {
    // A marker address that is never dereferenced. It shows that a failed call leaves the caller's
    // pointer as it was, so callers must go by the return code and not expect null.
    tINFOCHUNK *info = reinterpret_cast<tINFOCHUNK *>(uintptr_t(1));
    memResetCount();
    memFailNth(1);
    EXPECT_EQ(riffInitINFO(&info), 4);
    memResetCount();
    EXPECT_EQ(info, reinterpret_cast<tINFOCHUNK *>(uintptr_t(1)));
}

// Ids match by exact case, so "itch" finds no row and gives 0xFFFF. The row after the last field
// has a null id, which marks the table's end.
TEST(InfoList, TableLookupsAndStubs) {
    EXPECT_EQ(riffFindaINFO(mmioStringToFOURCC("ITCH", 0)), 22);
    EXPECT_EQ(riffFindaINFO(mmioStringToFOURCC("IARL", 0)), 0);
    EXPECT_EQ(riffFindaINFO(mmioStringToFOURCC("itch", 0)), 0xFFFF);
    EXPECT_EQ(riffEditINFO(0, nullptr, 0), 2);
    EXPECT_EQ(riffReadDISP(0, nullptr, nullptr), 1);
    EXPECT_EQ(riffFreeDISP(nullptr), 1);
    EXPECT_STREQ(aINFO[14].pFOURCC, "INAM");
    EXPECT_STREQ(aINFO[14].pShort, "Name");
    EXPECT_EQ(aINFO[23].pFOURCC, nullptr);
}

// riffModifyINFO on an entry of a list whose raw bytes hold "INAM" = "file".
class Modify : public ::testing::Test {
  protected:
    tINFOCHUNK *info = nullptr;
    tINFODATA *entry = nullptr;
    void SetUp() override {
        ASSERT_EQ(riffInitINFO(&info), 0);
        const Bytes bytes = fx::infoItem("INAM", "file");
        // The bytes and their size must be in place before riffParseINFO walks them. They begin at
        // the first item, without the list's type word, so the INAM text lies at offset 8, just
        // past the item's id and size.
        info->lpChunk = static_cast<uint8_t *>(GlobalAllocPtr(bytes.size(), true));
        std::memcpy(info->lpChunk, bytes.data(), bytes.size());
        info->cksize = uint32_t(bytes.size());
        ASSERT_EQ(riffParseINFO(info), 0);
        entry = riffFindPIINFO(info, mmioStringToFOURCC("INAM", 0));
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(entry->dwINFOOffset, 8u);
    }
    void TearDown() override { riffFreeINFO(&info); }
    // riffModifyINFO takes over the text it is given and either keeps or frees it, so each call
    // needs its own block from this allocator; a string literal would not do.
    static char *text(const char *s) {
        char *p = static_cast<char *>(GlobalAllocPtr(std::strlen(s) + 1, false));
        std::strcpy(p, s);
        return p;
    }
};

TEST_F(Modify, TextEqualToTheFilesIsReleased) {
    // Taken before text() allocates, so an equal count afterwards proves that the passed block was
    // freed.
    const int64_t held = memOutstanding();
    riffModifyINFO(info, entry, 0, 8, text("file"));
    EXPECT_EQ(entry->lpText, nullptr);
    EXPECT_EQ(memOutstanding(), held);
}

TEST_F(Modify, DifferentTextIsTakenAndReplacedOnlyWhenItDiffers) {
    riffModifyINFO(info, entry, 0, 8, text("new"));
    ASSERT_NE(entry->lpText, nullptr);
    EXPECT_STREQ(entry->lpText, "new");
    // The count now includes the entry's "new". Passing "new" again frees the passed copy, and
    // passing "other" frees the old text and keeps the new one, so the count stays level both
    // times.
    const int64_t held = memOutstanding();
    char *kept = entry->lpText;
    riffModifyINFO(info, entry, 0, 8, text("new"));
    EXPECT_EQ(entry->lpText, kept) << "the same text again keeps the entry's own";
    EXPECT_EQ(memOutstanding(), held);
    riffModifyINFO(info, entry, 0, 8, text("other"));
    EXPECT_STREQ(entry->lpText, "other");
    EXPECT_EQ(memOutstanding(), held);
}

TEST_F(Modify, FlagBitsKeepTheOffsetAndDropTheText) {
    // With the keep flag the 99 is ignored and the offset stays 8; the last call, without the
    // flag, does move it to 40.
    riffModifyINFO(info, entry, INFOCHUNK_KEEPOFFSET, 99, text("t"));
    EXPECT_EQ(entry->dwINFOOffset, 8u);
    EXPECT_EQ(entry->wFlags, INFOCHUNK_KEEPOFFSET);
    riffModifyINFO(info, entry, INFOCHUNK_KEEPOFFSET, 0, nullptr);
    EXPECT_NE(entry->lpText, nullptr) << "no text and bit 2 clear: nothing more";
    riffModifyINFO(info, entry, INFOCHUNK_KEEPOFFSET | INFOCHUNK_DROPTEXT, 0, nullptr);
    EXPECT_EQ(entry->lpText, nullptr);
    riffModifyINFO(info, entry, 0, 40, nullptr);
    EXPECT_EQ(entry->dwINFOOffset, 40u);
}

TEST_F(Modify, EmptyTextIsReleasedAndAListWithoutBytesTakesAnyText) {
    const int64_t held = memOutstanding();
    // Empty text is stored as a null pointer, not as an empty string.
    riffModifyINFO(info, entry, 0, 8, text(""));
    EXPECT_EQ(entry->lpText, nullptr);
    EXPECT_EQ(memOutstanding(), held);
    // Without the list's bytes there is nothing to compare with, so "file", released as equal in
    // the first test, is now kept. The pointer is cleared so that TearDown does not meet a freed
    // block.
    GlobalFreePtr(info->lpChunk);
    info->lpChunk = nullptr;
    info->cksize = 0;
    riffModifyINFO(info, entry, 0, 8, text("file"));
    EXPECT_STREQ(entry->lpText, "file");
    riffModifyINFO(info, nullptr, 0, 8, nullptr); // no entry: nothing happens
}

} // namespace
