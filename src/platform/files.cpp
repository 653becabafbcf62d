#include "platform/files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool fileCreateTemp(const char *pszDest, char *pszTemp, size_t cbTemp) {
    static std::atomic<unsigned> counter{0};
    if (!pszDest || !pszTemp || cbTemp == 0) return false;
    const char *slash = std::strrchr(pszDest, '/');
    const int dirLen = slash ? int(slash - pszDest + 1) : 0;
    const char *base = slash ? slash + 1 : pszDest;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned tag = unsigned(::getpid()) * 2654435761u ^ unsigned(std::time(nullptr)) ^
                             (++counter * 40503u);
        const int n =
            std::snprintf(pszTemp, cbTemp, "%.*s.%s.%08x.part", dirLen, pszDest, base, tag);
        if (n < 0 || size_t(n) >= cbTemp) return false;
        const int fd = ::open(pszTemp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool fileReplace(const char *pszFrom, const char *pszTo) {
    return ::rename(pszFrom, pszTo) == 0;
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
