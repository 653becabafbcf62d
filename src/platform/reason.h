// Why the last failed system service of this thread failed, in the system's
// words ("Permission denied", "No such file or directory") or in a few of our
// own ("not a regular file"). The exports clear it when they start, so after
// a failed call it holds the cause of that failure, or nothing when the
// failure was not the system's.
#pragma once

// The reason recorded when memory runs out, whichever allocation it was.
constexpr const char kReasonNoMemory[] = "not enough memory";

// Forgets the last reason.
void reasonClear();
// Records a reason (copied, cut to fit).
void reasonSet(const char *pszText);
// Records the system's text for an errno value; 0 records nothing.
void reasonSetErrno(int iErr);
// The last reason recorded on this thread, or the empty text.
const char *reasonText();
