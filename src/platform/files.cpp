#include "platform/files.h"

#include "platform/reason.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A symbolic link may name another; past this many the kernel's own answer
// (ELOOP) is given.
constexpr int kMaxLinkHops = 40;
constexpr char kTempWord[] = ".morvante-";
constexpr int kTempTagLen = 6;
constexpr char kTextSwapped[] =
    "the destination was replaced by another file after it was checked; nothing was written to it";

#ifdef MORVANTE_DESTINATION_STEPS
std::atomic<FileDestStepHook> gStepHook{nullptr};
std::atomic<void *> gStepUser{nullptr};
std::atomic<bool> gNamelessAllowed{true};

void step(FileDestStep s, const FileDest *pDest) {
    if (const FileDestStepHook hook = gStepHook.load()) hook(s, pDest, gStepUser.load());
}
bool namelessAllowed() {
    return gNamelessAllowed.load();
}
#else
inline void step(FileDestStep, const FileDest *) {}
constexpr bool namelessAllowed() {
    return true;
}
#endif

bool failWith(int iErr) {
    reasonSetErrno(iErr);
    return false;
}

void closeFd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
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

// Opens path as the kernel's own walk does, with its protections (a link of
// another user's in a sticky folder is not followed by root), but refusing
// the links of /proc/PID/fd: followed from a name another user put there,
// they would lead to whatever this process holds open. -1 with errno set.
int openResolved(const char *pszPath, int flags, mode_t mode) {
    open_how how{};
    how.flags = uint64_t(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, pszPath, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return int(fd);
    // A kernel before openat2: the plain walk, protections and all.
    return ::open(pszPath, flags, mode);
}

// Whether the kernel would follow the link held by linkFd in the folder
// dirFd: a link in a sticky folder that anyone may write is followed only
// when it is the caller's or the folder owner's.
bool mayFollow(int dirFd, int linkFd) {
    struct stat d {
    }, l{};
    if (::fstat(dirFd, &d) != 0 || ::fstat(linkFd, &l) != 0) return false;
    const bool shared = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    return !shared || l.st_uid == ::geteuid() || l.st_uid == d.st_uid;
}

// Follows the symbolic links that pszPath names to the place where the chain
// ends, for a chain that the kernel found to lead nowhere (a dangling link is
// a new file at the place it names). Each link is opened once and read
// through that descriptor, so that the link checked is the link read; links
// in /proc and links the kernel would not follow are refused, and a chain
// that ends at a file after all (it changed meanwhile) is ESTALE.
int followLinks(const char *pszPath, char *pszOut) {
    const size_t len = std::strlen(pszPath);
    if (len >= PATH_MAX) return ENAMETOOLONG;
    std::memcpy(pszOut, pszPath, len + 1);
    for (int hop = 0;; ++hop) {
        char dir[PATH_MAX];
        const size_t keep = folderLength(pszOut);
        if (keep == 0) {
            std::strcpy(dir, ".");
        } else {
            std::memcpy(dir, pszOut, keep);
            dir[keep] = '\0';
        }
        const int dirFd = openResolved(dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (dirFd < 0) return errno == ENOENT ? 0 : errno;
        struct statfs fs {};
        if (::fstatfs(dirFd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
            ::close(dirFd);
            return ELOOP;
        }
        const int linkFd = ::openat(dirFd, pszOut + keep, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (linkFd < 0) {
            const int err = errno;
            ::close(dirFd);
            return err == ENOENT ? 0 : err;
        }
        struct stat st {};
        int err = ::fstat(linkFd, &st) != 0 ? errno : 0;
        if (!err && !S_ISLNK(st.st_mode)) err = ESTALE;
        if (!err && hop == kMaxLinkHops) err = ELOOP;
        if (!err && !mayFollow(dirFd, linkFd)) err = EACCES;
        char target[PATH_MAX];
        size_t n = 0;
        if (!err) {
            const ssize_t got = ::readlinkat(linkFd, "", target, sizeof target - 1);
            if (got < 0)
                err = errno;
            else
                n = size_t(got);
        }
        ::close(linkFd);
        ::close(dirFd);
        if (err) return err;
        target[n] = '\0';
        // A relative target is relative to the folder the link is in.
        const size_t base = target[0] == '/' ? 0 : keep;
        if (base + n >= PATH_MAX) return ENAMETOOLONG;
        std::memcpy(pszOut + base, target, n + 1);
    }
}

// Whether the caller named a descriptor of its own: "/proc/self/fd/N",
// "/dev/fd/N", "/dev/stdout", "/dev/stderr". Such a destination is written
// through that descriptor, never replaced by a name.
bool ownDescriptorPath(const char *pszPath) {
    if (!std::strcmp(pszPath, "/dev/stdout") || !std::strcmp(pszPath, "/dev/stderr")) return true;
    for (const char *prefix : {"/proc/self/fd/", "/dev/fd/"}) {
        const size_t n = std::strlen(prefix);
        if (std::strncmp(pszPath, prefix, n) != 0 || !pszPath[n]) continue;
        const char *p = pszPath + n;
        while (*p >= '0' && *p <= '9')
            ++p;
        if (!*p) return true;
    }
    return false;
}

// The name of a descriptor's file as the kernel knows it, for an open
// descriptor's own folder. False when it has none that a path can reach (a
// file without names, a pipe, a socket) or /proc is not there.
bool kernelPathOf(int fd, char *pszOut) {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(proc, pszOut, PATH_MAX - 1);
    if (n <= 0 || pszOut[0] != '/') return false;
    pszOut[n] = '\0';
    return true;
}

// A tag that another user cannot guess, for a temporary name.
void randomTag(char *code) {
    static std::atomic<unsigned> counter{0};
    unsigned char bytes[kTempTagLen];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
        unsigned tag = unsigned(::getpid()) * 2654435761u ^ unsigned(std::time(nullptr)) ^
                       (++counter * 40503u) ^ unsigned(uintptr_t(&bytes));
        for (int i = 0; i < kTempTagLen; ++i, tag /= 36)
            bytes[i] = static_cast<unsigned char>(tag);
    }
    for (int i = 0; i < kTempTagLen; ++i)
        code[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[bytes[i] % 36];
    code[kTempTagLen] = '\0';
}

// A fresh name that tells a person what the file is: ".NAME.morvante-XXXXXX",
// NAME the destination's name cut to fit the system's limit on a name.
void tempName(const char *pszName, char *pszOut) {
    constexpr size_t kFixed = 1 + sizeof kTempWord - 1 + kTempTagLen;
    size_t cut = std::strlen(pszName);
    if (cut > NAME_MAX - kFixed) {
        cut = NAME_MAX - kFixed;
        // Do not end on half of a multi-byte character.
        while (cut > 0 && (static_cast<unsigned char>(pszName[cut]) & 0xC0) == 0x80)
            --cut;
    }
    char code[kTempTagLen + 1];
    randomTag(code);
    std::snprintf(pszOut, NAME_MAX + 1, ".%.*s%s%s", int(cut), pszName, kTempWord, code);
}

// Creates the temporary file in the folder dirFd, open for reading and
// writing. Nameless where the file system allows it (*pszTempName empty);
// else a new file that no link can stand in for, named in pszTempName.
// Returns the descriptor, or -1 with errno set.
int createTemp(int dirFd, const char *pszName, mode_t mode, char *pszTempName) {
    pszTempName[0] = '\0';
    if (namelessAllowed()) {
        const int fd = ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        // A file system that cannot (EOPNOTSUPP; EISDIR or EINVAL from older
        // kernels) is given a named file; any other failure is the answer.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempName(pszName, pszTempName);
        const int fd =
            ::openat(dirFd, pszTempName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    pszTempName[0] = '\0';
    return -1;
}

// A temporary file that needs no name at all, in the folder dirFd: one made
// with a name loses it at once.
int createNamelessTemp(int dirFd, const char *pszName) {
    char name[NAME_MAX + 1];
    const int fd = createTemp(dirFd, pszName, 0600, name);
    if (fd >= 0 && name[0]) ::unlinkat(dirFd, name, 0);
    return fd;
}

// The system's folder for temporary files: $TMPDIR when it names one, else /tmp.
int createSystemTemp(const char *pszName) {
    const char *env = std::getenv("TMPDIR");
    for (const char *dir : {env && env[0] == '/' ? env : nullptr, "/tmp"}) {
        if (!dir) continue;
        const int dirFd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) continue;
        const int fd = createNamelessTemp(dirFd, pszName);
        const int err = errno;
        ::close(dirFd);
        if (fd >= 0) return fd;
        errno = err;
    }
    return -1;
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

// The permission bits a new file gets from this process: 0666 less the
// umask, read where it can be read without changing it (other threads may
// be creating files).
mode_t newFileMode() {
    unsigned mask = 022;
    if (FILE *f = std::fopen("/proc/self/status", "re")) {
        char line[128];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
        std::fclose(f);
    }
    return mode_t(0666 & ~mask);
}

// Copies the temporary file's bytes, from its start, into out.
int copyFromTemp(int tempFd, int out) {
    constexpr size_t kBuf = 64 * 1024;
    char *buf = static_cast<char *>(std::malloc(kBuf));
    int err = buf ? 0 : ENOMEM;
    for (off_t at = 0; !err;) {
        const ssize_t r = ::pread(tempFd, buf, kBuf, at);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) err = errno;
        if (r <= 0) break;
        at += r;
        err = writeAll(out, buf, size_t(r));
    }
    std::free(buf);
    return err;
}

// Copies the temporary file's bytes into the destination as it stands: the
// very file that was checked, or nothing.
int copyInto(FileDest *pDest) {
    step(FileDestStep::Copying, pDest);
    // The name is opened once, without following a link that was put there;
    // a destination known only by its descriptor is opened again through it.
    // An open that waits (a FIFO without a reader) gives up when a signal
    // comes.
    int out;
    if (pDest->dirFd >= 0) {
        out = ::openat(pDest->dirFd, pDest->szName, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    } else {
        char proc[32];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", pDest->pathFd);
        out = ::open(proc, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    }
    if (out < 0) {
        if (errno != ELOOP) return errno;
        reasonSet(kTextSwapped);
        return ESTALE;
    }
    struct stat st {};
    if (::fstat(out, &st) != 0 || st.st_dev != pDest->checkedDev ||
        st.st_ino != pDest->checkedIno) {
        ::close(out);
        reasonSet(kTextSwapped);
        return ESTALE;
    }
    // A device or FIFO is written as it is. A file gets the room for the
    // new bytes first, while it still holds the old ones (a full disk then
    // fails the job with the file as it was), is written over from its
    // start and cut to the new size.
    const bool regular = S_ISREG(st.st_mode);
    struct stat temp {};
    int err = ::fstat(pDest->tempFd, &temp) != 0 ? errno : 0;
    if (!err && regular && temp.st_size > st.st_size && ::fallocate(out, 0, 0, temp.st_size) != 0 &&
        errno != EOPNOTSUPP)
        err = errno;
    if (!err) err = copyFromTemp(pDest->tempFd, out);
    if (!err && regular && ::ftruncate(out, temp.st_size) != 0) err = errno;
    if (!err && regular && ::fsync(out) != 0) err = errno;
    if (::close(out) != 0 && !err && regular) err = errno;
    return err;
}

// Moves the named temporary file over the destination's name (only where
// nothing is there when fNoReplace): both names in the destination's folder.
int moveIntoPlace(const FileDest *pDest, const char *pszFrom) {
    if (!pDest->fNoReplace)
        return ::renameat(pDest->dirFd, pszFrom, pDest->dirFd, pDest->szName) == 0 ? 0 : errno;
    if (::renameat2(pDest->dirFd, pszFrom, pDest->dirFd, pDest->szName, RENAME_NOREPLACE) == 0)
        return 0;
    // A file system that cannot say so in the rename gets a hard link, which
    // fails the same way.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::linkat(pDest->dirFd, pszFrom, pDest->dirFd, pDest->szName, 0) != 0) return errno;
    ::unlinkat(pDest->dirFd, pszFrom, 0);
    return 0;
}

// Gives the nameless temporary file the name pszName in the destination's
// folder, through its descriptor; EEXIST when that name is taken.
int linkNameless(const FileDest *pDest, const char *pszName) {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", pDest->tempFd);
    if (::linkat(AT_FDCWD, proc, pDest->dirFd, pszName, AT_SYMLINK_FOLLOW) == 0) return 0;
    const int err = errno;
    // Without /proc, a caller with the right to link any open file may still.
    if (err == ENOENT && ::linkat(pDest->tempFd, "", pDest->dirFd, pszName, AT_EMPTY_PATH) == 0)
        return 0;
    return err;
}

// Puts a New or Replace destination's finished temporary file into place.
int moveTemp(FileDest *pDest) {
    if (pDest->szTempName[0]) {
        step(FileDestStep::Linked, pDest);
        const int err = moveIntoPlace(pDest, pDest->szTempName);
        if (!err) pDest->szTempName[0] = '\0';
        return err;
    }
    // A new file that may replace nothing takes its name in one step.
    if (pDest->kind == FileDestKind::New && pDest->fNoReplace)
        return linkNameless(pDest, pDest->szName);
    char name[NAME_MAX + 1];
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        tempName(pDest->szName, name);
        err = linkNameless(pDest, name);
    }
    if (err) return err;
    std::memcpy(pDest->szTempName, name, sizeof name);
    step(FileDestStep::Linked, pDest);
    err = moveIntoPlace(pDest, name);
    if (!err) pDest->szTempName[0] = '\0';
    return err;
}

void release(FileDest *pDest) {
    if (pDest->szTempName[0] && pDest->dirFd >= 0) ::unlinkat(pDest->dirFd, pDest->szTempName, 0);
    pDest->szTempName[0] = '\0';
    closeFd(pDest->tempFd);
    closeFd(pDest->pathFd);
    closeFd(pDest->dirFd);
}

// Where the destination is: its folder opened, its name, and the existing
// file there (pathFd, *pst) if any.
int locate(const char *pszDest, FileDest *pDest, struct stat *pst, bool *pExists) {
    *pExists = false;
    struct stat lst {};
    const bool isLink = ::lstat(pszDest, &lst) == 0 && S_ISLNK(lst.st_mode);
    if (std::strlen(pszDest) >= PATH_MAX) return ENAMETOOLONG;
    std::strcpy(pDest->szPath, pszDest);
    if (ownDescriptorPath(pszDest)) {
        // One of the caller's own descriptors: written through it as it
        // stands (a pipe, a device, a file the caller holds).
        pDest->pathFd = ::open(pszDest, O_PATH | O_CLOEXEC);
        if (pDest->pathFd < 0) return errno;
        if (::fstat(pDest->pathFd, pst) != 0) return errno;
        if (S_ISDIR(pst->st_mode)) return EISDIR;
        *pExists = true;
        pDest->szName[0] = '\0';
        return 0;
    }
    if (isLink) {
        // The kernel follows the link, with its own protections (a link of
        // another user's in a sticky folder is refused).
        pDest->pathFd = openResolved(pszDest, O_PATH | O_CLOEXEC, 0);
        if (pDest->pathFd < 0) {
            if (errno != ENOENT) return errno;
            // A link to nothing: a new file where the chain ends.
            if (const int err = followLinks(pszDest, pDest->szPath)) return err;
        } else {
            if (::fstat(pDest->pathFd, pst) != 0) return errno;
            *pExists = true;
            char real[PATH_MAX];
            if (!kernelPathOf(pDest->pathFd, real)) {
                // Reached only through its descriptor (a socket, say):
                // written as it stands.
                if (S_ISDIR(pst->st_mode)) return EISDIR;
                pDest->szName[0] = '\0';
                return 0;
            }
            std::strcpy(pDest->szPath, real);
        }
    }
    const char *name = pDest->szPath + folderLength(pDest->szPath);
    if (!name[0]) {
        // "x/": a folder, or nothing that can be written.
        struct stat here {};
        if (::stat(pDest->szPath, &here) != 0) return errno;
        return S_ISDIR(here.st_mode) ? EISDIR : ENOTDIR;
    }
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return EISDIR;
    if (std::strlen(name) > NAME_MAX) return ENAMETOOLONG;
    std::strcpy(pDest->szName, name);
    char dir[PATH_MAX];
    folderOf(pDest->szPath, dir);
    pDest->dirFd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pDest->dirFd < 0) return errno;
    struct stat here {};
    if (::fstatat(pDest->dirFd, pDest->szName, &here, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return errno;
        // What the link led to went away meanwhile.
        return *pExists ? ESTALE : 0;
    }
    if (*pExists) {
        // The file the link led to must still be the one at that name.
        return here.st_dev == pst->st_dev && here.st_ino == pst->st_ino ? 0 : ESTALE;
    }
    // A link put where nothing was a moment ago: taken for a swap.
    if (S_ISLNK(here.st_mode)) return ESTALE;
    pDest->pathFd = ::openat(pDest->dirFd, pDest->szName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pDest->pathFd < 0) return errno;
    if (::fstat(pDest->pathFd, pst) != 0) return errno;
    if (S_ISLNK(pst->st_mode)) return ESTALE;
    *pExists = true;
    return 0;
}

// Whether the caller may write the existing destination: asked of the file
// that was checked, through its descriptor.
int mayWrite(const FileDest *pDest) {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", pDest->pathFd);
    if (::faccessat(AT_FDCWD, proc, W_OK, AT_EACCESS) == 0) return 0;
    if (errno != ENOENT || pDest->dirFd < 0) return errno;
    return ::faccessat(pDest->dirFd, pDest->szName, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0
               ? 0
               : errno;
}

} // namespace

bool fileDestPrepare(const char *pszDest, FileDest *pDest, bool fDirectAllowed) {
    pDest->szPath[0] = pDest->szName[0] = pDest->szTempName[0] = '\0';
    pDest->dirFd = pDest->pathFd = pDest->tempFd = -1;
    pDest->kind = FileDestKind::New;
    pDest->dwMode = 0;
    pDest->uid = uid_t(-1);
    pDest->gid = gid_t(-1);
    pDest->checkedDev = 0;
    pDest->checkedIno = 0;
    pDest->fNoReplace = false;
    if (!pszDest || !pszDest[0]) return failWith(ENOENT);
    struct stat st {};
    bool exists = false;
    int err = locate(pszDest, pDest, &st, &exists);
    if (!err && exists) {
        if (S_ISDIR(st.st_mode))
            err = EISDIR;
        else
            err = mayWrite(pDest);
    }
    if (err) {
        release(pDest);
        if (err == ESTALE) {
            reasonSet(kTextSwapped);
            return false;
        }
        return failWith(err);
    }
    pDest->checkedDev = st.st_dev;
    pDest->checkedIno = st.st_ino;
    // What was checked is recorded; a destination in a known folder is
    // opened again by its name there, so its descriptor need not be held
    // through the job (a batch holds few descriptors per file).
    if (pDest->dirFd >= 0) closeFd(pDest->pathFd);

    if (!exists) {
        pDest->tempFd = createTemp(pDest->dirFd, pDest->szName, 0666, pDest->szTempName);
        if (pDest->tempFd < 0) {
            err = errno;
            release(pDest);
            return failWith(err);
        }
        // A nameless file took the process's umask; a named one was made
        // private and gets it at the end.
        pDest->dwMode = pDest->szTempName[0] ? uint32_t(newFileMode()) : 0;
        step(FileDestStep::Prepared, pDest);
        return true;
    }
    pDest->dwMode = uint32_t(st.st_mode & 07777);
    pDest->uid = st.st_uid;
    pDest->gid = st.st_gid;
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && pDest->dirFd >= 0) {
        pDest->tempFd = createTemp(pDest->dirFd, pDest->szName, 0600, pDest->szTempName);
        if (pDest->tempFd >= 0) {
            pDest->kind = FileDestKind::Replace;
            // The owner where the caller may give it (and at least the
            // group), then the old bits, kept writable by us until the end.
            if (::fchown(pDest->tempFd, st.st_uid, st.st_gid) != 0)
                (void)!::fchown(pDest->tempFd, uid_t(-1), st.st_gid);
            (void)::fchmod(pDest->tempFd, (st.st_mode & 0777) | 0600);
            step(FileDestStep::Prepared, pDest);
            return true;
        }
        // A folder that takes no new file from us: the file can still be
        // written. A folder that is full is no such case: a copy would empty
        // the old file before finding that there is no room.
        if (errno != EACCES && errno != EPERM) {
            err = errno;
            release(pDest);
            return failWith(err);
        }
    }
    if (fDirectAllowed && S_ISREG(st.st_mode) && st.st_nlink == 0 && pDest->dirFd < 0) {
        // Only its holder can reach a file without a name (a spool of its
        // own): a copy through another file would only cost time.
        char proc[32];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", pDest->pathFd);
        pDest->tempFd = ::open(proc, O_RDWR | O_CLOEXEC);
        if (pDest->tempFd < 0 || ::ftruncate(pDest->tempFd, 0) != 0) {
            err = errno;
            release(pDest);
            return failWith(err);
        }
        pDest->kind = FileDestKind::Direct;
        step(FileDestStep::Prepared, pDest);
        return true;
    }
    pDest->kind = FileDestKind::Copy;
    // A device or FIFO lives in a folder such as /dev that is no place for
    // data; a file with several names keeps its temporary file beside it,
    // on the same disk, when the folder lets us.
    if (S_ISREG(st.st_mode) && pDest->dirFd >= 0)
        pDest->tempFd = createNamelessTemp(pDest->dirFd, pDest->szName);
    if (pDest->tempFd < 0)
        pDest->tempFd = createSystemTemp(pDest->szName[0] ? pDest->szName : "out");
    if (pDest->tempFd < 0) {
        err = errno;
        release(pDest);
        return failWith(err);
    }
    step(FileDestStep::Prepared, pDest);
    return true;
}

int fileDestCommit(FileDest *pDest) {
    if (pDest->tempFd < 0) return ENOENT;
    step(FileDestStep::Committing, pDest);
    int err = 0;
    switch (pDest->kind) {
    case FileDestKind::Replace:
        // The old file's bits (set after the owner, which clears set-id
        // bits), and the bytes on the disk before the rename, so that a
        // power loss after it finds the new file whole.
        if (::fchmod(pDest->tempFd, mode_t(pDest->dwMode)) != 0 || ::fsync(pDest->tempFd) != 0)
            err = errno;
        if (!err) err = moveTemp(pDest);
        break;
    case FileDestKind::New:
        // A destination that did not exist has nothing to lose: no flush.
        if (pDest->dwMode && ::fchmod(pDest->tempFd, mode_t(pDest->dwMode)) != 0) err = errno;
        if (!err) err = moveTemp(pDest);
        break;
    case FileDestKind::Copy:
        err = copyInto(pDest);
        break;
    case FileDestKind::Direct:
        break;
    }
    release(pDest);
    if (err != ESTALE) reasonSetErrno(err);
    return err;
}

void fileDestAbandon(FileDest *pDest) {
    release(pDest);
}

bool fileSame(const char *pszA, const char *pszB) {
    struct stat a {
    }, b{};
    if (!pszA || !pszB || ::stat(pszA, &a) != 0 || ::stat(pszB, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

#ifdef MORVANTE_DESTINATION_STEPS
void fileDestSetStepHook(FileDestStepHook hook, void *user) {
    gStepUser.store(user);
    gStepHook.store(hook);
}
void fileDestSetNamelessTemp(bool fAllowed) {
    gNamelessAllowed.store(fAllowed);
}
#endif
