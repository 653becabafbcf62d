// Message boxes: a question or a notice for the user, answered by a handler.
//
// The library installs a handler that answers with the box's default button;
// a host replaces it with one that asks its user.
#pragma once

#include "platform/types.h"

#include <cstdint>

constexpr uint32_t MB_OK = 0x0000;
constexpr uint32_t MB_OKCANCEL = 0x0001;
constexpr uint32_t MB_ABORTRETRYIGNORE = 0x0002;
constexpr uint32_t MB_YESNOCANCEL = 0x0003;
constexpr uint32_t MB_YESNO = 0x0004;
constexpr uint32_t MB_RETRYCANCEL = 0x0005;
constexpr uint32_t MB_TYPEMASK = 0x000F;
constexpr uint32_t MB_ICONHAND = 0x0010;
constexpr uint32_t MB_ICONQUESTION = 0x0020;
constexpr uint32_t MB_ICONEXCLAMATION = 0x0030;
constexpr uint32_t MB_ICONASTERISK = 0x0040;
constexpr uint32_t MB_DEFBUTTON1 = 0x0000;
constexpr uint32_t MB_DEFBUTTON2 = 0x0100;
constexpr uint32_t MB_DEFBUTTON3 = 0x0200;
constexpr uint32_t MB_DEFMASK = 0x0F00;
constexpr uint32_t MB_TASKMODAL = 0x2000;

constexpr int32_t IDOK = 1;
constexpr int32_t IDCANCEL = 2;
constexpr int32_t IDABORT = 3;
constexpr int32_t IDRETRY = 4;
constexpr int32_t IDIGNORE = 5;
constexpr int32_t IDYES = 6;
constexpr int32_t IDNO = 7;

using MessageBoxProc = int32_t (*)(void *pUser, HWND hwnd, const char *pszText,
                                   const char *pszCaption, uint32_t uStyle);

// Shows the box through the current handler and returns the button chosen.
int32_t MessageBox(HWND hwnd, const char *pszText, const char *pszCaption, uint32_t uStyle);

// Replaces the handler; null restores the fallback handler.
void msgboxSetHandler(MessageBoxProc pfn, void *pUser);
// The handler used when none is set (the library sets its own at load).
void msgboxSetFallback(MessageBoxProc pfn, void *pUser);

// The button that a box of this style answers by default.
int32_t msgboxDefaultButton(uint32_t uStyle);
