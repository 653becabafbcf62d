/*
 * Calls the library's exported functions on small WAVE files written to a temporary directory,
 * then checks the return value, the caller's buffer and the last error number. Buffers start with
 * a known pattern, so an overrun or an unwanted write shows as a changed byte. Questions and trace
 * text go through state inherited from the fixture, until a test installs or removes a hook of its
 * own. The last tests feed text to dprintf and check how it is split, ended and cut.
 */
#include "interface/state.h"
#include "morvante.h"
#include "platform/debugout.h"
#include "platform/msgbox.h"
#include "support/libtest.h"

#include <cstring>
#include <string>

using fx::Bytes;

namespace {

class Exports : public LibraryTest {
  protected:
    void SetUp() override { LibraryTest::SetUp(); }
    // Puts the INFO list ahead of the data chunk. The file name is fixed, so a test should rely on
    // one such file at a time.
    std::string
    withInfo(std::initializer_list<std::pair<std::string_view, std::string_view>> items) {
        return tmp.write("info.wav",
                         fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 22050, 16)), fx::infoList(items),
                                   fx::chunk("data", fx::zeros(64))}));
    }
    // GETINFOTEXT returns 0 even when the file does not open, so failure shows only in the buffer.
    // strnlen keeps the read inside buf when nothing was written: the result is then 256 '#'
    // characters.
    static std::string get(const std::string &path, uint16_t field) {
        char buf[256];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(GETINFOTEXT(path.c_str(), buf, field), 0);
        return std::string(buf, strnlen(buf, sizeof buf));
    }
};

TEST_F(Exports, GetInfoTextCopiesFieldsAndClosesTheFile) {
    const size_t descriptors = fx::openDescriptors();
    const std::string path = withInfo({{"INAM", "Title"}, {"ICMT", "Comment text."}});
    EXPECT_EQ(get(path, MORVANTE_INFO_INAM), "Title");
    EXPECT_EQ(get(path, MORVANTE_INFO_ICMT), "Comment text.");
    // A known field that the file lacks gives an empty string, while an unknown number such as 23
    // gives a message text in the buffer.
    EXPECT_EQ(get(path, MORVANTE_INFO_IARL), "");
    EXPECT_EQ(get(path, 23), "Can't FIND INFOField");
    EXPECT_EQ(fx::openDescriptors(), descriptors) << "no file is left open";
    EXPECT_EQ(MorvanteGetLastError(), MORVANTE_ERR_NONE);
}

TEST_F(Exports, GetInfoTextOnAMissingFileKeepsTheBufferAndSetsError1) {
    char buf[16] = "previous";
    EXPECT_EQ(GETINFOTEXT(tmp.file("missing.wav").c_str(), buf, 14), 0);
    EXPECT_STREQ(buf, "previous");
    EXPECT_EQ(MorvanteGetLastError(), MORVANTE_ERR_OPENFAILED);
    EXPECT_STREQ(MorvanteGetErrorText(), "wioFileOpen failed");
    // Checked a second time because fetching the error text must not clear the number.
    EXPECT_EQ(MorvanteGetLastError(), MORVANTE_ERR_OPENFAILED);
    // The number stays until another step sets one: a good file sets none.
    const std::string path = withInfo({{"INAM", "x"}});
    EXPECT_EQ(get(path, 14), "x");
    EXPECT_EQ(MorvanteGetLastError(), MORVANTE_ERR_OPENFAILED);
}

TEST_F(Exports, GetInfoTextOnFilesThatFailToOpen) {
    // Makes the fixture answer No when the unknown item XXXX raises its question, which turns the
    // open into a failure.
    answer = IDNO;
    const std::string refused = withInfo({{"XXXX", "?"}});
    const std::string notWave = tmp.write("text.wav", fx::str("just some text"));
    const std::string longPath(MORVANTE_PATH_MAX + 10, 'a');
    // Four ways to fail: a refused question, content that is not a wave, a path 10 characters over
    // the limit, and a directory.
    for (const std::string &path : {refused, notWave, longPath, std::string(tmp.path())}) {
        char buf[8] = "keep";
        EXPECT_EQ(GETINFOTEXT(path.c_str(), buf, 14), 0);
        EXPECT_STREQ(buf, "keep");
        EXPECT_EQ(MorvanteGetLastError(), MORVANTE_ERR_OPENFAILED) << path.substr(0, 60);
    }
}

TEST_F(Exports, SizedFormNeverWritesPastTheBuffer) {
    const std::string path = withInfo({{"INAM", "0123456789"}});
    struct Case {
        uint32_t size;
        uint16_t field;
        const char *written;
        // The full length of the text, not the length written, so a caller can detect truncation.
        // With size 10, nine characters and the terminator fit, yet the result is 10.
        int32_t result;
    };
    const Case cases[] = {
        {64, 14, "0123456789", 10},
        {11, 14, "0123456789", 10},
        {10, 14, "012345678", 10},
        {1, 14, "", 10},
        {64, 3, "", 0},
        {6, 40, "Can't", 20},
    };
    for (const Case &c : cases) {
        char buf[80];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(GETINFOTEXTN(path.c_str(), buf, c.size, c.field), c.result);
        EXPECT_STREQ(buf, c.written);
        // The largest size is 64 and buf holds 80, so this guard byte is inside the array.
        EXPECT_EQ(buf[c.size], '#') << "byte past the buffer";
    }
    char untouched[4] = {'#', '#', '#', '#'};
    // A size of 0 writes nothing, not even a terminator, but still reports the length needed. A
    // file that cannot be opened gives -1 instead.
    EXPECT_EQ(GETINFOTEXTN(path.c_str(), untouched, 0, 14), 10);
    EXPECT_EQ(untouched[0], '#');
    EXPECT_EQ(GETINFOTEXTN(tmp.file("missing.wav").c_str(), untouched, 4, 14), -1);
    EXPECT_EQ(untouched[0], '#');
}

TEST_F(Exports, LongTextsComeBackWhole) {
    const std::string text(3000, 't');
    const std::string path = withInfo({{"ICMT", text}});
    // GETINFOTEXT takes no buffer size, so the caller must provide room for the whole text and its
    // terminator.
    std::string buf(4000, '#');
    EXPECT_EQ(GETINFOTEXT(path.c_str(), buf.data(), 3), 0);
    EXPECT_EQ(std::string(buf.c_str()), text);
}

TEST_F(Exports, EntryPointsWithoutBehaviour) {
    EXPECT_EQ(WEP(0), 1);
    EXPECT_EQ(WEP(-5), 1);
    EXPECT_EQ(___EXPORTEDSTUB(), 0);
    EXPECT_EQ(LibMain(0, 0, 4196, nullptr), 1);
}

TEST_F(Exports, WithoutAHostHookQuestionsTakeTheDefaultAndReachTheTrace) {
    // With no hook nobody can be asked, so the default button Yes is taken and the open goes on.
    MorvanteSetMessageBoxHook(nullptr, nullptr);
    const std::string path = withInfo({{"ZZZZ", "?"}, {"INAM", "kept"}});
    EXPECT_EQ(get(path, 14), "kept") << "the default button of a Yes/No box is Yes";
    std::string all;
    // Pieces are joined first, so the search does not depend on how the trace text was split.
    for (const std::string &t : trace)
        all += t;
    EXPECT_NE(all.find("[riffParseINFO] This wave file contains an unknown item in the INFO chunk: "
                       "'ZZZZ'.  Open anyway? -> Yes\r\n"),
              std::string::npos)
        << all;
}

TEST_F(Exports, HostHookAnswersQuestions) {
    struct Seen {
        int calls = 0;
        std::string caption;
    } seen;
    // The lambda captures nothing, so it converts to a plain function pointer; its state travels
    // through the user pointer. seen must therefore outlive the last call of the hook.
    MorvanteSetMessageBoxHook(
        [](void *user, MORVANTE_HWND, const char *, const char *caption,
           uint32_t style) -> int32_t {
            auto *s = static_cast<Seen *>(user);
            ++s->calls;
            s->caption = caption;
            EXPECT_EQ(style,
                      MORVANTE_MB_YESNO | MORVANTE_MB_ICONEXCLAMATION | MORVANTE_MB_TASKMODAL);
            return MORVANTE_IDNO;
        },
        &seen);
    const std::string path = withInfo({{"ZZZZ", "?"}, {"INAM", "kept"}});
    EXPECT_EQ(get(path, 14), std::string(256, '#').substr(0, 256)) << "refused: buffer untouched";
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.caption, "riffParseINFO");
    EXPECT_EQ(MorvanteGetLastError(), MORVANTE_ERR_OPENFAILED);
}

TEST_F(Exports, DebugSinkHook) {
    std::string got;
    MorvanteSetDebugSink(
        [](void *user, const char *text) { *static_cast<std::string *>(user) += text; }, &got);
    dprintf("x=%u\n", 7u);
    // The prefix is followed by the text, whose own "\n" becomes "\r\n" before one more "\r\n"
    // ends the line.
    EXPECT_EQ(got, "MORVANTE: x=7\r\n\r\n");
    MorvanteSetDebugSink(nullptr, nullptr);
    dprintf("nothing");
    EXPECT_EQ(got, "MORVANTE: x=7\r\n\r\n");
}

TEST_F(Exports, TraceLines) {
    dprintf("wioPlayWave called\n");
    dprintf("AllocWaveHeaders: allocating %u buffers\n", 10u);
    dprintf("a\nb");
    // Each call yields two entries, the prefix and then the text. "a\nb" has no line feed at its
    // end, so it gets just the one closing "\r\n".
    EXPECT_EQ(trace,
              (std::vector<std::string>{"MORVANTE: ", "wioPlayWave called\r\n\r\n", "MORVANTE: ",
                                        "AllocWaveHeaders: allocating 10 buffers\r\n\r\n",
                                        "MORVANTE: ", "a\r\nb\r\n"}));
}

TEST_F(Exports, LongTraceTextsAreCutToTheBuffer) {
    // Three ways to pass the limit: plain length, 300 line feeds that double to 600 bytes, and 508
    // characters whose converted line feed and added ending make 512, one more than the 511
    // allowed.
    for (const std::string &text :
         {std::string(600, 'x'), std::string(300, '\n'), std::string(508, 'y') + "\n"}) {
        trace.clear();
        dprintf("%s", text.c_str());
        ASSERT_EQ(trace.size(), 2u);
        const std::string &line = trace[1];
        EXPECT_LE(line.size(), 511u);
        // Needed before the substr below, since size() - 2 would wrap on a shorter line.
        ASSERT_GE(line.size(), 2u);
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\n') {
                EXPECT_EQ(line[i - 1], '\r') << "a line feed without its carriage return at " << i;
            }
        }
    }
}

} // namespace
