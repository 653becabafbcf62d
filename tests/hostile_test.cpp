// Malformed and hostile files, each with the result it must get: from the
// file open, from each conversion export, and the INAM text a lookup gives.
// Every case runs without leaks (the test base counts blocks) and, in the
// sanitizer build, without a read or write out of bounds.
#include "codec/adpcm.h"
#include "morvante.h"
#include "support/libtest.h"
#include "support/run.h"
#include "support/tool_test.h"
#include "waveio/waveio.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using fx::Bytes;

namespace {

struct Hostile {
    const char *name;
    Bytes file;
    int32_t open;                                   // wioFileOpen's result
    int32_t toAdpcm;                                // CONVERT2ADPCM
    int32_t toPcm;                                  // CONVERT2PCM with 16 bits
    std::optional<std::string> inam = std::nullopt; // the INAM text, when the file opens
    // The parser refuses it, and the handle calls and the tool read it as
    // the other tools do (a lying size repaired).
    bool fRepaired = false;
};

const Bytes kPcmFmt = fx::chunk("fmt ", fx::fmtPcm(1, 11025, 16));
const Bytes kPcmData = fx::chunk("data", fx::signal(1200, 1, 16));
const Bytes kInfo = fx::infoList({{"INAM", "Name"}});

Bytes riffSized(uint32_t size, const Bytes &body) {
    return fx::cat({fx::str("RIFF"), fx::le32(size), fx::str("WAVE"), body});
}

// Mono 11025 Hz ADPCM blocks (256 bytes, 500 frames) of a test signal.
Bytes adpcmBlocks(size_t frames) {
    const Bytes pcmFmt = fx::fmtPcm(1, 11025, 16);
    const Bytes pcm = fx::signal(frames, 1, 16, 9);
    const Bytes fmt = fx::fmtAdpcm(1, 11025, 256, 500);
    Bytes out, block(256);
    for (size_t at = 0; at < pcm.size(); at += 1000) {
        const size_t n = std::min<size_t>(1000, pcm.size() - at);
        const uint32_t m = adpcmEncode4Bit(
            reinterpret_cast<const waveformat_extended_tag *>(pcmFmt.data()), pcm.data() + at,
            reinterpret_cast<const waveformat_extended_tag *>(fmt.data()), block.data(),
            uint32_t(n));
        out.insert(out.end(), block.begin(), block.begin() + m);
    }
    return out;
}

const Bytes kBlocks = adpcmBlocks(1500); // three full blocks

Bytes adpcm(const Bytes &fmt, const Bytes &data, bool fact = true) {
    return fx::wave({fx::chunk("fmt ", fmt), fact ? fx::chunk("fact", fx::le32(1500)) : Bytes{},
                     kInfo, fx::chunk("data", data)});
}

Bytes adpcmFmt(uint16_t channels, uint16_t align, uint16_t spb) {
    return fx::fmtAdpcm(channels, 11025, align, spb);
}

// The blocks with the second block's header changed.
Bytes withHeader(uint8_t predictor, std::optional<uint16_t> step) {
    Bytes b = kBlocks;
    b[256] = predictor;
    if (step) {
        b[257] = uint8_t(*step);
        b[258] = uint8_t(*step >> 8);
    }
    return b;
}

// A block whose step grows with every code until it passes 16 bits.
Bytes growingSteps() {
    Bytes b(256, 0x77);
    b[0] = 0;
    b[1] = 0x00;
    b[2] = 0x70; // step 0x7000
    for (int i = 3; i < 7; ++i)
        b[i] = 0;
    return b;
}

Bytes prefix(const Bytes &b, size_t n) {
    return Bytes(b.begin(), b.begin() + long(n));
}

Bytes cut(const Bytes &b, size_t extra) {
    return Bytes(b.begin(), b.begin() + long(512 + extra));
}

const Hostile kCases[] = {
    // Chunk sizes.
    {"ZeroSizeChunk", fx::wave({kPcmFmt, fx::chunk("JUNK", {}), kInfo, kPcmData}), WIOERR_NOERROR,
     MORVANTE_ERR_NONE, MORVANTE_ERR_NOTADPCM, "Name"},
    {"ChunkPastTheRiffEnd",
     riffSized(4 + 24 + 8 + 100,
               fx::cat({kPcmFmt, fx::str("data"), fx::le32(101), fx::zeros(101)})),
     WIOERR_FILEERROR, MORVANTE_ERR_OPENFAILED, MORVANTE_ERR_OPENFAILED, std::nullopt, true},
    {"DataPastTheFileEnd",
     riffSized(4 + 24 + 8 + 1000000,
               fx::cat({kPcmFmt, fx::str("data"), fx::le32(1000000), fx::zeros(900)})),
     WIOERR_NOERROR, MORVANTE_ERR_NONE, MORVANTE_ERR_NOTADPCM, ""},
    {"RiffSizeOfAllOnes", riffSized(0xFFFFFFFF, fx::cat({kPcmFmt, kInfo, kPcmData})),
     WIOERR_NOERROR, MORVANTE_ERR_NONE, MORVANTE_ERR_NOTADPCM, "Name"},
    {"ChunkSizeOfAllOnes",
     riffSized(0xFFFFFFFF, fx::cat({kPcmFmt, kPcmData, fx::str("JUNK"), fx::le32(0xFFFFFFFF)})),
     WIOERR_FILEERROR, MORVANTE_ERR_OPENFAILED, MORVANTE_ERR_OPENFAILED, std::nullopt, true},
    // INFO lists.
    {"InfoOfHugeSize",
     riffSized(0x7FFFFFFF, fx::cat({kPcmFmt, fx::str("LIST"), fx::le32(0x7FFFFF00), fx::str("INFO"),
                                    kPcmData})),
     WIOERR_BADINFO, MORVANTE_ERR_OPENFAILED, MORVANTE_ERR_OPENFAILED},
    {"InfoOfSizeZero", fx::wave({kPcmFmt, fx::str("LIST"), fx::le32(0), fx::str("INFO"), kPcmData}),
     WIOERR_BADINFO, MORVANTE_ERR_OPENFAILED, MORVANTE_ERR_OPENFAILED},
    {"InfoItemSizeOverrunsTheList",
     fx::wave({kPcmFmt,
               fx::list("INFO", fx::cat({fx::str("INAM"), fx::le32(5000), fx::str("cut")})),
               kPcmData}),
     WIOERR_NOERROR, MORVANTE_ERR_NONE, MORVANTE_ERR_NOTADPCM, "cut"},
    {"InfoTextWithoutTerminator",
     fx::wave({kPcmFmt, fx::list("INFO", fx::chunk("INAM", fx::str("abcd"))), kPcmData}),
     WIOERR_NOERROR, MORVANTE_ERR_NONE, MORVANTE_ERR_NOTADPCM, "abcd"},
    {"InfoOddSizeWithoutPad",
     fx::wave({kPcmFmt,
               fx::list("INFO", fx::cat({fx::chunk("ICMT", fx::cstr("ab"),
                                                   {.size = std::nullopt, .pad = false}),
                                         fx::infoItem("INAM", "lost")})),
               kPcmData}),
     WIOERR_NOERROR, MORVANTE_ERR_NONE, MORVANTE_ERR_NOTADPCM, ""},
    {"TwoInfoLists", fx::wave({kInfo, kPcmFmt, fx::infoList({{"INAM", "Second"}}), kPcmData}),
     WIOERR_NOERROR, MORVANTE_ERR_NONE, MORVANTE_ERR_NOTADPCM, "Second"},
    // Format records.
    {"FormatOf14Bytes",
     fx::wave({fx::chunk("fmt ", prefix(fx::fmtPcm(1, 11025, 16), 14)), kPcmData}), WIOERR_NOERROR,
     MORVANTE_ERR_BADSOURCE, MORVANTE_ERR_NOTADPCM, ""},
    {"FormatOf2Bytes", fx::wave({fx::chunk("fmt ", fx::le16(1)), kPcmData}), WIOERR_NOERROR,
     MORVANTE_ERR_BADSOURCE, MORVANTE_ERR_NOTADPCM, ""},
    {"EmptyFormat", fx::wave({fx::chunk("fmt ", {}), kPcmData}), WIOERR_NOERROR,
     MORVANTE_ERR_NOTPCM, MORVANTE_ERR_NOTADPCM, ""},
    {"AdpcmRecordShorterThan50", adpcm(prefix(adpcmFmt(1, 256, 500), 30), kBlocks), WIOERR_NOERROR,
     MORVANTE_ERR_NOTPCM, MORVANTE_ERR_BADSOURCE, "Name"},
    {"PcmOfNoChannels",
     fx::wave({fx::chunk("fmt ", fx::fmtRaw(1, 0, 11025, 22050, 2, 16)), kPcmData}), WIOERR_NOERROR,
     MORVANTE_ERR_BADSOURCE, MORVANTE_ERR_NOTADPCM, ""},
    {"PcmOfThreeChannels", fx::wave({fx::chunk("fmt ", fx::fmtPcm(3, 11025, 16)), kPcmData}),
     WIOERR_NOERROR, MORVANTE_ERR_BADSOURCE, MORVANTE_ERR_NOTADPCM, ""},
    {"AdpcmOfNoChannels",
     adpcm(
         [] {
             Bytes f = adpcmFmt(1, 256, 500);
             f[2] = 0;
             return f;
         }(),
         kBlocks),
     WIOERR_NOERROR, MORVANTE_ERR_NOTPCM, MORVANTE_ERR_BADSOURCE, "Name"},
    {"AdpcmOfThreeChannels", adpcm(adpcmFmt(3, 256, 500), kBlocks), WIOERR_NOERROR,
     MORVANTE_ERR_NOTPCM, MORVANTE_ERR_BADSOURCE, "Name"},
    {"BlockAlignZero", adpcm(adpcmFmt(1, 0, 500), kBlocks), WIOERR_NOERROR, MORVANTE_ERR_NOTPCM,
     MORVANTE_ERR_BADSOURCE, "Name"},
    {"BlockAlignSmallerThanTheHeader", adpcm(adpcmFmt(2, 13, 500), kBlocks), WIOERR_NOERROR,
     MORVANTE_ERR_NOTPCM, MORVANTE_ERR_BADSOURCE, "Name"},
    {"SamplesPerBlockZero", adpcm(adpcmFmt(1, 256, 0), kBlocks), WIOERR_NOERROR,
     MORVANTE_ERR_NOTPCM, MORVANTE_ERR_BADSOURCE, "Name"},
    {"SamplesPerBlockOne", adpcm(adpcmFmt(1, 256, 1), kBlocks), WIOERR_NOERROR, MORVANTE_ERR_NOTPCM,
     MORVANTE_ERR_BADSOURCE, "Name"},
    {"SamplesPerBlockBeyondTheBlock", adpcm(adpcmFmt(1, 256, 4000), kBlocks), WIOERR_NOERROR,
     MORVANTE_ERR_NOTPCM, MORVANTE_ERR_NONE, "Name"},
    // Block headers and data.
    {"PredictorIndex7", adpcm(adpcmFmt(1, 256, 500), withHeader(7, std::nullopt)), WIOERR_NOERROR,
     MORVANTE_ERR_NOTPCM, MORVANTE_ERR_NONE, "Name"},
    {"PredictorIndex255", adpcm(adpcmFmt(1, 256, 500), withHeader(255, std::nullopt)),
     WIOERR_NOERROR, MORVANTE_ERR_NOTPCM, MORVANTE_ERR_NONE, "Name"},
    {"HeaderStepZero", adpcm(adpcmFmt(1, 256, 500), withHeader(1, 0)), WIOERR_NOERROR,
     MORVANTE_ERR_NOTPCM, MORVANTE_ERR_NONE, "Name"},
    {"HeaderStepMinusOne", adpcm(adpcmFmt(1, 256, 500), withHeader(1, 0xFFFF)), WIOERR_NOERROR,
     MORVANTE_ERR_NOTPCM, MORVANTE_ERR_NONE, "Name"},
    {"HeaderStep0x8000", adpcm(adpcmFmt(1, 256, 500), withHeader(1, 0x8000)), WIOERR_NOERROR,
     MORVANTE_ERR_NOTPCM, MORVANTE_ERR_NONE, "Name"},
    {"StepsGrowPast16Bits", adpcm(adpcmFmt(1, 256, 500), growingSteps()), WIOERR_NOERROR,
     MORVANTE_ERR_NOTPCM, MORVANTE_ERR_NONE, "Name"},
    {"LastBlockOf1Byte", adpcm(adpcmFmt(1, 256, 500), cut(kBlocks, 1)), WIOERR_NOERROR,
     MORVANTE_ERR_NOTPCM, MORVANTE_ERR_NONE, "Name"},
    {"LastBlockOf2Bytes", adpcm(adpcmFmt(1, 256, 500), cut(kBlocks, 2)), WIOERR_NOERROR,
     MORVANTE_ERR_NOTPCM, MORVANTE_ERR_NONE, "Name"},
    {"LastBlockOf6Bytes", adpcm(adpcmFmt(1, 256, 500), cut(kBlocks, 6)), WIOERR_NOERROR,
     MORVANTE_ERR_NOTPCM, MORVANTE_ERR_NONE, "Name"},
    // Sample counts.
    {"FactShorterThan4",
     fx::wave({fx::chunk("fmt ", adpcmFmt(1, 256, 500)), fx::chunk("fact", fx::le16(1500)), kInfo,
               fx::chunk("data", kBlocks)}),
     WIOERR_NOERROR, MORVANTE_ERR_NOTPCM, MORVANTE_ERR_NONE, "Name"},
    {"FactOfAllOnes",
     fx::wave({fx::chunk("fmt ", adpcmFmt(1, 256, 500)), fx::chunk("fact", fx::le32(0xFFFFFFFF)),
               kInfo, fx::chunk("data", kBlocks)}),
     WIOERR_NOERROR, MORVANTE_ERR_NOTPCM, MORVANTE_ERR_NONE, "Name"},
    // Runs of zero bytes read as empty chunks of id 0, which a search passes
    // over in one step: it must land on the header the walk would.
    {"ZerosBeforeTheRiff", fx::cat({fx::zeros(200000), fx::wave({kPcmFmt, kInfo, kPcmData})}),
     WIOERR_NOERROR, MORVANTE_ERR_NONE, MORVANTE_ERR_NOTADPCM, "Name"},
    {"ZerosBeforeTheRiffOffTheGrid",
     fx::cat({fx::zeros(200004), fx::wave({kPcmFmt, kInfo, kPcmData})}), WIOERR_FILEERROR,
     MORVANTE_ERR_OPENFAILED, MORVANTE_ERR_OPENFAILED},
    {"ZerosBetweenTheChunks", fx::wave({kPcmFmt, kInfo, fx::zeros(100000), kPcmData}),
     WIOERR_NOERROR, MORVANTE_ERR_NONE, MORVANTE_ERR_NOTADPCM, "Name"},
    {"PcmWithoutAverageRate",
     fx::wave({fx::chunk("fmt ", fx::fmtRaw(1, 1, 11025, 0, 2, 16)), kInfo, kPcmData}),
     WIOERR_NOERROR, MORVANTE_ERR_NONE, MORVANTE_ERR_NOTADPCM, "Name"},
};

class HostileFiles : public LibraryTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileFiles, GetTheirResult) {
    const Hostile &c = GetParam();
    const std::string in = tmp.write("in.wav", c.file);
    tWAVEIOCB *wio = nullptr;
    EXPECT_EQ(wioFileOpen(&wio, in.c_str(), 0), c.open);
    if (wio) wioFileClose(&wio, 0);

    char text[256] = "untouched";
    GETINFOTEXT(in.c_str(), text, MORVANTE_INFO_INAM);
    EXPECT_EQ(std::string(text), c.inam.value_or("untouched"));

    const std::string out = tmp.file("out.wav");
    for (bool toPcm : {false, true}) {
        tmp.write("out.wav", fx::str("kept"));
        const int32_t r = toPcm ? CONVERT2PCM(0, in.c_str(), out.c_str(), 16)
                                : CONVERT2ADPCM(0, in.c_str(), out.c_str());
        EXPECT_EQ(r, toPcm ? c.toPcm : c.toAdpcm)
            << (toPcm ? "CONVERT2PCM: " : "CONVERT2ADPCM: ") << MorvanteGetErrorText();
        if (r != MORVANTE_ERR_NONE) {
            EXPECT_EQ(fx::readFile(out), fx::str("kept"))
                << "a failed conversion leaves the file as it was";
            continue;
        }
        // What a conversion wrote opens again, in the other format.
        ASSERT_EQ(wioFileOpen(&wio, out.c_str(), 0), WIOERR_NOERROR);
        EXPECT_EQ(wio->wfx.wFormatTag, toPcm ? WAVE_FORMAT_PCM : WAVE_FORMAT_ADPCM);
        wioFileClose(&wio, 0);
    }
    // The tool on the same file: an answer or a one-line message, never a crash.
    const auto r = fx::run(fx::shq(MORVANTE_CLI_PATH) + " --yes info " + fx::shq(in));
    EXPECT_EQ(r.status, c.open == WIOERR_NOERROR || c.fRepaired ? 0 : 1) << r.err;

    size_t files = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(tmp.path()))
        ++files;
    EXPECT_EQ(files, 2u) << "no temporary file is left";
}

// The tool's commands on every hostile file: whatever it writes with exit
// status 0 opens in sox and libsndfile (a file only we can read is a file
// lost to the user), and info and play never take more than 64 MiB whatever
// the header claims.
TEST_P(HostileFiles, WhatTheToolWritesOpensInPeersAndItsLooksStaySmall) {
    const Hostile &c = GetParam();
    const std::string in = tmp.write("in.wav", c.file);
    const std::string cli = fx::shq(MORVANTE_CLI_PATH);
    const bool peers = fx::havePeers({"sox", "sndfile-info"});
    for (const char *verb : {"encode", "decode"}) {
        SCOPED_TRACE(verb);
        const std::string out = tmp.file(std::string(verb) + ".wav");
        const auto r = fx::run(cli + " -y -q " + verb + " " + fx::shq(in) + " " + fx::shq(out));
        if (r.status != 0 || !peers) continue;
        const auto sox = fx::run("sox --i " + fx::shq(out));
        EXPECT_EQ(sox.status, 0) << sox.err;
        const auto sf = fx::run("sndfile-info " + fx::shq(out));
        EXPECT_EQ(sf.out.find("Error"), std::string::npos) << sf.out;
        EXPECT_NE(sf.out.find("Frames      : "), std::string::npos) << sf.out;
    }
    if (fx::kSanitized) return;
    for (const char *look : {"info", "play --device null --quiet"}) {
        SCOPED_TRACE(look);
        const std::string command = "exec " + cli + " -y " + look + " " + fx::shq(in);
        const auto free = fx::run(command);
        const auto limited = fx::run("ulimit -v 65536; " + command);
        // An answer or a one-line refusal, and the same one within the limit.
        EXPECT_TRUE(free.status == 0 || free.status == 1) << free.err;
        EXPECT_EQ(limited.status, free.status) << limited.err;
        EXPECT_EQ(limited.err, free.err);
    }
}

// A sample reader on every hostile file, from its path and from memory:
// an error, or samples that add up to the count it gives, through reads and
// seeks anywhere; never a crash.
TEST_P(HostileFiles, AReaderRefusesThemOrReadsThem) {
    const Hostile &c = GetParam();
    const std::string in = tmp.write("in.wav", c.file);
    for (bool fMemory : {false, true}) {
        SCOPED_TRACE(fMemory ? "memory" : "file");
        MorvanteReader *r = nullptr;
        const int32_t e = fMemory ? MorvanteReaderOpenMemory(c.file.data(), c.file.size(), &r)
                                  : MorvanteReaderOpen(in.c_str(), &r);
        if (e != MORVANTE_ERR_NONE) {
            EXPECT_EQ(r, nullptr);
            // A file the parser takes is refused only for its format.
            if (c.open == WIOERR_NOERROR) {
                EXPECT_EQ(e, MORVANTE_ERR_BADSOURCE);
            }
            continue;
        }
        ASSERT_TRUE(c.open == WIOERR_NOERROR || c.fRepaired)
            << "a file the parser refuses opens no reader, unless its sizes were repaired";
        MorvanteReaderInfo info{};
        info.cbStruct = sizeof info;
        ASSERT_EQ(MorvanteReaderGetInfo(r, &info), MORVANTE_ERR_NONE);
        std::vector<int16_t> buf(size_t(4096) * info.nChannels);
        uint64_t total = 0;
        for (int64_t n; (n = MorvanteReaderRead(r, buf.data(), 4096)) > 0;)
            total += uint64_t(n);
        EXPECT_EQ(total, info.qwFrames);
        for (uint64_t at : {info.qwFrames / 2, uint64_t(0), info.qwFrames}) {
            ASSERT_EQ(MorvanteReaderSeek(r, at), MORVANTE_ERR_NONE);
            std::vector<float> f(size_t(700) * info.nChannels);
            EXPECT_EQ(MorvanteReaderReadFloat(r, f.data(), 700),
                      int64_t(std::min<uint64_t>(700, info.qwFrames - at)));
        }
        MorvanteReaderClose(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileFiles, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return info.param.name; });

} // namespace

// ---------------------------------------------------------------------------
// Sources that are not files: refused at once, before any read, without
// waiting for a writer.

namespace {

struct NotAFile {
    const char *name;
    std::string (*make)(const fx::TempDir &); // the source's path
};

std::string makeFifo(const fx::TempDir &tmp) {
    const std::string p = tmp.file("fifo.wav");
    return ::mkfifo(p.c_str(), 0600) == 0 ? p : "";
}

std::string makeSocket(const fx::TempDir &tmp) {
    const std::string p = tmp.file("sock.wav");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (p.size() >= sizeof a.sun_path) return "";
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = s >= 0 && ::bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    if (s >= 0) ::close(s); // the socket file stays
    return ok ? p : "";
}

const NotAFile kNotFiles[] = {
    {"Fifo", makeFifo},
    {"Socket", makeSocket},
    {"DevZero", [](const fx::TempDir &) { return std::string("/dev/zero"); }},
    {"DevNull", [](const fx::TempDir &) { return std::string("/dev/null"); }},
};

void PrintTo(const NotAFile &c, std::ostream *os) {
    *os << c.name;
}

class NotAFileSource : public LibraryTest, public ::testing::WithParamInterface<NotAFile> {};

// Every way in: the open, the INFO lookups, both conversions, playback. Run in
// a child process with an alarm, so that a source that blocks fails the test
// instead of hanging it.
std::string refusalsOf(const std::string &in, const std::string &out) {
    std::string bad;
    auto check = [&](bool ok, const char *what) {
        if (!ok) bad += std::string(what) + "; ";
    };
    auto reason = [&](const char *what) {
        check(std::string(MorvanteGetErrorReason()) == "not a regular file", what);
    };
    tWAVEIOCB *wio = nullptr;
    check(wioFileOpen(&wio, in.c_str(), 0) == WIOERR_FILEERROR && !wio, "wioFileOpen");
    char text[64] = "untouched";
    check(GETINFOTEXT(in.c_str(), text, MORVANTE_INFO_INAM) == 0 &&
              std::string(text) == "untouched" && MorvanteGetLastError() == MORVANTE_ERR_OPENFAILED,
          "GETINFOTEXT");
    reason("GETINFOTEXT reason");
    check(GETINFOTEXTN(in.c_str(), text, sizeof text, MORVANTE_INFO_INAM) == -1, "GETINFOTEXTN");
    reason("GETINFOTEXTN reason");
    check(CONVERT2ADPCM(0, in.c_str(), out.c_str()) == MORVANTE_ERR_OPENFAILED, "CONVERT2ADPCM");
    reason("CONVERT2ADPCM reason");
    check(CONVERT2PCM(0, in.c_str(), out.c_str(), 16) == MORVANTE_ERR_OPENFAILED, "CONVERT2PCM");
    reason("CONVERT2PCM reason");
    MorvanteSetOutputDevice(MORVANTE_DEVICE_NULL);
    check(PLAYFROMDISK(0, in.c_str(), 0) == MORVANTE_ERR_PLAYFAILED, "PLAYFROMDISK");
    return bad;
}

TEST_P(NotAFileSource, IsRefusedAtOnce) {
    const std::string in = GetParam().make(tmp);
    ASSERT_FALSE(in.empty()) << "could not make the source";
    const std::string out = tmp.file("out.wav");
    EXPECT_EXIT(
        {
            ::alarm(20); // far beyond what a refusal takes; only a hang reaches it
            const std::string bad = refusalsOf(in, out);
            if (!bad.empty()) std::fprintf(stderr, "wrong: %s\n", bad.c_str());
            std::_Exit(bad.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "a refusal in every call, none blocking";
    EXPECT_FALSE(std::filesystem::exists(out));

    const auto r = fx::run("timeout 20 " + fx::shq(MORVANTE_CLI_PATH) + " info " + fx::shq(in));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "morvante: cannot open '" + in + "': not a regular file\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotAFileSource, ::testing::ValuesIn(kNotFiles),
                         [](const auto &info) { return info.param.name; });

} // namespace
