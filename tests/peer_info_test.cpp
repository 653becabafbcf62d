// Files written by other tools: their INFO lists and headers must read as
// those tools meant them.
#include "morvante.h"
#include "support/libtest.h"
#include "support/run.h"
#include "waveio/waveio.h"

#include <string>

namespace {

class PeerFiles : public LibraryTest {
  protected:
    std::string get(const std::string &path, uint16_t field) {
        // Starts empty and the call's result is ignored, so a file that fails to open reads as an
        // empty string and fails the comparison.
        char buf[512] = "";
        GETINFOTEXT(path.c_str(), buf, field);
        return buf;
    }
};

TEST_F(PeerFiles, FfmpegMetadataReadsBackAsInfoFields) {
    // Without the tool the test returns early and passes with nothing checked.
    if (!fx::havePeers({"ffmpeg"})) return;
    const std::string out = tmp.file("ff.wav");
    const auto r =
        fx::run("ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=500:duration=0.5 "
                "-ac 2 -ar 22050 -metadata title='A title' -metadata artist='An artist' "
                "-metadata comment='Odd length' -metadata copyright='(c) 2026' " +
                fx::shq(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(get(out, MORVANTE_INFO_INAM), "A title");
    EXPECT_EQ(get(out, MORVANTE_INFO_IART), "An artist");
    EXPECT_EQ(get(out, MORVANTE_INFO_ICMT), "Odd length");
    EXPECT_EQ(get(out, MORVANTE_INFO_ICOP), "(c) 2026");
    // The rest of this text varies with the ffmpeg version, so only the start is compared: rfind
    // with position 0 can match nowhere else.
    EXPECT_EQ(get(out, MORVANTE_INFO_ISFT).rfind("Lavf", 0), 0u);
    // boxes.front() is evaluated only when the check fails, and then there is at least one box.
    EXPECT_TRUE(boxes.empty()) << boxes.front().text;

    tWAVEIOCB *wio = nullptr;
    ASSERT_EQ(wioFileOpen(&wio, out.c_str(), 0), 0);
    EXPECT_EQ(wio->wfx.nChannels, 2);
    EXPECT_EQ(wio->wfx.nSamplesPerSec, 22050u);
    // Counted per channel: 0.5 s at 22050 Hz is 11025, however many channels there are.
    EXPECT_EQ(wio->dwDataSamples, 11025u);
    wioFileClose(&wio, 0);
}

TEST_F(PeerFiles, SoxFilesOpenWithTheirSampleCounts) {
    if (!fx::havePeers({"sox"})) return;
    struct Case {
        const char *args;
        uint16_t tag, channels, bits;
        // One second of sound is made, so the count equals the rate, for the 4-bit ADPCM file too.
        uint32_t frames;
    };
    const Case cases[] = {
        {"-r 11025 -c 1 -b 8", 1, 1, 8, 11025},
        {"-r 44100 -c 2 -b 16", 1, 2, 16, 44100},
        {"-r 22050 -c 1 -e ms-adpcm", 2, 1, 4, 22050},
    };
    for (const Case &c : cases) {
        const std::string out = tmp.file("sox.wav");
        const auto r =
            fx::run(std::string("sox -n ") + c.args + " " + fx::shq(out) + " synth 1 sine 440");
        ASSERT_EQ(r.status, 0) << r.err;
        tWAVEIOCB *wio = nullptr;
        ASSERT_EQ(wioFileOpen(&wio, out.c_str(), 0), 0) << c.args;
        EXPECT_EQ(wio->wfx.wFormatTag, c.tag) << c.args;
        EXPECT_EQ(wio->wfx.nChannels, c.channels);
        EXPECT_EQ(wio->wfx.wBitsPerSample, c.bits);
        EXPECT_EQ(wio->dwDataSamples, c.frames) << c.args;
        // Closed before the next case writes to the same file name.
        wioFileClose(&wio, 0);
    }
    EXPECT_TRUE(boxes.empty());
}

} // namespace
