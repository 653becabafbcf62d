// A conversion into a folder that somebody else owns, who changes it while
// the job runs: the temporary file, the destination or the folder itself is
// swapped for a link or another file at each step of the destination's
// writing. Whatever is swapped in, nothing outside the destination may
// change, and nothing the converting user may read but the folder's owner
// may not reaches the destination.
#include "morvante.h"
#include "platform/files.h"
#include "support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using fx::Bytes;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// What a file outside the destination is: its bytes, mode and owner.
struct FileState {
    Bytes bytes;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const FileState &) const = default;
};

std::map<std::string, FileState> snapshot(const std::string &dir) {
    std::map<std::string, FileState> all;
    for (const auto &e : fs::directory_iterator(dir)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        all[e.path().filename().string()] = {fx::readFile(e.path().string()), st.st_mode, st.st_uid,
                                             st.st_gid};
    }
    return all;
}

enum class Dest { New, OwnedSetId, HardLinked };
enum class Swap {
    TempsToProgram, // every temporary name in the folder becomes a link to a program
    TempsToSecret,  // ... to a file only the converting user may read
    DestToProgram,  // the destination becomes a link to a program
    DestToNewFile,  // the destination becomes another file
    FolderToLink,   // the folder is moved away and a link to another one put in its place
};
enum class Outcome { Written, Refused };

struct RaceCase {
    const char *name;
    Dest dest;
    FileDestStep when;
    Swap swap;
    Outcome outcome;
};

const RaceCase kRaces[] = {
    {"NewTempSwappedBeforeTheWrite", Dest::New, FileDestStep::Prepared, Swap::TempsToProgram,
     Outcome::Written},
    {"ReplacedTempSwappedBeforeTheModeIsGiven", Dest::OwnedSetId, FileDestStep::Committing,
     Swap::TempsToProgram, Outcome::Written},
    {"ReplacedTempSwappedAfterItsLink", Dest::OwnedSetId, FileDestStep::Linked,
     Swap::TempsToProgram, Outcome::Written},
    {"CopiedTempSwappedForASecret", Dest::HardLinked, FileDestStep::Committing, Swap::TempsToSecret,
     Outcome::Written},
    {"CopiedDestinationSwappedForALink", Dest::HardLinked, FileDestStep::Copying,
     Swap::DestToProgram, Outcome::Refused},
    {"CopiedDestinationSwappedForAnotherFile", Dest::HardLinked, FileDestStep::Copying,
     Swap::DestToNewFile, Outcome::Refused},
    {"FolderSwappedBeforeTheWrite", Dest::New, FileDestStep::Prepared, Swap::FolderToLink,
     Outcome::Written},
    {"FolderSwappedBeforeTheMove", Dest::OwnedSetId, FileDestStep::Committing, Swap::FolderToLink,
     Outcome::Written},
};

// One race's scene: the folder u/ that the other user owns, and outside/
// with a program and a secret that must come through untouched.
struct Scene {
    std::string base, u, outside, dest, program, secret;
    const RaceCase *race = nullptr;
    bool done = false;
    int namesSwapped = 0; // temporary files that had a name when the swap came
};

void swapTemps(Scene &s, const std::string &target) {
    for (const auto &e : fs::directory_iterator(s.u)) {
        const std::string name = e.path().filename().string();
        if (name.find(".morvante-") == std::string::npos) continue;
        ::unlink(e.path().c_str());
        if (::symlink(target.c_str(), e.path().c_str()) == 0) ++s.namesSwapped;
    }
}

void onStep(FileDestStep step, const FileDest *, void *user) {
    auto *s = static_cast<Scene *>(user);
    if (s->done || step != s->race->when) return;
    s->done = true;
    switch (s->race->swap) {
    case Swap::TempsToProgram:
        swapTemps(*s, s->program);
        break;
    case Swap::TempsToSecret:
        swapTemps(*s, s->secret);
        break;
    case Swap::DestToProgram:
        ::unlink(s->dest.c_str());
        (void)!::symlink(s->program.c_str(), s->dest.c_str());
        break;
    case Swap::DestToNewFile: {
        ::unlink(s->dest.c_str());
        const int fd = ::open(s->dest.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        (void)!::write(fd, "swapped in", 10);
        ::close(fd);
        break;
    }
    case Swap::FolderToLink:
        ::rename(s->u.c_str(), (s->u + ".old").c_str());
        (void)!::symlink(s->outside.c_str(), s->u.c_str());
        break;
    }
}

void writeFile(const std::string &path, const char *text, mode_t mode, uid_t uid, gid_t gid) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text, std::strlen(text)), ssize_t(std::strlen(text)));
    ::close(fd);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Who converts: root, or an ordinary user (nobody when the tests run as
// root, else the user who runs them).
enum class Converter { Root, Ordinary };

using RaceParam = std::tuple<Converter, bool, RaceCase>;

class DestinationRace : public ::testing::TestWithParam<RaceParam> {
  protected:
    void SetUp() override {
        const auto &[who, nameless, race] = GetParam();
        if (who == Converter::Root && ::geteuid() != 0) GTEST_SKIP() << "needs root";
        dropTo_ = who == Converter::Ordinary && ::geteuid() == 0;
        char base[] = "/tmp/morvante-race-XXXXXX";
        ASSERT_NE(::mkdtemp(base), nullptr);
        base_ = base;
        ASSERT_EQ(::chmod(base, 0755), 0);
        nameless_ = nameless;
        fileDestSetNamelessTemp(nameless);
    }
    void TearDown() override {
        fileDestSetStepHook(nullptr, nullptr);
        fileDestSetNamelessTemp(true);
        if (!base_.empty()) fs::remove_all(base_);
    }

    // Converts src into s.dest in a child process as the converting user,
    // with the race's swap at its step; the export's result.
    int32_t convertInChild(Scene &s, const std::string &src) {
        int pipeFds[2];
        EXPECT_EQ(::pipe(pipeFds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipeFds[0]);
            if (dropTo_ &&
                (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0))
                ::_exit(3);
            fileDestSetStepHook(onStep, &s);
            const int32_t r = CONVERT2ADPCM(0, src.c_str(), s.dest.c_str());
            const int32_t said[2] = {r, s.namesSwapped};
            (void)!::write(pipeFds[1], said, sizeof said);
            ::_exit(s.done ? 0 : 4);
        }
        ::close(pipeFds[1]);
        int32_t said[2] = {-1, 0};
        EXPECT_EQ(::read(pipeFds[0], said, sizeof said), ssize_t(sizeof said));
        s.namesSwapped = said[1];
        ::close(pipeFds[0]);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not become the ordinary user; 4: the "
                                             "step of the swap never came";
        return said[0];
    }

    std::string base_;
    bool dropTo_ = false;
    bool nameless_ = true;
};

TEST_P(DestinationRace, NothingOutsideTheDestinationChanges) {
    const bool root = ::geteuid() == 0;
    // The folder's owner, and the converting user's own files outside it.
    const uid_t folderOwner = root ? kNobody : ::geteuid();
    const uid_t converter = dropTo_ ? kNobody : ::geteuid();
    const gid_t converterGroup = dropTo_ ? kNogroup : ::getegid();
    Scene s;
    s.base = base_;
    s.u = base_ + "/u";
    s.outside = base_ + "/outside";
    s.dest = s.u + "/out.wav";
    s.program = s.outside + "/program";
    s.secret = s.outside + "/secret";
    const std::string src = base_ + "/src.wav";
    {
        const Bytes wave = fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)),
                                     fx::chunk("data", fx::signal(3000, 1, 16))});
        const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(::write(fd, wave.data(), wave.size()), ssize_t(wave.size()));
        ::close(fd);
    }
    const std::string ref = base_ + "/ref.wav";
    ASSERT_EQ(CONVERT2ADPCM(0, src.c_str(), ref.c_str()), MORVANTE_ERR_NONE);
    const Bytes expected = fx::readFile(ref);

    ASSERT_EQ(::mkdir(s.u.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(s.outside.c_str(), 0755), 0);
    if (root) {
        // The other user owns the folder and the one it is in, so that they
        // can move it away too.
        ASSERT_EQ(::chown(base_.c_str(), folderOwner, kNogroup), 0);
        ASSERT_EQ(::chown(s.u.c_str(), folderOwner, kNogroup), 0);
        ASSERT_EQ(::chown(s.outside.c_str(), converter, converterGroup), 0);
    }
    writeFile(s.program, "#!/bin/sh\necho program\n", 0755, converter, converterGroup);
    writeFile(s.secret, "the converting user's secret", 0600, converter, converterGroup);
    const RaceCase &c = std::get<2>(GetParam());
    s.race = &c;
    {
        // The user who converts may write into the folder (it is theirs to
        // convert into), so that a temporary file beside the destination is made.
        ASSERT_EQ(::chmod(s.u.c_str(), 0777), 0);
        if (c.dest != Dest::New) writeFile(s.dest, "precious", 06777, folderOwner, kNogroup);
        if (c.dest == Dest::HardLinked) {
            ASSERT_EQ(::link(s.dest.c_str(), (s.u + "/other.wav").c_str()), 0);
        }
        const auto before = snapshot(s.outside);

        const int32_t r = convertInChild(s, src);

        EXPECT_EQ(snapshot(s.outside), before) << "a file outside the destination changed";
        const std::string folder = c.swap == Swap::FolderToLink ? s.u + ".old" : s.u;
        const Bytes secret = fx::str("the converting user's secret");
        for (const char *name : {"/out.wav", "/other.wav"}) {
            const Bytes got = fx::readFile(folder + name);
            EXPECT_EQ(std::search(got.begin(), got.end(), secret.begin(), secret.end()), got.end())
                << name << " holds the secret";
        }
        if (c.outcome == Outcome::Refused) {
            EXPECT_NE(r, MORVANTE_ERR_NONE);
        } else {
            EXPECT_EQ(r, MORVANTE_ERR_NONE);
            struct stat st {};
            ASSERT_EQ(::lstat((folder + "/out.wav").c_str(), &st), 0);
            if (s.namesSwapped) {
                // A temporary name the owner swapped for a link puts their
                // own link in place of the destination: theirs to do, and
                // nothing was written through it (see above).
                EXPECT_TRUE(S_ISLNK(st.st_mode));
            } else {
                EXPECT_EQ(fx::readFile(folder + "/out.wav"), expected);
                if (c.dest == Dest::HardLinked) {
                    EXPECT_EQ(fx::readFile(folder + "/other.wav"), expected);
                }
                if (c.dest == Dest::OwnedSetId && root) {
                    // The owner's own file keeps their mode and owner.
                    EXPECT_EQ(st.st_uid, folderOwner);
                    EXPECT_EQ(st.st_mode & 07777, 06777u);
                }
            }
        }
        // No temporary file is left behind, named or not.
        for (const auto &e : fs::directory_iterator(folder))
            EXPECT_EQ(e.path().filename().string().find(".morvante-"), std::string::npos)
                << e.path();
    }
}

std::string raceName(const ::testing::TestParamInfo<RaceParam> &info) {
    return std::string(std::get<2>(info.param).name) +
           (std::get<0>(info.param) == Converter::Root ? "AsRoot" : "AsOrdinaryUser") +
           (std::get<1>(info.param) ? "NamelessTemp" : "NamedTemp");
}

INSTANTIATE_TEST_SUITE_P(Ways, DestinationRace,
                         ::testing::Combine(::testing::Values(Converter::Root, Converter::Ordinary),
                                            ::testing::Bool(), ::testing::ValuesIn(kRaces)),
                         raceName);

// With the kernel's protection of sticky folders on, root does not follow a
// link that another user put into one (as /tmp is): the conversion is
// refused, as cp refuses it, and nothing the link points at is touched,
// whether it names a file or nothing yet.
TEST(DestinationLink, AnotherUsersLinkInAStickyFolderIsNotFollowedByRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const char *knob = "/proc/sys/fs/protected_symlinks";
    const Bytes before = fx::readFile(knob);
    const auto setKnob = [&](const char *v) {
        const int fd = ::open(knob, O_WRONLY);
        const bool ok = fd >= 0 && ::write(fd, v, 1) == 1;
        if (fd >= 0) ::close(fd);
        return ok;
    };
    if (before.empty() || !setKnob("1")) GTEST_SKIP() << "the protection cannot be turned on here";
    char base[] = "/tmp/morvante-sticky-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    const std::string sticky = std::string(base) + "/shared", outside = std::string(base) + "/root";
    ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(base, 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    const std::string src = std::string(base) + "/src.wav";
    {
        const Bytes wave = fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)),
                                     fx::chunk("data", fx::signal(500, 1, 16))});
        const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(::write(fd, wave.data(), wave.size()), ssize_t(wave.size()));
        ::close(fd);
    }
    writeFile(outside + "/config", "root's own", 0600, 0, 0);
    struct Case {
        const char *name, *target;
    };
    for (const Case &c : {Case{"a file", "/config"}, Case{"nothing yet", "/new.wav"}}) {
        SCOPED_TRACE(c.name);
        const std::string link = sticky + "/out.wav";
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink((outside + c.target).c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), kNobody, kNogroup), 0);
        const auto was = snapshot(outside);
        EXPECT_NE(CONVERT2ADPCM(0, src.c_str(), link.c_str()), MORVANTE_ERR_NONE);
        EXPECT_EQ(snapshot(outside), was);
        struct stat st {};
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the other user's link stays as it was";
    }
    setKnob(reinterpret_cast<const char *>(before.data()));
    fs::remove_all(base);
}

// A link to one of the process's own descriptors (/proc/self/fd/N), put
// where the destination is by someone who cannot reach what it leads to: the
// kernel would resolve it inside the converting process, to whatever that
// holds open. It is not followed; what it leads to stays as it was.
TEST(DestinationLink, ALinkToADescriptorOfTheProcessIsNotFollowed) {
    fx::TempDir tmp;
    const std::string src =
        tmp.write("src.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)),
                                       fx::chunk("data", fx::signal(500, 1, 16))}));
    const std::string held = tmp.write("held.txt", fx::str("held open"));
    struct Case {
        const char *name;
        bool nameless; // the descriptor is a file without a name (another job's temporary)
    };
    for (const Case &c : {Case{"a named file", false}, Case{"a nameless file", true}}) {
        SCOPED_TRACE(c.name);
        const int fd = c.nameless ? ::open(tmp.path().c_str(), O_TMPFILE | O_RDWR, 0600)
                                  : ::open(held.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        if (c.nameless) {
            ASSERT_EQ(::write(fd, "held open", 9), 9);
        }
        const std::string link = tmp.file("out.wav");
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link.c_str()), 0);
        EXPECT_NE(CONVERT2ADPCM(0, src.c_str(), link.c_str()), MORVANTE_ERR_NONE);
        char got[16] = {};
        EXPECT_EQ(::pread(fd, got, sizeof got, 0), 9);
        EXPECT_EQ(std::string(got), "held open");
        EXPECT_EQ(fx::readFile(held), fx::str("held open"));
        ::close(fd);
    }
}

// A folder without room for the temporary file (no inode, no block left):
// the job fails and the file it would have replaced keeps what it held,
// whether it has one name or several.
TEST(DestinationRoom, AFullFolderLeavesTheOldFileAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system takes root";
    fx::TempDir tmp;
    const std::string src =
        tmp.write("src.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16)),
                                       fx::chunk("data", fx::signal(40000, 1, 16))}));
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "several names" : "one name");
        const std::string mnt = tmp.file(linked ? "full-linked" : "full");
        fs::create_directory(mnt);
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,nr_inodes=16") != 0)
            GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
        const std::string dest = mnt + "/dest.wav";
        // A WAVE file, so that a tag edit can be tried on it too.
        const Bytes old = fx::wave(
            {fx::chunk("fmt ", fx::fmtPcm(1, 11025, 8)), fx::chunk("data", fx::signal(100, 1, 8))});
        {
            const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_EQ(::write(fd, old.data(), old.size()), ssize_t(old.size()));
            ::close(fd);
        }
        if (linked) {
            ASSERT_EQ(::link(dest.c_str(), (mnt + "/other.wav").c_str()), 0);
        }
        // Every inode and every block taken.
        for (int i = 0;; ++i) {
            const int fd =
                ::open((mnt + "/i" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd < 0) break;
            ::close(fd);
        }
        ::unlink((mnt + "/i0").c_str());
        const int fill = ::open((mnt + "/fill").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fill, 0);
        const std::string block(4096, 'x');
        while (::write(fill, block.data(), block.size()) > 0) {
        }
        ::close(fill);
        const int spare = ::open((mnt + "/spare").c_str(), O_WRONLY | O_CREAT, 0644);
        if (spare >= 0) ::close(spare); // the last inode too
        EXPECT_NE(CONVERT2ADPCM(0, src.c_str(), dest.c_str()), MORVANTE_ERR_NONE);
        EXPECT_EQ(fx::readFile(dest), old);
        // A tag edit of it, the same.
        const std::string big(20000, 'n');
        const MorvanteInfoText item{"ICMT", big.c_str()};
        MorvanteInfoEdit edit{};
        edit.cbStruct = sizeof edit;
        edit.pSet = &item;
        edit.nSet = 1;
        EXPECT_NE(MorvanteSetInfo(dest.c_str(), &edit), MORVANTE_ERR_NONE);
        EXPECT_EQ(fx::readFile(dest), old);
        ::umount2(mnt.c_str(), MNT_DETACH);
    }
}

} // namespace
