/*
 * Records the library's message boxes and debug traces in the running test and checks that it
 * leaves no memory behind. SetUp notes the outstanding count and installs the hooks; TearDown
 * removes them and compares.
 */
#include "support/libtest.h"

#include "interface/state.h"
#include "platform/debugout.h"
#include "platform/msgbox.h"
#include "waveio/waveio.h"

namespace {

int32_t recordBox(void *user, HWND hwnd, const char *text, const char *caption, uint32_t style) {
    auto *t = static_cast<LibraryTest *>(user);
    t->boxes.push_back({hwnd, text, caption, style});
    // Only a yes/no box gets the test's answer.
    return (style & MB_TYPEMASK) == MB_YESNO ? t->answer : IDOK;
}

void recordTrace(void *user, const char *text) {
    static_cast<LibraryTest *>(user)->trace.push_back(text);
}

} // namespace

void LibraryTest::SetUp() {
    memResetCount();
    heldAtStart_ = memOutstanding();
    msgboxSetHandler(recordBox, this);
    debugSetSink(recordTrace, this);
}

void LibraryTest::TearDown() {
    WaveConvFileClose();
    memResetCount();
    msgboxSetHandler(nullptr, nullptr);
    debugSetSink(nullptr, nullptr);
    EXPECT_EQ(memOutstanding(), heldAtStart_) << "blocks leaked by the test";
}

void WaveFileTest::TearDown() {
    // Closed before the base class compares the memory count.
    if (wio) wioFileClose(&wio, 0);
    wio = nullptr;
    LibraryTest::TearDown();
}

int32_t WaveFileTest::open(const fx::Bytes &file) {
    // Lets one test open several files in turn.
    if (wio) wioFileClose(&wio, 0);
    wio = nullptr;
    return wioFileOpen(&wio, tmp.write("t.wav", file).c_str(), 0);
}
