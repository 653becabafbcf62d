// Where a conversion's result goes: every kind of destination a user may
// name, what becomes of it, and what is refused before any work.
#include "morvante.h"
#include "support/libtest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using fx::Bytes;
namespace fs = std::filesystem;

namespace {

// The record starts zeroed and a failed call is a non-fatal expectation, so a missing path is
// reported by name and the caller goes on with zeros, not with stray stack bytes. Pass follow =
// false to look at a symlink itself.
struct stat statOf(const std::string &path, bool follow = true) {
    struct stat st {};
    EXPECT_EQ(follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: a plain file's
// 0100600 becomes 0600. Symlinks are followed, so a link gives its target's mode.
mode_t modeOf(const std::string &path) {
    return statOf(path).st_mode & 07777;
}

// A character device to write to. Root gets a node of its own in the
// scratch folder (a job that replaced it by a file would otherwise replace
// the system's own, which only root may); others the system's, which they
// cannot replace. Empty when root may not make device nodes.
std::string device(const fx::TempDir &tmp, const char *name, unsigned minorNumber) {
    const std::string sys = std::string("/dev/") + name;
    if (::geteuid() != 0) return sys;
    const std::string own = tmp.file(name);
    struct stat st {};
    // The check functions call this again just to learn the path. Without this test the second
    // mknod would fail because the name exists, and the caller would get "". A node that was
    // replaced by a plain file is returned too, and the caller's S_ISCHR then catches it.
    if (::lstat(own.c_str(), &st) == 0) return own; // made before
    // mknod's mode is cut by the umask, so the chmod after it is what gives the full 0666 that the
    // null device's check expects.
    if (::mknod(own.c_str(), S_IFCHR | 0666, makedev(1, minorNumber)) != 0) return "";
    ::chmod(own.c_str(), 0666);
    return own;
}

// The mode is set after the write: creation is subject to the umask, and a file made 0444 first
// could not be written by an ordinary user. The refused cases look for this same text to see that
// nothing touched the file.
std::string writeWithMode(const fx::TempDir &tmp, const std::string &name, mode_t mode) {
    const std::string p = tmp.write(name, fx::str("precious"));
    ::chmod(p.c_str(), mode);
    return p;
}

class Destination : public LibraryTest {
  protected:
    std::string src, sysTemp;
    Bytes expected; // the conversion written to a new plain file
    // A flag beside the text, because a variable that was unset must be unset again and not set to
    // an empty string.
    std::string oldTmpdir;
    bool hadTmpdir = false;

    void SetUp() override {
        LibraryTest::SetUp();
        src = tmp.write("in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)),
                                            fx::chunk("data", fx::signal(4000, 1, 16))}));
        const std::string ref = tmp.file("ref.wav");
        // A fatal failure in SetUp keeps the test body from running, so no case is compared with
        // an empty reference.
        ASSERT_EQ(CONVERT2ADPCM(0, src.c_str(), ref.c_str()), MORVANTE_ERR_NONE);
        expected = fx::readFile(ref);
        fs::remove(ref);
        // Temporary files that go to the system's folder go to one we watch.
        sysTemp = tmp.file("systemp");
        fs::create_directory(sysTemp);
        // The value is copied at once, since getenv's pointer may not outlive the setenv that
        // follows.
        if (const char *t = std::getenv("TMPDIR")) {
            hadTmpdir = true;
            oldTmpdir = t;
        }
        ::setenv("TMPDIR", sysTemp.c_str(), 1);
    }
    // The environment belongs to the whole process, so it is put back for the tests that run after
    // this one.
    void TearDown() override {
        if (hadTmpdir)
            ::setenv("TMPDIR", oldTmpdir.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        LibraryTest::TearDown();
    }
};

// One row of the table that EachKind walks: make, convert, check. The functions capture nothing,
// because the table is built before any fixture exists; the folder and the expected bytes are
// handed to them.
struct KindCase {
    const char *name;
    // Root passes the permission checks that the refusals rely on, and an ordinary user may not
    // give a file away, so such rows run for one kind of user and are skipped for the other.
    enum { Anyone, RootOnly, NotRoot } who;
    // Makes the destination in the scratch folder; returns the path to give.
    std::function<std::string(const fx::TempDir &)> make;
    int32_t result;
    // A null pointer leaves the reason unchecked, while "" demands that there is none.
    const char *reason; // MorvanteGetErrorReason after the call
    // Checks what became of the destination.
    std::function<void(const fx::TempDir &, const Bytes &expected)> check;
};

const KindCase kKinds[] = {
    {"NewFileTakesTheModeANewFileGets", KindCase::Anyone,
     [](const fx::TempDir &t) { return t.file("new.wav"); }, 0, "",
     [](const fx::TempDir &t, const Bytes &want) {
         EXPECT_EQ(fx::readFile(t.file("new.wav")), want);
         // The mask can be read only by setting it, hence the second call that puts it back. With
         // a mask of 022 the new file must be 0666 & ~022 = 0644.
         const mode_t mask = ::umask(0);
         ::umask(mask);
         EXPECT_EQ(modeOf(t.file("new.wav")), 0666 & ~mask);
     }},
    {"PlainFile0600Stays0600", KindCase::Anyone,
     [](const fx::TempDir &t) { return writeWithMode(t, "p.wav", 0600); }, 0, "",
     [](const fx::TempDir &t, const Bytes &want) {
         EXPECT_EQ(fx::readFile(t.file("p.wav")), want);
         EXPECT_EQ(modeOf(t.file("p.wav")), 0600u);
     }},
    {"PlainFile0755Stays0755", KindCase::Anyone,
     [](const fx::TempDir &t) { return writeWithMode(t, "p.wav", 0755); }, 0, "",
     [](const fx::TempDir &t, const Bytes &want) {
         EXPECT_EQ(fx::readFile(t.file("p.wav")), want);
         // The execute bits tell a mode that was carried over from the one a new file would get,
         // which has none.
         EXPECT_EQ(modeOf(t.file("p.wav")), 0755u);
     }},
    {"OwnerAndGroupKept", KindCase::RootOnly,
     [](const fx::TempDir &t) {
         const std::string p = writeWithMode(t, "p.wav", 0640);
         // An owner other than root, so that a new file made by root in this one's place would
         // show up as uid 0.
         EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         return p;
     },
     0, "",
     [](const fx::TempDir &t, const Bytes &want) {
         const struct stat st = statOf(t.file("p.wav"));
         EXPECT_EQ(fx::readFile(t.file("p.wav")), want);
         EXPECT_EQ(st.st_uid, 65534u);
         EXPECT_EQ(st.st_gid, 65534u);
         EXPECT_EQ(st.st_mode & 07777, 0640u);
     }},
    {"SymlinkIsFollowedAndStays", KindCase::Anyone,
     [](const fx::TempDir &t) {
         writeWithMode(t, "target.wav", 0640);
         fs::create_symlink("target.wav", t.file("link.wav"));
         return t.file("link.wav");
     },
     0, "",
     [](const fx::TempDir &t, const Bytes &want) {
         ASSERT_TRUE(fs::is_symlink(t.file("link.wav")));
         // The stored text is compared, not just the kind of file, so a link rewritten to another
         // path to the same target would fail.
         EXPECT_EQ(fs::read_symlink(t.file("link.wav")), "target.wav");
         EXPECT_EQ(fx::readFile(t.file("target.wav")), want);
         EXPECT_EQ(modeOf(t.file("target.wav")), 0640u);
     }},
    {"SymlinkChainIntoAnotherFolder", KindCase::Anyone,
     [](const fx::TempDir &t) {
         fs::create_directory(t.file("sub"));
         t.write("sub/target.wav", fx::str("precious"));
         // Each relative target is read from the folder of its own link.
         fs::create_symlink("target.wav", t.file("sub/second"));
         // The way is first.wav, then sub/second, then target.wav beside it, which is
         // sub/target.wav. Read from the top folder instead, the last step would name a target.wav
         // that does not exist.
         fs::create_symlink("sub/second", t.file("first.wav"));
         return t.file("first.wav");
     },
     0, "",
     [](const fx::TempDir &t, const Bytes &want) {
         EXPECT_TRUE(fs::is_symlink(t.file("first.wav")));
         EXPECT_TRUE(fs::is_symlink(t.file("sub/second")));
         EXPECT_EQ(fx::readFile(t.file("sub/target.wav")), want);
     }},
    {"DanglingSymlinkCreatesWhatItNames", KindCase::Anyone,
     [](const fx::TempDir &t) {
         fs::create_symlink("made.wav", t.file("link.wav"));
         return t.file("link.wav");
     },
     0, "",
     [](const fx::TempDir &t, const Bytes &want) {
         EXPECT_TRUE(fs::is_symlink(t.file("link.wav")));
         EXPECT_EQ(fx::readFile(t.file("made.wav")), want);
     }},
    {"HardLinkedFileKeepsItsInodeAndBothNames", KindCase::Anyone,
     [](const fx::TempDir &t) {
         const std::string p = writeWithMode(t, "a.wav", 0640);
         fs::create_hard_link(p, t.file("b.wav"));
         return p;
     },
     0, "",
     [](const fx::TempDir &t, const Bytes &want) {
         EXPECT_EQ(fx::readFile(t.file("a.wav")), want);
         EXPECT_EQ(fx::readFile(t.file("b.wav")), want);
         const struct stat a = statOf(t.file("a.wav")), b = statOf(t.file("b.wav"));
         // Putting a new file in the place of a.wav would give that name a new inode and leave
         // b.wav with the old text. Equal inodes and a link count of 2 show that the bytes went
         // into the file both names share.
         EXPECT_EQ(a.st_ino, b.st_ino);
         EXPECT_EQ(a.st_nlink, 2u);
         EXPECT_EQ(a.st_mode & 07777, 0640u);
     }},
    {"FileInAFolderThatTakesNoNewFileIsWrittenInPlace", KindCase::NotRoot,
     [](const fx::TempDir &t) {
         fs::create_directory(t.file("ro"));
         // The file has to exist before the folder becomes 0555, since after that no entry can be
         // added, neither this one nor a temporary file beside it.
         const std::string p = writeWithMode(t, "ro/f.wav", 0644);
         ::chmod(t.file("ro").c_str(), 0555);
         return p;
     },
     0, "",
     [](const fx::TempDir &t, const Bytes &want) {
         ::chmod(t.file("ro").c_str(), 0755);
         // The folder has just been made writable again, so that its entry can be removed when the
         // scratch folder goes.
         EXPECT_EQ(fx::readFile(t.file("ro/f.wav")), want);
     }},
    {"DevNullStaysACharacterDevice", KindCase::Anyone,
     [](const fx::TempDir &t) { return device(t, "null", 3); }, 0, "",
     [](const fx::TempDir &t, const Bytes &) {
         // The device is looked at without following links, so a symlink put in its place would
         // not pass. The bytes are not compared, as the null device gives none back.
         const struct stat st = statOf(device(t, "null", 3), false);
         EXPECT_TRUE(S_ISCHR(st.st_mode));
         EXPECT_EQ(st.st_mode & 0666, 0666u);
     }},
    {"NameOf255Bytes", KindCase::Anyone,
     [](const fx::TempDir &t) { return t.file(std::string(251, 'n') + ".wav"); }, 0, "",
     [](const fx::TempDir &t, const Bytes &want) {
         // 251 letters and the 4 of ".wav" make 255 bytes, the usual limit for one name. A
         // temporary name made by adding to this one would be too long.
         EXPECT_EQ(fx::readFile(t.file(std::string(251, 'n') + ".wav")), want);
     }},
    {"NameOf255BytesOfTwoByteCharacters", KindCase::Anyone,
     [](const fx::TempDir &t) {
         std::string n;
         // 125 characters of 2 bytes and the 5 bytes of "a.wav" make 255 again, but here a name
         // cut at an odd byte would split a character.
         for (int i = 0; i < 125; ++i)
             n += "\xc3\xa9";
         return t.file(n + "a.wav");
     },
     0, "",
     [](const fx::TempDir &t, const Bytes &want) {
         std::string n;
         for (int i = 0; i < 125; ++i)
             n += "\xc3\xa9";
         EXPECT_EQ(fx::readFile(t.file(n + "a.wav")), want);
     }},
    {"ReadOnlyFileIsRefusedAndKept", KindCase::NotRoot,
     [](const fx::TempDir &t) { return writeWithMode(t, "ro.wav", 0444); }, 5, "Permission denied",
     [](const fx::TempDir &t, const Bytes &) {
         EXPECT_EQ(fx::readFile(t.file("ro.wav")), fx::str("precious"));
         EXPECT_EQ(modeOf(t.file("ro.wav")), 0444u);
     }},
    {"ReadOnlyFileBehindASymlinkIsRefused", KindCase::NotRoot,
     [](const fx::TempDir &t) {
         // The refusal has to come from the mode of the target, for Linux does not consult the
         // permissions of the link itself.
         writeWithMode(t, "ro.wav", 0444);
         fs::create_symlink("ro.wav", t.file("link.wav"));
         return t.file("link.wav");
     },
     5, "Permission denied",
     [](const fx::TempDir &t, const Bytes &) {
         EXPECT_TRUE(fs::is_symlink(t.file("link.wav")));
         EXPECT_EQ(fx::readFile(t.file("ro.wav")), fx::str("precious"));
     }},
    {"MissingFolder", KindCase::Anyone,
     [](const fx::TempDir &t) { return t.file("no/such/x.wav"); }, 5, "No such file or directory",
     [](const fx::TempDir &t, const Bytes &) { EXPECT_FALSE(fs::exists(t.file("no"))); }},
    {"AFileWhereTheFolderShouldBe", KindCase::Anyone,
     [](const fx::TempDir &t) { return t.file("in.wav/x.wav"); }, 5, "Not a directory",
     [](const fx::TempDir &, const Bytes &) {}},
    {"AFolder", KindCase::Anyone,
     [](const fx::TempDir &t) {
         fs::create_directory(t.file("d.wav"));
         return t.file("d.wav");
     },
     5, "Is a directory",
     [](const fx::TempDir &t, const Bytes &) {
         EXPECT_TRUE(fs::is_directory(t.file("d.wav")));
         // A temporary file made inside the folder and left there would show here.
         EXPECT_TRUE(fs::is_empty(t.file("d.wav")));
     }},
    {"DeviceWithNoRoom", KindCase::Anyone,
     [](const fx::TempDir &t) { return device(t, "full", 7); }, 5, "No space left on device",
     [](const fx::TempDir &t, const Bytes &) {
         EXPECT_TRUE(S_ISCHR(statOf(device(t, "full", 7), false).st_mode));
     }},
    {"TheSourceBehindASymlink", KindCase::Anyone,
     [](const fx::TempDir &t) {
         // EachKind has put in.wav into the folder before this runs, so the link leads back to the
         // file being read. This row's own check is empty because EachKind compares the source
         // after each row.
         fs::create_symlink("in.wav", t.file("link.wav"));
         return t.file("link.wav");
     },
     5, nullptr, [](const fx::TempDir &, const Bytes &) {}},
};

TEST_F(Destination, EachKind) {
    const bool root = ::geteuid() == 0;
    const Bytes source = fx::readFile(src);
    for (const KindCase &c : kKinds) {
        SCOPED_TRACE(c.name);
        if ((c.who == KindCase::RootOnly && !root) || (c.who == KindCase::NotRoot && root)) {
            std::printf("case %s skipped: it needs %s\n", c.name,
                        root ? "a user who is not root" : "root");
            continue;
        }
        // Each row gets a fresh folder, so rows can reuse names such as p.wav and link.wav without
        // meeting what an earlier one left.
        fx::TempDir t;
        const std::string in = t.write("in.wav", source);
        const std::string dst = c.make(t);
        // device() is what returns an empty path; the other rows return a real name.
        if (dst.empty()) {
            std::printf("case %s skipped: root may not make a device node here\n", c.name);
            continue;
        }
        EXPECT_EQ(CONVERT2ADPCM(0, in.c_str(), dst.c_str()), c.result);
        EXPECT_STREQ(MorvanteGetErrorText(),
                     c.result ? "Conversion aborted -- destination file is corrupt!"
                              : "Conversion completed successfully!");
        if (c.reason) {
            EXPECT_STREQ(MorvanteGetErrorReason(), c.reason);
        }
        c.check(t, expected);
        EXPECT_EQ(fx::readFile(in), source);
        // Both folders are asked: t holds the destination, and tmp holds the folder that TMPDIR
        // names.
        EXPECT_EQ(t.leftovers(), std::vector<std::string>{});
        EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
    }
}

TEST_F(Destination, FifoGetsTheBytesAndStaysAFifo) {
    const std::string fifo = tmp.file("pipe.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Both ends held here, so that the job's open does not wait for a
    // reader; the file is small enough for the pipe to hold it.
    ASSERT_LT(expected.size(), 60000u);
    // Read and write together let the open succeed with no partner. Without O_NONBLOCK the read
    // below would wait for ever if the job wrote nothing, since this descriptor also counts as a
    // writer; with it the read returns -1 and the test fails.
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(CONVERT2ADPCM(0, src.c_str(), fifo.c_str()), MORVANTE_ERR_NONE);
    // One byte more than expected, so that surplus output makes the result longer and the
    // comparison fails.
    Bytes got(expected.size() + 1);
    const ssize_t n = ::read(fd, got.data(), got.size());
    ::close(fd);
    ASSERT_GE(n, 0);
    got.resize(size_t(n));
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(S_ISFIFO(statOf(fifo, false).st_mode));
    EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
}

} // namespace
