// The debug output service: texts go to a sink that the host sets. With no
// sink nothing is shown, as without a debugger attached.
#pragma once

using DebugSinkProc = void (*)(void *pUser, const char *pszText);

void OutputDebugStr(const char *pszText);
void debugSetSink(DebugSinkProc pfn, void *pUser);

// The debug trace: "MORVANTE: " and the formatted line, every line feed
// preceded by a carriage return, sent to the debug output.
void dprintf(const char *szFormat, ...) __attribute__((format(printf, 1, 2)));
