// Conversions checked against independent tools: sox and libsndfile decode
// this format exactly, so both must agree with our files and our decoder.
#include "morvante.h"
#include "support/libtest.h"
#include "support/run.h"

#include <string>

using fx::Bytes;

namespace {

class ConvertPeers : public LibraryTest {
  protected:
    // The sample data of a WAVE file.
    static Bytes dataOf(const std::string &path) {
        const fx::ParsedRiff r = fx::parseRiff(fx::readFile(path));
        const fx::ParsedChunk *d = r.find("data");
        return d ? d->data : Bytes{};
    }
    // What sox decodes a file to, as 16-bit signed samples.
    Bytes soxDecode(const std::string &path) {
        const std::string raw = tmp.file("sox.raw");
        const auto r = fx::run("sox " + fx::shq(path) + " -t raw -e signed -b 16 " + fx::shq(raw));
        EXPECT_EQ(r.status, 0) << r.err;
        return fx::readFile(raw);
    }
    Bytes ourDecode(const std::string &path) {
        const std::string out = tmp.file("ours.wav");
        EXPECT_EQ(CONVERT2PCM(0, path.c_str(), out.c_str(), 16), MORVANTE_ERR_NONE) << gszText();
        return dataOf(out);
    }
    static std::string gszText() { return MorvanteGetErrorText(); }
    static uint16_t spbOf(const std::string &adpcm) {
        const Bytes fmt = fx::parseRiff(fx::readFile(adpcm)).find("fmt ")->data;
        return uint16_t(fmt[18] | fmt[19] << 8);
    }
};

struct Source {
    const char *name;
    uint16_t channels, bits;
    uint32_t rate;
    size_t frames;
};

class OurAdpcm : public ConvertPeers, public ::testing::WithParamInterface<Source> {};

TEST_P(OurAdpcm, DecodesWithSoxAndLibsndfileExactlyAsWeDo) {
    if (!fx::havePeers({"sox", "sndfile-convert"})) return;
    const Source &s = GetParam();
    const std::string pcm =
        tmp.write("in.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(s.channels, s.rate, s.bits)),
                                      fx::chunk("data", fx::signal(s.frames, s.channels, s.bits,
                                                                   s.channels * 7 + s.bits))}));
    const std::string adpcm = tmp.file("ours-adpcm.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, pcm.c_str(), adpcm.c_str()), MORVANTE_ERR_NONE);

    // Both decode what the blocks hold: for a mono tail with an odd number
    // of codes, one frame past the last one coded.
    const Bytes ours = ourDecode(adpcm);
    const size_t tail = s.frames % spbOf(adpcm);
    const bool oddMonoTail = s.channels == 1 && tail > 2 && tail % 2 == 1;
    ASSERT_EQ(ours.size(), (s.frames + (oddMonoTail ? 1 : 0)) * s.channels * 2);
    EXPECT_EQ(soxDecode(adpcm), ours);

    // libsndfile leaves out a last block shorter than a full one.
    const std::string viaSndfile = tmp.file("sndfile.wav");
    const auto r = fx::run("sndfile-convert -pcm16 " + fx::shq(adpcm) + " " + fx::shq(viaSndfile));
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes theirs = dataOf(viaSndfile);
    ASSERT_LE(theirs.size(), ours.size());
    EXPECT_EQ(theirs, Bytes(ours.begin(), ours.begin() + long(theirs.size())));
    EXPECT_GE(theirs.size() + size_t(spbOf(adpcm)) * s.channels * 2, ours.size())
        << "at most the last block is missing";
}

INSTANTIATE_TEST_SUITE_P(Formats, OurAdpcm,
                         ::testing::Values(Source{"Mono16At11025", 1, 16, 11025, 11025 * 2 + 77},
                                           Source{"Stereo16At44100", 2, 16, 44100, 44100 + 3},
                                           Source{"Mono8At22050", 1, 8, 22050, 22050},
                                           Source{"Stereo8At11025", 2, 8, 11025, 30000}),
                         [](const auto &info) { return info.param.name; });

TEST_F(ConvertPeers, TheirAdpcmFilesDecodeAsSoxDecodesThem) {
    if (!fx::havePeers({"sox", "ffmpeg", "sndfile-convert"})) return;
    const auto made = fx::peerAdpcmFiles(tmp, 2.3, {"sox", "ffmpeg", "ffmpeg-2048", "libsndfile"});
    ASSERT_EQ(made.size(), 4u);
    for (const auto &[maker, out] : made) {
        const Bytes ours = ourDecode(out);
        EXPECT_FALSE(ours.empty()) << maker;
        EXPECT_EQ(ours, soxDecode(out)) << maker;
    }
}

TEST_F(ConvertPeers, FfmpegInfoFieldsSurviveBothConversions) {
    if (!fx::havePeers({"ffmpeg"})) return;
    const std::string src = tmp.file("ff.wav");
    ASSERT_EQ(
        fx::run(
            "ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=700:duration=1 -ar 11025 "
            "-metadata title='Round trip' -metadata artist='Peer' -metadata comment='Kept, odd.' " +
            fx::shq(src))
            .status,
        0);
    const std::string adpcm = tmp.file("a.wav"), back = tmp.file("b.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, src.c_str(), adpcm.c_str()), MORVANTE_ERR_NONE);
    ASSERT_EQ(CONVERT2PCM(0, adpcm.c_str(), back.c_str(), 16), MORVANTE_ERR_NONE);
    for (const std::string &path : {adpcm, back}) {
        char buf[128];
        GETINFOTEXT(path.c_str(), buf, MORVANTE_INFO_INAM);
        EXPECT_STREQ(buf, "Round trip");
        GETINFOTEXT(path.c_str(), buf, MORVANTE_INFO_IART);
        EXPECT_STREQ(buf, "Peer");
        GETINFOTEXT(path.c_str(), buf, MORVANTE_INFO_ICMT);
        EXPECT_STREQ(buf, "Kept, odd.");
        GETINFOTEXT(path.c_str(), buf, MORVANTE_INFO_ISFT);
        EXPECT_EQ(std::string(buf).rfind("Lavf", 0), 0u);
    }
    // And ffmpeg reads our files' INFO back.
    const auto probe = fx::run(
        "ffprobe -v error -show_entries format_tags=title -of default=nw=1 " + fx::shq(back));
    EXPECT_NE(probe.out.find("Round trip"), std::string::npos) << probe.out << probe.err;
}

// A cut-off source (its data chunk claims a minute, the file holds a
// fraction of a second): what either conversion writes says to sox and
// libsndfile exactly as many frames as it holds.
TEST_F(ConvertPeers, CutOffSourcesGiveFilesThatSayWhatTheyHold) {
    if (!fx::havePeers({"soxi", "sndfile-info"})) return;
    const uint32_t claimed = 44100 * 60 * 4, frames = 24989; // 16-bit stereo
    const Bytes pcm =
        fx::riff("WAVE",
                 fx::cat({fx::chunk("fmt ", fx::fmtPcm(2, 44100, 16)), fx::str("data"),
                          fx::le32(claimed), fx::signal(frames, 2, 16)}),
                 4 + 24 + 8 + claimed);
    const std::string in = tmp.write("cut.wav", pcm), adpcm = tmp.file("a.wav");
    ASSERT_EQ(CONVERT2ADPCM(0, in.c_str(), adpcm.c_str()), MORVANTE_ERR_NONE);
    auto soxFrames = [](const std::string &path) {
        const auto r = fx::run("soxi -s " + fx::shq(path));
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    EXPECT_EQ(soxFrames(adpcm), std::to_string(frames) + "\n");
    // libsndfile shows the fact chunk as it stands.
    const auto fact = fx::run("sndfile-info " + fx::shq(adpcm));
    EXPECT_NE(fact.out.find("frames  : " + std::to_string(frames) + "\n"), std::string::npos)
        << fact.out;

    // Cut the ADPCM file in turn, inside its tenth block, and decode it.
    Bytes a = fx::readFile(adpcm);
    const fx::ParsedRiff parsed = fx::parseRiff(a);
    const size_t dataAt = parsed.find("data")->offset + 8;
    a.resize(dataAt + 9 * 2048 + 1000);
    const std::string cutA = tmp.write("cut-a.wav", a), back = tmp.file("b.wav");
    ASSERT_EQ(CONVERT2PCM(0, cutA.c_str(), back.c_str(), 16), MORVANTE_ERR_NONE);
    const uint32_t decoded = 9 * 2036 + 2 + (1000 - 14); // stereo: a frame a code byte
    EXPECT_EQ(soxFrames(back), std::to_string(decoded) + "\n");
    const auto info = fx::run("sndfile-info " + fx::shq(back));
    EXPECT_NE(info.out.find("Frames      : " + std::to_string(decoded) + "\n"), std::string::npos)
        << info.out;
}

} // namespace
