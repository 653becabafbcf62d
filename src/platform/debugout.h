// The debug output service: texts go to a sink that the host sets. With no
// sink nothing is shown, as without a debugger attached.
#pragma once

using DebugSinkProc = void (*)(void *pUser, const char *pszText);

void OutputDebugStr(const char *pszText);
void debugSetSink(DebugSinkProc pfn, void *pUser);
