/*
 * Answers a message box through a chain of two hooks. The handler set last is asked first, then
 * the fallback, and with neither set the style's own default button is the answer.
 */
#include "platform/msgbox.h"

#include "platform/hook.h"

namespace {
Hook<MessageBoxProc> gHandler;
Hook<MessageBoxProc> gFallback;
} // namespace

int32_t msgboxDefaultButton(uint32_t uStyle) {
    static const int32_t buttons[][3] = {
        {IDOK, IDOK, IDOK},      {IDOK, IDCANCEL, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE},
        {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO, IDNO},        {IDRETRY, IDCANCEL, IDCANCEL},
    };
    uint32_t type = uStyle & MB_TYPEMASK;
    // A type or default position outside the table falls back to 0, which keeps both indexes in
    // range. Two-button rows repeat their last button: MB_YESNO with MB_DEFBUTTON3 picks row 4,
    // column 2, IDNO.
    if (type > MB_RETRYCANCEL) type = MB_OK;
    uint32_t def = (uStyle & MB_DEFMASK) >> 8;
    if (def > 2) def = 0;
    return buttons[type][def];
}

int32_t MessageBox(HWND hwnd, const char *pszText, const char *pszCaption, uint32_t uStyle) {
    auto [handler, handlerUser] = gHandler.get();
    if (handler)
        return handler(handlerUser, hwnd, pszText ? pszText : "", pszCaption ? pszCaption : "",
                       uStyle);
    auto [fallback, fallbackUser] = gFallback.get();
    if (fallback)
        return fallback(fallbackUser, hwnd, pszText ? pszText : "", pszCaption ? pszCaption : "",
                        uStyle);
    return msgboxDefaultButton(uStyle);
}

void msgboxSetHandler(MessageBoxProc pfn, void *pUser) {
    gHandler.set(pfn, pUser);
}

void msgboxSetFallback(MessageBoxProc pfn, void *pUser) {
    gFallback.set(pfn, pUser);
}
