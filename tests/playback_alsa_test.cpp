// Playback through the real libasound: an ALSA configuration of our own,
// given to the tool through ALSA_CONFIG_PATH, makes ALSA's default PCM its
// file plugin over its null plugin, so that what the tool plays lands in a
// file, as fast as it is written, without any sound hardware.
#include "support/fixture.h"
#include "support/run.h"

#include "codec/adpcm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

using fx::Bytes;

namespace {

const std::string kCli = MORVANTE_CLI_PATH;

Bytes noise(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed;
    for (auto &v : b) {
        x = x * 1664525u + 1013904223u;
        v = uint8_t(x >> 24);
    }
    return b;
}

class RealAlsa : public ::testing::Test {
  protected:
    fx::TempDir tmp;
    std::string raw = tmp.file("played.raw");

    // Plays the file with the tool; returns what reached ALSA.
    Bytes play(const std::string &wav) {
        const std::string conf = tmp.file("asound.conf");
        const std::string text = "pcm.!default {\n"
                                 "    type file\n"
                                 "    slave.pcm { type null }\n"
                                 "    file \"" +
                                 raw +
                                 "\"\n"
                                 "    format \"raw\"\n"
                                 "}\n";
        tmp.write("asound.conf", Bytes(text.begin(), text.end()));
        const auto r = fx::run("ALSA_CONFIG_PATH=" + fx::shq(conf) + " " + fx::shq(kCli) +
                               " play " + fx::shq(wav));
        EXPECT_EQ(r.status, 0) << r.err;
        return fx::readFile(raw);
    }

    // The expected bytes, then nothing but silence that ALSA may add.
    void expectPlayed(const Bytes &got, const Bytes &expected, uint8_t silence) {
        ASSERT_GE(got.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()))
            << "the PCM that reached ALSA differs from the file's";
        EXPECT_TRUE(std::all_of(got.begin() + ptrdiff_t(expected.size()), got.end(),
                                [&](uint8_t b) { return b == silence; }));
    }
};

TEST_F(RealAlsa, PcmFilesReachAlsaUnchanged) {
    struct Case {
        Bytes fmt;
        size_t bytes;
        uint8_t silence;
    };
    // Both longer than the ten buffers queued at the start.
    for (const Case &c : {Case{fx::fmtPcm(2, 22050, 16), 88200 * 5 + 4 * 17, 0},
                          Case{fx::fmtPcm(1, 11025, 8), 11025 * 6 + 3, 0x80}}) {
        const Bytes data = noise(c.bytes, uint32_t(c.bytes));
        const std::string wav =
            tmp.write("pcm.wav", fx::wave({fx::chunk("fmt ", c.fmt), fx::chunk("data", data)}));
        expectPlayed(play(wav), data, c.silence);
    }
}

TEST_F(RealAlsa, AdpcmFileReachesAlsaAsItsExactDecode) {
    const Bytes fmt = fx::fmtAdpcm(1, 22050, 512, 1012);
    const auto *wfx = reinterpret_cast<const waveformat_extended_tag *>(fmt.data());
    const Bytes pcmFmt = fx::fmtPcm(1, 22050, 16);
    const auto *pcm = reinterpret_cast<const waveformat_extended_tag *>(pcmFmt.data());
    // 5 s of a signal, encoded with our encoder: 109 blocks, the last one short.
    Bytes signal = noise(22050 * 2 * 5, 3);
    for (size_t i = 0; i + 1 < signal.size(); i += 2)
        signal[i + 1] = uint8_t(int8_t(signal[i + 1]) / 8); // quieter, so the predictor follows
    Bytes blocks(signal.size(), 0);
    blocks.resize(adpcmEncode4Bit(pcm, signal.data(), wfx, blocks.data(), uint32_t(signal.size())));
    ASSERT_GT(blocks.size(), 512u * 100);
    Bytes expected(blocks.size() / 512 * 1012 * 2 + 1012 * 2, 0);
    expected.resize(
        adpcmDecode4Bit(wfx, blocks.data(), pcm, expected.data(), uint32_t(blocks.size())));
    const std::string wav =
        tmp.write("adpcm.wav", fx::wave({fx::chunk("fmt ", fmt),
                                         fx::chunk("fact", fx::le32(uint32_t(signal.size() / 2))),
                                         fx::chunk("data", blocks)}));
    expectPlayed(play(wav), expected, 0);
}

// An ADPCM file's last block is filled up to its size; the "fact" count
// says where the sound ends, and what reaches ALSA ends there too.
TEST_F(RealAlsa, AdpcmStopsAtItsFactCount) {
    const Bytes fmt = fx::fmtAdpcm(1, 44100, 1024, 2036);
    const auto *wfx = reinterpret_cast<const waveformat_extended_tag *>(fmt.data());
    const Bytes pcmFmt = fx::fmtPcm(1, 44100, 16);
    const auto *pcm = reinterpret_cast<const waveformat_extended_tag *>(pcmFmt.data());
    // 1 s of sound in 22 blocks of 2,036 frames: the last one holds 692
    // frames of padding. Noise to its end, so that the padding would be heard.
    constexpr uint32_t kFact = 44100, kBlocks = 22;
    const Bytes signal = noise(size_t(kBlocks) * 2036 * 2, 11);
    Bytes blocks(size_t(kBlocks) * 1024, 0);
    ASSERT_EQ(adpcmEncode4Bit(pcm, signal.data(), wfx, blocks.data(), uint32_t(signal.size())),
              blocks.size());
    Bytes decoded(signal.size(), 0);
    ASSERT_EQ(adpcmDecode4Bit(wfx, blocks.data(), pcm, decoded.data(), uint32_t(blocks.size())),
              decoded.size());
    const std::string wav =
        tmp.write("fact.wav", fx::wave({fx::chunk("fmt ", fmt), fx::chunk("fact", fx::le32(kFact)),
                                        fx::chunk("data", blocks)}));
    const Bytes got = play(wav);
    const Bytes expected(decoded.begin(), decoded.begin() + kFact * 2);
    expectPlayed(got, expected, 0);
    EXPECT_EQ(got.size(), expected.size()) << got.size() / 2 << " frames for " << kFact;
}

TEST_F(RealAlsa, NoSoundOutputIsReportedNotWaitedFor) {
    const std::string conf = tmp.file("asound.conf");
    const std::string text = "pcm.!default { type hw card 42 }\n";
    tmp.write("asound.conf", Bytes(text.begin(), text.end()));
    const std::string wav = tmp.write("a.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)),
                                                         fx::chunk("data", noise(800, 1))}));
    const auto r = fx::run("ALSA_CONFIG_PATH=" + fx::shq(conf) + " " + fx::shq(kCli) + " play " +
                           fx::shq(wav));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not be opened"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ALSA lib"), std::string::npos) << "ALSA's own messages stay quiet";
}

// The name given reaches ALSA's open: --device names the PCM, $AUDIODEV
// does when --device is not given, and "sound" (the default) is ALSA's
// "default" PCM. Two PCMs of the test configuration write to two files.
TEST_F(RealAlsa, TheNamedDeviceIsTheOneThatPlays) {
    const std::string toDefault = tmp.file("default.raw"), toNamed = tmp.file("named.raw");
    auto pcm = [](const std::string &name, const std::string &file) {
        return "pcm." + name + " {\n    type file\n    slave.pcm { type null }\n    file \"" +
               file + "\"\n    format \"raw\"\n    hint { show on description \"Test PCM " + name +
               "\" }\n}\n";
    };
    // ALSA's own null device is in the list as well, as on most systems.
    const std::string text = pcm("!default", toDefault) + pcm("morvtest", toNamed) +
                             "pcm.null { type null hint { show on description \"Discard all "
                             "samples\" } }\n";
    const std::string conf = tmp.write("asound.conf", Bytes(text.begin(), text.end()));
    const Bytes data = noise(8000, 5);
    const std::string wav = tmp.write(
        "a.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)), fx::chunk("data", data)}));
    struct Case {
        const char *env, *args;
        bool named;
    };
    for (const Case &c : {Case{"", "--device morvtest", true}, Case{"AUDIODEV=morvtest", "", true},
                          Case{"AUDIODEV=morvtest", "--device sound", false}, Case{"", "", false},
                          Case{"AUDIODEV=", "", false}}) {
        std::remove(toDefault.c_str());
        std::remove(toNamed.c_str());
        const auto r = fx::run(std::string(c.env) + " ALSA_CONFIG_PATH=" + fx::shq(conf) + " " +
                               fx::shq(kCli) + " play " + c.args + " " + fx::shq(wav));
        EXPECT_EQ(r.status, 0) << c.env << " " << c.args << ": " << r.err;
        EXPECT_EQ(fx::readFile(c.named ? toNamed : toDefault), data) << c.env << " " << c.args;
        EXPECT_TRUE(fx::readFile(c.named ? toDefault : toNamed).empty()) << c.env << " " << c.args;
    }

    // The list comes from ALSA's hints: each PCM with its description.
    const auto list =
        fx::run("ALSA_CONFIG_PATH=" + fx::shq(conf) + " " + fx::shq(kCli) + " play --list-devices");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("morvtest\n    Test PCM morvtest\n"), std::string::npos) << list.out;
    // null once: the tool's own silent output, said to be so.
    size_t nulls = 0;
    for (size_t at = list.out.find("null\n"); at != std::string::npos;
         at = list.out.find("null\n", at + 1))
        nulls += at == 0 || list.out[at - 1] == '\n';
    EXPECT_EQ(nulls, 1u) << list.out;
    EXPECT_NE(list.out.find("\nnull\n    Morvante's silent output"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("Discard all samples"), std::string::npos) << list.out;

    // A name ALSA does not know is refused when the playback opens it.
    const auto unknown = fx::run("ALSA_CONFIG_PATH=" + fx::shq(conf) + " " + fx::shq(kCli) +
                                 " play --device nosuchpcm " + fx::shq(wav));
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("'nosuchpcm' could not be opened"), std::string::npos)
        << unknown.err;
    // Named by the environment, the message says where the name came from.
    const auto fromEnv = fx::run("AUDIODEV=nosuchpcm ALSA_CONFIG_PATH=" + fx::shq(conf) + " " +
                                 fx::shq(kCli) + " play " + fx::shq(wav));
    EXPECT_EQ(fromEnv.status, 1);
    EXPECT_NE(fromEnv.err.find("'nosuchpcm' (named by $AUDIODEV) could not be opened"),
              std::string::npos)
        << fromEnv.err;
}

} // namespace
