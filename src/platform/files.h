// File system services beyond chunk I/O: writing a destination without
// losing what it held, and telling whether two paths name the same file.
//
// A destination may sit in a folder that someone else owns and changes while
// we write (root converting into a user's folder). So every name is used
// once: the destination's folder is opened and everything after that is done
// relative to that descriptor; the temporary file is made once and from then
// on reached only through its own descriptor, and it has no name at all
// until it is complete where the file system allows it. Whatever the
// folder's owner swaps in meanwhile, nothing outside the destination is
// opened, written, chmod-ed or chown-ed.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// How a finished temporary file reaches its destination.
enum class FileDestKind : uint8_t {
    New,     // nothing there yet: the temporary file is moved into place
    Replace, // a plain file with one name: moved over it, flushed first
    Copy,    // anything else (device, FIFO, a file with several names, a
             // folder that takes no new file): its bytes are copied into the
             // destination as it stands, which keeps its inode, names, owner
             // and mode
    Direct,  // a regular file without any name that the caller named by its own
             // descriptor (/proc/self/fd/N): no one else can reach it, so it
             // is written as it stands, emptied first; a failure leaves part
             // of the output in it
};

// One destination being written: its folder (open), its name in that folder,
// the file that was checked there, and the temporary file that holds the new
// content until it is done.
struct FileDest {
    char szPath[PATH_MAX] = {};     // the destination, links followed (for messages)
    char szName[NAME_MAX + 1] = {}; // its last component, in the folder dirFd
    int dirFd = -1; // the destination's folder; -1: none (a target reached only by descriptor)
    int pathFd =
        -1; // the existing destination as checked (O_PATH), kept only where no folder reaches it
    int tempFd = -1; // the temporary file, open for reading and writing; -1: none
    // The temporary file's name in dirFd while it has one (the fallback for
    // file systems without nameless files, and between the link and the
    // rename); empty otherwise.
    char szTempName[NAME_MAX + 1] = {};
    FileDestKind kind = FileDestKind::New;
    uint32_t dwMode = 0;   // permission bits the new file takes; 0: as made
    uid_t uid = uid_t(-1); // owner and group the new file takes (Replace)
    gid_t gid = gid_t(-1);
    dev_t checkedDev = 0; // the existing destination that was checked
    ino_t checkedIno = 0;
    // Set by the caller after the prepare: a New destination is moved into
    // place only while nothing is there, atomically; one that appeared in
    // the meantime fails the commit with EEXIST and stays as it is.
    bool fNoReplace = false;
};

// Checks the destination and creates its temporary file, empty, for the
// caller to write through tempFd. Refuses, before anything is written, a
// destination folder that does not exist, a destination that is a folder,
// and an existing destination that the caller may not write. On failure
// records why (see platform/reason.h) and holds nothing.
// fDirectAllowed false: a file without a name is copied into as any other
// Copy destination, for a caller that reads the destination while it
// writes (an edit in place).
bool fileDestPrepare(const char *pszDest, FileDest *pDest, bool fDirectAllowed = true);
// Moves the finished temporary file into the destination as its kind says.
// Returns 0, or the errno value of the failure, which is recorded as the
// reason too; everything the destination held open is released either way.
// EINTR: a signal came while the destination (a FIFO) waited for a reader,
// and nothing was written to it. ESTALE: the destination was swapped for
// another file after it was checked, and nothing was written to it.
int fileDestCommit(FileDest *pDest);
// Removes the temporary file, if any; the destination stays as it was.
void fileDestAbandon(FileDest *pDest);

// True when both paths exist and name the same file (same device and inode),
// whatever the spelling of the paths.
bool fileSame(const char *pszA, const char *pszB);

// The moments between the steps of a destination's writing.
enum class FileDestStep : uint8_t {
    Prepared,   // the folder is open, the temporary file made
    Committing, // the content is written; nothing has moved yet
    Linked,     // the temporary file has a name beside the destination, not yet moved
    Copying,    // the destination is about to be opened for the copy
};

#ifdef MORVANTE_DESTINATION_STEPS
// For the tests only (never in the shipped library): a function called at
// each of those moments, so that a test can swap the temporary file, the
// destination or its folder there, and a switch that makes the destination
// code take the path of a file system without nameless files.
using FileDestStepHook = void (*)(FileDestStep step, const FileDest *pDest, void *user);
void fileDestSetStepHook(FileDestStepHook hook, void *user);
void fileDestSetNamelessTemp(bool fAllowed);
#endif
