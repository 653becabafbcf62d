/*
 * Checks PLAYFROMDISK from outside: the six message boxes it shows, when the output device is
 * open, the number it returns and what it leaves open. The fixture puts a handler in place of the
 * message box that records each box and answers OK, and the tests compare that record with kSteps
 * and with counts of devices, file descriptors and memory. The error number outlives a call, so a
 * test that checks the result calls SetError first.
 */
#include "support/playback_fixture.h"

#include "interface/state.h"
#include "morvante.h"
#include "platform/msgbox.h"

using fx::Bytes;

namespace {

struct Box {
    uint16_t hwnd;
    std::string text, caption;
    uint32_t style;
    int devicesOpen; // output devices open while the box was shown
};

class PlayFromDisk : public PlaybackTest {
  public:
    void SetUp() override {
        PlaybackTest::SetUp();
        waveOutSelectTestDevice(TestDevice::Capture);
        // onBox is static, so this travels as the user pointer and comes back as its first
        // argument.
        msgboxSetHandler(onBox, this);
    }

    std::vector<Box> shown;
    bool pumpUnderBoxes = false;

    std::vector<std::string> texts() const {
        std::vector<std::string> t;
        for (const Box &b : shown)
            t.push_back(b.text);
        return t;
    }

  private:
    static int32_t onBox(void *user, HWND hwnd, const char *text, const char *caption,
                         uint32_t style) {
        auto *t = static_cast<PlayFromDisk *>(user);
        // Copies both texts into the Box, so the pointers need not outlive the call, and counts
        // the devices before any pumping: what pumping does shows first in the next box.
        t->shown.push_back({hwnd, text, caption, style, waveOutOpenDevices()});
        // A host whose box keeps the library's messages running while it
        // waits: the sound goes on under the box.
        if (t->pumpUnderBoxes)
            while (waveOutOpenDevices() && t->pump() > 0) {
            }
        return IDOK;
    }
};

const std::vector<std::string> kSteps = {"Before wave open", "after wave open", "Before play",
                                         "after play",       "before close",    "after close"};

// 9000 bytes at 11025 a second last about 0.8 s, and as 4410-byte buffers they make three: 4410,
// 4410 and 180.
Bytes smallFile() {
    return fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 8)), fx::chunk("data", pattern(9000))});
}

TEST_F(PlayFromDisk, SixBoxesInOrderAroundThePlayback) {
    const std::string p = tmp.write("a.wav", smallFile());
    const size_t descriptors = fx::openDescriptors();
    SetError(MVERR_NONE, nullptr);
    EXPECT_EQ(PLAYFROMDISK(77, p.c_str(), 0), MORVANTE_ERR_NONE);
    // ASSERT, because the indexing of shown below needs all six boxes.
    ASSERT_EQ(texts(), kSteps);
    for (const Box &b : shown) {
        EXPECT_EQ(b.hwnd, 77);
        EXPECT_EQ(b.caption, p);
        EXPECT_EQ(b.style, MB_OK);
    }
    // Playing from "Before play" to the close.
    const std::vector<int> open = {shown[0].devicesOpen, shown[1].devicesOpen,
                                   shown[2].devicesOpen, shown[3].devicesOpen,
                                   shown[4].devicesOpen, shown[5].devicesOpen};
    // The 0 for "after wave open" shows that the wave open of the texts is not the opening of the
    // output device, which comes between "Before play" and "after play".
    EXPECT_EQ(open, (std::vector<int>{0, 0, 0, 1, 1, 0}));
    EXPECT_EQ(waveOutOpenDevices(), 0);
    EXPECT_EQ(fx::openDescriptors(), descriptors) << "the file is closed again";
    EXPECT_EQ(cap().opens, 1);
}

TEST_F(PlayFromDisk, SoundGoesOnWhileABoxWaits) {
    // 25 buffers of 4410 bytes, more than the ten queued at a start, so the rest play only if
    // refills run while the box is up.
    const Bytes data = pattern(4410 * 25);
    const std::string p =
        tmp.write("long.wav",
                  fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 8)), fx::chunk("data", data)}));
    pumpUnderBoxes = true;
    PLAYFROMDISK(1, p.c_str(), 0);
    EXPECT_TRUE(cap().played == data) << "the whole file played under the \"after play\" box";
    EXPECT_EQ(shown[4].devicesOpen, 0) << "the device closed by itself at the end";
}

TEST_F(PlayFromDisk, CaptionIsThePathAsPassed) {
    const std::string p = tmp.write("c.wav", smallFile());
    // The "/./" names the same file with a different string, so a caption taken from a normalised
    // path would fail.
    const std::string passed = tmp.path().string() + "/./c.wav";
    PLAYFROMDISK(2, passed.c_str(), 0);
    ASSERT_EQ(shown.size(), 6u);
    EXPECT_EQ(shown[5].caption, passed);
}

TEST_F(PlayFromDisk, CancelReturnsTheLastNumberAndDoesNothing) {
    // A number other than none is left first, because a 0 would also fit a call that had played.
    SetError(MVERR_DESTCORRUPT, "Conversion aborted -- destination file is corrupt!");
    const size_t descriptors = fx::openDescriptors();
    EXPECT_EQ(PLAYFROMDISK(3, tmp.write("d.wav", smallFile()).c_str(), 1),
              MORVANTE_ERR_DESTCORRUPT);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(fx::openDescriptors(), descriptors) << "nothing is opened";
    EXPECT_EQ(cap().opens, 0);
}

TEST_F(PlayFromDisk, SuccessKeepsTheNumberAnEarlierCallLeft) {
    const std::string p = tmp.write("e.wav", smallFile());
    // Success writes no number of its own: the call returns 0 after MVERR_NONE and the old number
    // after MVERR_DESTCORRUPT.
    for (int16_t earlier : {MVERR_NONE, MVERR_DESTCORRUPT}) {
        SetError(earlier, nullptr);
        EXPECT_EQ(PLAYFROMDISK(4, p.c_str(), 0), earlier);
    }
}

struct ExportCase {
    const char *name;
    WaveOutScript script;
    bool missingFile;
    int32_t result;
    // The default lets a case leave the file out; a missingFile case does not write it to disk.
    Bytes file = smallFile();
};
void PrintTo(const ExportCase &c, std::ostream *os) {
    *os << c.name;
}

class PlayFromDiskResult : public PlayFromDisk, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(PlayFromDiskResult, ErrorNumber) {
    const ExportCase &c = GetParam();
    waveOutSelectTestDevice(TestDevice::Scripted);
    waveOutTestReset(c.script);
    const std::string p = c.missingFile ? tmp.file("missing.wav") : tmp.write("f.wav", c.file);
    const size_t descriptors = fx::openDescriptors();
    SetError(MVERR_NONE, nullptr);
    EXPECT_EQ(PLAYFROMDISK(5, p.c_str(), 0), c.result);
    EXPECT_EQ(MorvanteGetLastError(), c.result);
    EXPECT_EQ(texts(), kSteps) << "all six boxes, whatever the outcome";
    EXPECT_EQ(waveOutOpenDevices(), 0);
    EXPECT_EQ(fx::openDescriptors(), descriptors) << "the file is closed again";
}

// MissingFile gives 22 and not the 1 of a failed open: the playback then tries the name "(none)",
// fails as well, and its number replaces the first.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlayFromDiskResult,
    ::testing::Values(ExportCase{"DeviceInUse", {.wOpenResult = MMSYSERR_ALLOCATED}, false, 20},
                      ExportCase{"FormatRefused", {.wOpenResult = WAVERR_BADFORMAT}, false, 21},
                      ExportCase{"NoDevice", {.wOpenResult = MMSYSERR_NODRIVER}, false, 22},
                      ExportCase{"MissingFile", {}, true, 22},
                      // The handles play it reduced to 16 bits; the export as it always did.
                      ExportCase{"Pcm24NotPlayable",
                                 {},
                                 false,
                                 21,
                                 fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 24)),
                                           fx::chunk("data", pattern(3000))})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PlayFromDisk, FailedOpenPlaysAFileNamedNoneIfThereIsOne) {
    // After a failed open the path held is "(none)", and the playback opens
    // that name itself: the block it opens must not outlive the call.
    const std::string cwd = std::filesystem::current_path().string();
    // Both names are relative, so the working directory decides what they find. It is put back
    // before the checks.
    std::filesystem::current_path(tmp.path());
    tmp.write("(none)", smallFile());
    const int64_t held = memOutstanding();
    SetError(MVERR_NONE, nullptr);
    const int32_t r = PLAYFROMDISK(6, "no-such-file.wav", 0);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(r, 1) << "the open failed (1) and the play of \"(none)\" worked";
    EXPECT_EQ(cap().opens, 1);
    EXPECT_EQ(waveOutOpenDevices(), 0);
    EXPECT_EQ(memOutstanding(), held);
}

} // namespace
