// File system services beyond chunk I/O: writing a destination without
// losing what it held, and telling whether two paths name the same file.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

// How a finished temporary file reaches its destination.
enum class FileDestKind : uint8_t {
    New,     // nothing there yet: the temporary file is renamed into place
    Replace, // a plain file with one name: renamed over it, flushed first
    Copy,    // anything else (device, FIFO, a file with several names, a
             // folder that takes no new file): its bytes are copied into the
             // destination as it stands, which keeps its inode, names, owner
             // and mode
};

// One destination being written: where it is after its links are followed,
// and the temporary file that holds the new content until it is done.
struct FileDest {
    char szPath[PATH_MAX]; // the destination, symbolic links followed
    char szTemp[PATH_MAX]; // the temporary file; empty when there is none
    FileDestKind kind;
    uint32_t dwMode; // permission bits of the destination it replaces
    // Set by the caller after the prepare: a New destination is moved into
    // place only while nothing is there, atomically; one that appeared in
    // the meantime fails the commit with EEXIST and stays as it is.
    bool fNoReplace;
};

// Checks the destination and creates its temporary file, empty, for the
// caller to write. Refuses, before anything is written, a destination folder
// that does not exist, a destination that is a folder, and an existing
// destination that the caller may not write. On failure records why (see
// platform/reason.h) and holds no temporary file.
bool fileDestPrepare(const char *pszDest, FileDest *pDest);
// Moves the finished temporary file into the destination as its kind says
// and removes it. Returns 0, or the errno value of the failure, which is
// recorded as the reason too; the temporary file is gone then as well.
// EINTR: a signal came while the destination (a FIFO) waited for a reader,
// and nothing was written to it.
int fileDestCommit(FileDest *pDest);
// Removes the temporary file, if any; the destination stays as it was.
void fileDestAbandon(FileDest *pDest);

bool fileRemove(const char *pszPath);
// True when both paths exist and name the same file (same device and inode),
// whatever the spelling of the paths.
bool fileSame(const char *pszA, const char *pszB);
