// File system services beyond chunk I/O: replacing a file safely and telling
// whether two paths name the same file.
#pragma once

#include <cstddef>

// Creates a new, empty file beside pszDest (same directory) whose name no
// other file has, and writes its path into pszTemp (cbTemp bytes). The file
// is created with the permissions a new file gets. False when none can be made.
bool fileCreateTemp(const char *pszDest, char *pszTemp, size_t cbTemp);
// Moves pszFrom over pszTo in one step: a reader sees the old or the new file,
// never a part of one.
bool fileReplace(const char *pszFrom, const char *pszTo);
bool fileRemove(const char *pszPath);
// True when both paths exist and name the same file (same device and inode),
// whatever the spelling of the paths.
bool fileSame(const char *pszA, const char *pszB);
