// Changing a file's INFO items in place: each edit gives exactly the bytes
// of the file it describes (every other chunk as it was, in its place), a
// refused edit leaves the file as it was, and the file is written as any
// destination is (links, hard links, modes).
#include "morvante.h"
#include "support/fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using fx::Bytes;

namespace {

const Bytes kFmt = fx::chunk("fmt ", fx::fmtPcm(1, 11025, 8));
const Bytes kData = fx::chunk("data", fx::signal(101, 1, 8)); // odd: a pad byte follows
// Three bytes, so this chunk has a pad byte as well, which must survive when an edit shifts the
// chunk.
const Bytes kJunk = fx::chunk("junk", fx::str("abc"));

// The RIFF size counts the form type and all chunks with their pads, but not the 8 bytes of the
// RIFF header itself. It is worked out anew for each list of chunks, so an expected file also
// fixes the size an edit must leave behind.
Bytes waveOf(const std::vector<Bytes> &chunks) {
    Bytes body = fx::str("WAVE");
    for (const Bytes &c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    return fx::cat({fx::str("RIFF"), fx::le32(uint32_t(body.size())), body});
}

// Each member has a default, so a case spells out only what it needs: {{}, {"INAM"}} sets nothing
// and removes INAM, and {{}, {}, true} only removes all.
struct Edit {
    std::vector<std::pair<const char *, const char *>> set = {};
    std::vector<const char *> remove = {};
    bool removeAll = false;
};

int32_t apply(const std::string &path, const Edit &e) {
    std::vector<MorvanteInfoText> set;
    for (const auto &[id, text] : e.set)
        set.push_back({id, text});
    MorvanteInfoEdit r{};
    r.cbStruct = sizeof r;
    // The request points into set and e rather than holding copies, so both must stay unchanged
    // until the call returns.
    r.pSet = set.data();
    r.nSet = uint32_t(set.size());
    r.ppszRemove = e.remove.data();
    r.nRemove = uint32_t(e.remove.size());
    r.fRemoveAll = e.removeAll;
    return MorvanteSetInfo(path.c_str(), &r);
}

// Both sides are lists of chunks that waveOf turns into whole files, so a case shows only the
// chunks and their order.
struct EditCase {
    const char *name;
    std::vector<Bytes> before;
    Edit edit;
    std::vector<Bytes> after;
};

// Items keep their order, and a new one goes last. An id held twice, as in INAM a, IART A, INAM b,
// is replaced at its first place and dropped at the second, giving INAM c, IART A. Items of a
// second list join the first before the new item is added, and the second list goes. A new list is
// put just before the data chunk, but an existing one stays where it was, even after the data.
const EditCase kEdits[] = {
    {"ANewItemGoesAtTheEndOfTheList",
     {kFmt, fx::infoList({{"INAM", "Name"}}), kJunk, kData},
     {{{"ISFT", "Tool"}}},
     {kFmt, fx::infoList({{"INAM", "Name"}, {"ISFT", "Tool"}}), kJunk, kData}},
    {"AnItemIsReplacedWhereItStands",
     {kFmt, fx::infoList({{"INAM", "Old"}, {"IART", "A"}}), kData},
     {{{"INAM", "New"}}},
     {kFmt, fx::infoList({{"INAM", "New"}, {"IART", "A"}}), kData}},
    {"ReplacingAnIdTwiceHeldKeepsOne",
     {kFmt, fx::infoList({{"INAM", "a"}, {"IART", "A"}, {"INAM", "b"}}), kData},
     {{{"INAM", "c"}}},
     {kFmt, fx::infoList({{"INAM", "c"}, {"IART", "A"}}), kData}},
    {"RemoveTakesEveryItemOfTheId",
     {kFmt, fx::infoList({{"INAM", "a"}, {"IART", "A"}, {"INAM", "b"}}), kData},
     {{}, {"INAM"}},
     {kFmt, fx::infoList({{"IART", "A"}}), kData}},
    {"AnEmptyTextRemoves",
     {kFmt, fx::infoList({{"INAM", "a"}, {"IART", "A"}}), kData},
     {{{"IART", ""}}},
     {kFmt, fx::infoList({{"INAM", "a"}}), kData}},
    {"RemovingEveryItemLeavesNoList",
     {kFmt, kJunk, fx::infoList({{"INAM", "a"}}), kData},
     {{}, {}, true},
     {kFmt, kJunk, kData}},
    {"RemoveAllComesBeforeTheItemsSet",
     {kFmt, fx::infoList({{"INAM", "a"}, {"IART", "A"}}), kData},
     {{{"INAM", "x"}}, {}, true},
     {kFmt, fx::infoList({{"INAM", "x"}}), kData}},
    {"AFileWithoutAListGetsOneBeforeTheData",
     {kFmt, kJunk, kData},
     {{{"ICMT", "od"}}}, // three bytes with the terminator: a pad byte follows
     {kFmt, kJunk, fx::infoList({{"ICMT", "od"}}), kData}},
    {"AnIdTheTableLacksIsKept",
     {kFmt, fx::infoList({{"IXYZ", "mine"}}), kData},
     {{{"IPRT", "3"}}},
     {kFmt, fx::infoList({{"IXYZ", "mine"}, {"IPRT", "3"}}), kData}},
    {"TwoListsBecomeOneWhereTheFirstStood",
     {kFmt, fx::infoList({{"INAM", "a"}}), kJunk, fx::infoList({{"IART", "A"}}), kData},
     {{{"ICMT", "c"}}},
     {kFmt, fx::infoList({{"INAM", "a"}, {"IART", "A"}, {"ICMT", "c"}}), kJunk, kData}},
    {"AListAfterTheDataStaysThere",
     {kFmt, kData, fx::infoList({{"INAM", "a"}})},
     {{{"IART", "A"}}},
     {kFmt, kData, fx::infoList({{"INAM", "a"}, {"IART", "A"}})}},
};

class SetInfo : public ::testing::TestWithParam<EditCase> {
  protected:
    fx::TempDir tmp;
};

TEST_P(SetInfo, GivesExactlyTheFileItDescribes) {
    const EditCase &c = GetParam();
    const std::string path = tmp.write("a.wav", waveOf(c.before));
    ASSERT_EQ(apply(path, c.edit), MORVANTE_ERR_NONE) << MorvanteGetErrorReason();
    // Comparing whole files also covers the RIFF size, the pad bytes and the chunks the edit does
    // not name.
    EXPECT_EQ(fx::readFile(path), waveOf(c.after));
}

INSTANTIATE_TEST_SUITE_P(Edits, SetInfo, ::testing::ValuesIn(kEdits),
                         [](const auto &info) { return info.param.name; });

// Edits that cannot be made: refused, and the file is left as it was.
TEST(SetInfoRefused, TheFileIsLeftAsItWas) {
    fx::TempDir tmp;
    const Bytes good = waveOf({kFmt, fx::infoList({{"INAM", "a"}}), kData});
    struct Case {
        const char *name;
        Bytes file;
        Edit edit;
        int32_t result;
    };
    // A bad id gives MORVANTE_ERR_BADPARAM although the file is good; a file that cannot be edited
    // gives MORVANTE_ERR_OPENFAILED although the edit is good. In the last case the item claims
    // 500 bytes where only the 3 of "cut" are left in its list.
    const Case cases[] = {
        {"an id of three characters", good, {{{"INA", "x"}}}, MORVANTE_ERR_BADPARAM},
        {"an id of five characters", good, {{{"INAME", "x"}}}, MORVANTE_ERR_BADPARAM},
        {"an id with a control character", good, {{{"IN\x01M", "x"}}}, MORVANTE_ERR_BADPARAM},
        {"a removed id that is not one", good, {{}, {"IN"}}, MORVANTE_ERR_BADPARAM},
        {"not a WAVE file",
         fx::str("RIFF\x04\0\0\0AVI "),
         {{{"INAM", "x"}}},
         MORVANTE_ERR_OPENFAILED},
        {"an item that runs past its list",
         waveOf({kFmt, fx::list("INFO", fx::cat({fx::str("INAM"), fx::le32(500), fx::str("cut")})),
                 kData}),
         {{{"IART", "x"}}},
         MORVANTE_ERR_OPENFAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.write("f.wav", c.file);
        EXPECT_EQ(apply(path, c.edit), c.result);
        EXPECT_EQ(fx::readFile(path), c.file);
    }
    EXPECT_EQ(MorvanteSetInfo(nullptr, nullptr), MORVANTE_ERR_BADPARAM);
    if (::geteuid() != 0) { // root may write a read-only file
        const std::string ro = tmp.write("ro.wav", good);
        ::chmod(ro.c_str(), 0444);
        // Mode 0444 still lets the file be read, so the edit fails only when it comes to writing,
        // with a result of its own.
        EXPECT_EQ(apply(ro, {{{"IART", "x"}}}), MORVANTE_ERR_DESTCORRUPT);
        EXPECT_EQ(fx::readFile(ro), good);
    }
}

// The file is written as a conversion's destination is: a link stays a link
// and its target changes, a file with several names keeps its inode and all
// names see the change, the mode is kept, and an edit that changes nothing
// writes nothing.
TEST(SetInfoFiles, AreWrittenAsAnyDestinationIs) {
    fx::TempDir tmp;
    const Bytes before = waveOf({kFmt, fx::infoList({{"INAM", "a"}}), kData});
    const Bytes after = waveOf({kFmt, fx::infoList({{"INAM", "b"}}), kData});
    const Edit edit{{{"INAM", "b"}}};
    struct stat st {};

    const std::string target = tmp.write("target.wav", before);
    ::chmod(target.c_str(), 0640);
    const std::string link = tmp.file("link.wav");
    // The target is relative and is looked up from the link's own directory, so the working
    // directory does not matter.
    ASSERT_EQ(::symlink("target.wav", link.c_str()), 0);
    ASSERT_EQ(apply(link, edit), MORVANTE_ERR_NONE);
    // lstat looks at the link itself, where stat would follow it and report the target.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fx::readFile(target), after);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    const std::string one = tmp.write("one.wav", before), two = tmp.file("two.wav");
    ASSERT_EQ(::link(one.c_str(), two.c_str()), 0);
    ASSERT_EQ(::stat(one.c_str(), &st), 0);
    // Both names share this inode. Putting a new file in place under one name would leave the
    // other with the old bytes, so the test checks the contents through both names as well as the
    // number.
    const ino_t inode = st.st_ino;
    ASSERT_EQ(apply(one, edit), MORVANTE_ERR_NONE);
    EXPECT_EQ(fx::readFile(one), after);
    EXPECT_EQ(fx::readFile(two), after);
    ASSERT_EQ(::stat(one.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);

    // This file already holds INAM "b", which is what the edit sets. A new file moved over the
    // name would bring another inode number.
    const std::string same = tmp.write("same.wav", after);
    ASSERT_EQ(::stat(same.c_str(), &st), 0);
    const ino_t was = st.st_ino;
    ASSERT_EQ(apply(same, edit), MORVANTE_ERR_NONE);
    ASSERT_EQ(::stat(same.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, was) << "nothing to change: not written again";
    EXPECT_EQ(fx::readFile(same), after);
    // Nothing extra may remain in the directory after the edits above.
    EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
}

} // namespace
