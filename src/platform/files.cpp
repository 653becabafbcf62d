#include "platform/files.h"

#include "platform/reason.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A symbolic link may name another; past this many the kernel's own answer
// (ELOOP) is given.
constexpr int kMaxLinkHops = 40;
constexpr char kTempWord[] = ".morvante-";
constexpr int kTempTagLen = 6;

bool failWith(int iErr) {
    reasonSetErrno(iErr);
    return false;
}

// Length of the folder part of a path, its last '/' included (0: none).
size_t folderLength(const char *pszPath) {
    const char *slash = std::strrchr(pszPath, '/');
    return slash ? size_t(slash - pszPath + 1) : 0;
}

// The folder a path is in, as a path of its own.
void folderOf(const char *pszPath, char *pszDir) {
    const size_t n = folderLength(pszPath);
    if (n == 0) {
        std::strcpy(pszDir, ".");
    } else {
        std::memcpy(pszDir, pszPath, n);
        pszDir[n] = '\0';
    }
}

// Follows the symbolic links that pszPath names, one after the other, to
// the file they end at, which need not exist (a dangling link is a new file
// at the place it names). Returns 0 or an errno value; *pExists tells
// whether the file is there, *pst is what it is.
int followLinks(const char *pszPath, char *pszOut, struct stat *pst, bool *pExists) {
    const size_t len = std::strlen(pszPath);
    if (len >= PATH_MAX) return ENAMETOOLONG;
    std::memcpy(pszOut, pszPath, len + 1);
    for (int hop = 0;; ++hop) {
        if (::lstat(pszOut, pst) != 0) {
            if (errno != ENOENT) return errno;
            *pExists = false;
            return 0;
        }
        if (!S_ISLNK(pst->st_mode)) {
            *pExists = true;
            return 0;
        }
        if (hop == kMaxLinkHops) return ELOOP;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(pszOut, target, sizeof target - 1);
        if (n < 0) return errno;
        target[n] = '\0';
        // A relative target is relative to the folder the link is in.
        const size_t keep = target[0] == '/' ? 0 : folderLength(pszOut);
        if (keep + size_t(n) >= PATH_MAX) return ENAMETOOLONG;
        std::memcpy(pszOut + keep, target, size_t(n) + 1);
    }
}

// Creates a new, empty file in the folder pszDir (a path of its own) whose
// name tells a person what it is: ".NAME.morvante-XXXXXX", NAME the
// destination's name cut to fit the system's limit on a name. Returns the
// open descriptor and the path in pszTemp, or -1 with errno set.
int createTemp(const char *pszDir, const char *pszName, mode_t mode, char *pszTemp) {
    static std::atomic<unsigned> counter{0};
    constexpr size_t kFixed = 1 + sizeof kTempWord - 1 + kTempTagLen;
    size_t cut = std::strlen(pszName);
    if (cut > NAME_MAX - kFixed) {
        cut = NAME_MAX - kFixed;
        // Do not end on half of a multi-byte character.
        while (cut > 0 && (static_cast<unsigned char>(pszName[cut]) & 0xC0) == 0x80)
            --cut;
    }
    const bool slash = pszDir[std::strlen(pszDir) - 1] == '/';
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned tag = unsigned(::getpid()) * 2654435761u ^ unsigned(std::time(nullptr)) ^
                       (++counter * 40503u) ^ unsigned(uintptr_t(&cut));
        char code[kTempTagLen + 1];
        for (int i = 0; i < kTempTagLen; ++i, tag /= 36)
            code[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[tag % 36];
        code[kTempTagLen] = '\0';
        const int n = std::snprintf(pszTemp, PATH_MAX, "%s%s.%.*s%s%s", pszDir, slash ? "" : "/",
                                    int(cut), pszName, kTempWord, code);
        if (n < 0 || n >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = ::open(pszTemp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    pszTemp[0] = '\0';
    return -1;
}

// The system's folder for temporary files: $TMPDIR when it names one, else /tmp.
int createSystemTemp(const char *pszName, char *pszTemp) {
    const char *env = std::getenv("TMPDIR");
    if (env && env[0] == '/') {
        const int fd = createTemp(env, pszName, 0600, pszTemp);
        if (fd >= 0) return fd;
    }
    return createTemp("/tmp", pszName, 0600, pszTemp);
}

// Writes all n bytes; 0 or an errno value.
int writeAll(int fd, const char *p, size_t n) {
    while (n) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return ENOSPC;
        p += w;
        n -= size_t(w);
    }
    return 0;
}

// Gives the finished temporary file the destination's mode and puts it on
// the disk, so that a power loss after the rename finds the new file whole.
int syncForReplace(const char *pszTemp, uint32_t dwMode) {
    const int fd = ::open(pszTemp, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    if (::fchmod(fd, mode_t(dwMode)) != 0 || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    return err;
}

// Copies the temporary file's bytes into the destination as it stands.
int copyInto(const char *pszTemp, const char *pszPath) {
    struct stat st {};
    if (::stat(pszPath, &st) != 0) return errno;
    const bool regular = S_ISREG(st.st_mode);
    const int in = ::open(pszTemp, O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    // A device or FIFO is written as it is; a file is emptied first. An open
    // that waits (a FIFO without a reader) gives up when a signal comes.
    const int out = ::open(pszPath, O_WRONLY | O_CLOEXEC | O_NOCTTY | (regular ? O_TRUNC : 0));
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    constexpr size_t kBuf = 64 * 1024;
    char *buf = static_cast<char *>(std::malloc(kBuf));
    int err = buf ? 0 : ENOMEM;
    while (!err) {
        const ssize_t r = ::read(in, buf, kBuf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) err = errno;
        if (r <= 0) break;
        err = writeAll(out, buf, size_t(r));
    }
    std::free(buf);
    if (!err && regular && ::fsync(out) != 0) err = errno;
    if (::close(out) != 0 && !err && regular) err = errno;
    ::close(in);
    return err;
}

} // namespace

bool fileDestPrepare(const char *pszDest, FileDest *pDest) {
    pDest->szPath[0] = pDest->szTemp[0] = '\0';
    pDest->kind = FileDestKind::New;
    pDest->dwMode = 0;
    pDest->fNoReplace = false;
    if (!pszDest || !pszDest[0]) return failWith(ENOENT);
    struct stat st {};
    bool exists = false;
    if (const int err = followLinks(pszDest, pDest->szPath, &st, &exists)) return failWith(err);

    char dir[PATH_MAX];
    folderOf(pDest->szPath, dir);
    struct stat sd {};
    if (::stat(dir, &sd) != 0) return failWith(errno);
    if (!S_ISDIR(sd.st_mode)) return failWith(ENOTDIR);
    if (exists) {
        if (S_ISDIR(st.st_mode)) return failWith(EISDIR);
        if (::faccessat(AT_FDCWD, pDest->szPath, W_OK, AT_EACCESS) != 0) return failWith(errno);
    }
    const char *name = pDest->szPath + folderLength(pDest->szPath);

    int fd;
    if (!exists) {
        fd = createTemp(dir, name, 0666, pDest->szTemp);
        if (fd < 0) return failWith(errno);
        ::close(fd);
        return true;
    }
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
        fd = createTemp(dir, name, 0600, pDest->szTemp);
        if (fd >= 0) {
            pDest->kind = FileDestKind::Replace;
            pDest->dwMode = uint32_t(st.st_mode & 07777);
            // The owner where the caller may give it (and at least the
            // group), then the old bits, kept writable by us until the end.
            if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)!::fchown(fd, uid_t(-1), st.st_gid);
            (void)::fchmod(fd, (st.st_mode & 0777) | 0600);
            ::close(fd);
            return true;
        }
        // A folder that takes no new file: the file can still be written.
    }
    pDest->kind = FileDestKind::Copy;
    // A device or FIFO lives in a folder such as /dev that is no place for
    // data; a file with several names keeps its temporary file beside it,
    // on the same disk, when the folder lets us.
    fd = S_ISREG(st.st_mode) ? createTemp(dir, name, 0600, pDest->szTemp) : -1;
    if (fd < 0) fd = createSystemTemp(name, pDest->szTemp);
    if (fd < 0) return failWith(errno);
    ::close(fd);
    return true;
}

namespace {

// Moves from into to only if nothing is at to, in one step. A file system
// that cannot say so in the rename gets a hard link, which fails the same way.
int renameNoReplace(const char *from, const char *to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from, to) != 0) return errno;
    ::unlink(from);
    return 0;
}

} // namespace

int fileDestCommit(FileDest *pDest) {
    if (!pDest->szTemp[0]) return ENOENT;
    int err = 0;
    switch (pDest->kind) {
    case FileDestKind::Replace:
        err = syncForReplace(pDest->szTemp, pDest->dwMode);
        [[fallthrough]];
    case FileDestKind::New:
        // A destination that did not exist has nothing to lose: no flush.
        if (!err && pDest->fNoReplace)
            err = renameNoReplace(pDest->szTemp, pDest->szPath);
        else if (!err && ::rename(pDest->szTemp, pDest->szPath) != 0)
            err = errno;
        if (err) ::unlink(pDest->szTemp);
        break;
    case FileDestKind::Copy:
        err = copyInto(pDest->szTemp, pDest->szPath);
        ::unlink(pDest->szTemp);
        break;
    }
    pDest->szTemp[0] = '\0';
    reasonSetErrno(err);
    return err;
}

void fileDestAbandon(FileDest *pDest) {
    if (pDest->szTemp[0]) {
        ::unlink(pDest->szTemp);
        pDest->szTemp[0] = '\0';
    }
}

bool fileRemove(const char *pszPath) {
    return ::unlink(pszPath) == 0;
}

bool fileSame(const char *pszA, const char *pszB) {
    struct stat a {
    }, b{};
    if (!pszA || !pszB || ::stat(pszA, &a) != 0 || ::stat(pszB, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
