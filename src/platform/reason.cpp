/*
 * Keeps the last failure text in a fixed buffer for each thread, so recording one allocates
 * nothing.
 */
#include "platform/reason.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
thread_local char tReason[256];
}

void reasonClear() {
    tReason[0] = '\0';
}

void reasonSet(const char *pszText) {
    if (!pszText) pszText = "";
    // A text of 300 characters is cut to 255, which leaves room for the terminating zero.
    const size_t n = std::min(std::strlen(pszText), sizeof tReason - 1);
    std::memcpy(tReason, pszText, n);
    tReason[n] = '\0';
}

void reasonSetErrno(int iErr) {
    if (iErr == 0) return;
    if (iErr == ENOMEM) return reasonSet(kReasonNoMemory);
    char buf[sizeof tReason];
    // The GNU form may return a static text instead of filling buf.
    reasonSet(strerror_r(iErr, buf, sizeof buf));
}

const char *reasonText() {
    return tReason;
}
