// The calls a host that shows, plays and writes files needs besides the
// exports, tried through the public header alone: wave file and playback
// handles, the tables of error names and INFO fields, the default answer of
// a message box and the PCM file writer.
#include "morvante.h"
#include "support/fixture.h"
#include "support/libtest.h"
#include "support/playback_fixture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

using fx::Bytes;

namespace {

// ---------------------------------------------------------------- tables

TEST(HostTables, EveryErrorNumberHasItsOwnName) {
    const int32_t numbers[] = {
        MORVANTE_ERR_NONE,        MORVANTE_ERR_OPENFAILED, MORVANTE_ERR_BADSOURCE,
        MORVANTE_ERR_NOHEADERMEM, MORVANTE_ERR_BADHEADER,  MORVANTE_ERR_DESTCORRUPT,
        MORVANTE_ERR_NOTADPCM,    MORVANTE_ERR_NOTPCM,     MORVANTE_ERR_DEVICEINUSE,
        MORVANTE_ERR_NOTPLAYABLE, MORVANTE_ERR_PLAYFAILED, MORVANTE_ERR_PLAYREAD,
        MORVANTE_ERR_NOFORMAT,    MORVANTE_ERR_NOTWAVE,    MORVANTE_ERR_NOMEM,
        MORVANTE_ERR_NOFACT,      MORVANTE_ERR_BADINFO,    MORVANTE_ERR_UNKNOWNINFO,
        MORVANTE_ERR_BADPARAM,    MORVANTE_ERR_NOITEM,     MORVANTE_ERR_NOTPLAYING,
        MORVANTE_ERR_STOPPED,     MORVANTE_ERR_DESTEXISTS, MORVANTE_ERR_DAMAGED};
    // The set holds strings and not pointers, so two numbers with equal text collide even when the
    // text is stored twice.
    std::set<std::string> names;
    for (int32_t n : numbers) {
        const char *name = MorvanteGetErrorName(n);
        // Fatal, because the lines below would build a string from a null pointer.
        ASSERT_NE(name, nullptr) << n;
        EXPECT_STRNE(name, "failed") << n << " has no name of its own";
        EXPECT_TRUE(names.insert(name).second) << n << " shares its name: " << name;
    }
    // Numbers without an entry, negative and extreme ones among them, give the common word rather
    // than null, so a host can print the result unchecked.
    for (int32_t unknown : {-1, 6, 11, 99, INT32_MIN})
        EXPECT_STREQ(MorvanteGetErrorName(unknown), "failed") << unknown;
    // A phrase that follows the file's name.
    EXPECT_STREQ(MorvanteGetErrorName(MORVANTE_ERR_NOFORMAT), "has no 'fmt ' chunk");
    EXPECT_STREQ(MorvanteGetErrorName(MORVANTE_ERR_DESTCORRUPT), "could not be written");
}

TEST(HostTables, InfoFieldTableMatchesTheFieldNumbers) {
    struct Row {
        int32_t field;
        const char *id, *name;
    };
    const Row rows[] = {{MORVANTE_INFO_IARL, "IARL", "Archival Location"},
                        {MORVANTE_INFO_ICMT, "ICMT", "Comments"},
                        {MORVANTE_INFO_INAM, "INAM", "Name"},
                        {MORVANTE_INFO_ISFT, "ISFT", "Software"},
                        {MORVANTE_INFO_ITCH, "ITCH", "Technician"}};
    for (const Row &r : rows) {
        EXPECT_STREQ(MorvanteGetInfoFieldId(r.field), r.id) << r.field;
        EXPECT_STREQ(MorvanteGetInfoFieldName(r.field), r.name) << r.field;
    }
    // The rows above pin five fields by value; this loop goes over the whole range and asks of
    // each id that it is 4 characters long, as a RIFF id must be, and unlike the others.
    std::set<std::string> ids;
    for (int32_t f = 0; f < MORVANTE_INFO_COUNT; ++f) {
        ASSERT_NE(MorvanteGetInfoFieldId(f), nullptr) << f;
        EXPECT_EQ(std::strlen(MorvanteGetInfoFieldId(f)), 4u) << f;
        EXPECT_TRUE(ids.insert(MorvanteGetInfoFieldId(f)).second) << f;
    }
    // The count is the first number past the table. The cast gives the list a single type, which
    // its deduction needs.
    for (int32_t outside : {-1, int32_t(MORVANTE_INFO_COUNT), 1000}) {
        EXPECT_EQ(MorvanteGetInfoFieldId(outside), nullptr) << outside;
        EXPECT_EQ(MorvanteGetInfoFieldName(outside), nullptr) << outside;
    }
}

TEST(HostTables, DefaultButtonOfEachStyle) {
    struct Case {
        uint32_t style;
        int32_t answer;
    };
    // In these rows the icon and modality bits leave the answer alone; the set of buttons and the
    // default-button bit decide it.
    const Case cases[] = {
        {MORVANTE_MB_OK, MORVANTE_IDOK},
        {MORVANTE_MB_OK | MORVANTE_MB_ICONEXCLAMATION, MORVANTE_IDOK},
        {MORVANTE_MB_YESNO, MORVANTE_IDYES},
        {MORVANTE_MB_YESNO | MORVANTE_MB_ICONEXCLAMATION | MORVANTE_MB_TASKMODAL, MORVANTE_IDYES},
        {MORVANTE_MB_YESNO | 0x0100u, MORVANTE_IDNO}, // the second button by default
    };
    for (const Case &c : cases)
        EXPECT_EQ(MorvanteGetDefaultButton(c.style), c.answer) << std::hex << c.style;
}

// ---------------------------------------------------------------- wave files

class WaveFileHandle : public LibraryTest {
  protected:
    // The handle is closed before the base class tears down. It may be null here, which the close
    // accepts.
    void TearDown() override {
        MorvanteWaveClose(h);
        LibraryTest::TearDown();
    }
    // The pointer is cleared right after the close, so that an open that fails early cannot leave
    // a closed handle for TearDown to close again. Each call writes over the same w.wav.
    int32_t open(const Bytes &file) {
        MorvanteWaveClose(h);
        h = nullptr;
        return MorvanteWaveOpen(tmp.write("w.wav", file).c_str(), &h);
    }
    // The size must be set before the call, which refuses a record without it. The rest starts at
    // zero, so a field the library leaves out reads as 0.
    MorvanteWaveInfo info() {
        MorvanteWaveInfo w{};
        w.cbStruct = sizeof w;
        EXPECT_EQ(MorvanteWaveGetInfo(h, &w), MORVANTE_ERR_NONE);
        return w;
    }
    // Asks for index 0, 1, 2 and so on until the library says there is no such item. Another error
    // ends the loop as well, as a failed expectation, so it cannot run for ever. The records are
    // copied with their text pointers, not with the characters behind them.
    std::vector<MorvanteInfoItem> items() {
        std::vector<MorvanteInfoItem> all;
        for (uint32_t i = 0;; ++i) {
            MorvanteInfoItem it{};
            it.cbStruct = sizeof it;
            const int32_t r = MorvanteWaveGetInfoItem(h, i, &it);
            if (r != MORVANTE_ERR_NONE) {
                EXPECT_EQ(r, MORVANTE_ERR_NOITEM);
                break;
            }
            all.push_back(it);
        }
        return all;
    }
    MorvanteWaveFile *h = nullptr;
};

TEST_F(WaveFileHandle, PcmFormatDataAndItemsInTableOrder) {
    // The list is stored as ISFT, IART, INAM and must come back as IART, INAM, ISFT, the order of
    // the library's table.
    ASSERT_EQ(open(fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 22050, 16)),
                             fx::infoList({{"ISFT", "tool"}, {"IART", "Band"}, {"INAM", "a\x1b"}}),
                             fx::chunk("data", fx::zeros(22050 * 4 / 2))})),
              MORVANTE_ERR_NONE);
    // The expected numbers follow from 2 channels of 16 bits, 4 bytes a frame: 22050 * 4 = 88200
    // bytes a second, half a second of data is 44100 bytes, and 44100 / 4 = 11025 frames or 500
    // ms.
    const MorvanteWaveInfo w = info();
    EXPECT_EQ(w.wFormatTag, 1);
    EXPECT_EQ(w.nChannels, 2);
    EXPECT_EQ(w.nSamplesPerSec, 22050u);
    EXPECT_EQ(w.nAvgBytesPerSec, 88200u);
    EXPECT_EQ(w.nBlockAlign, 4);
    EXPECT_EQ(w.wBitsPerSample, 16);
    EXPECT_EQ(w.wSamplesPerBlock, 0);
    EXPECT_EQ(w.dwDataBytes, 44100u);
    EXPECT_EQ(w.dwFrames, 11025u);
    EXPECT_EQ(w.dwDurationMs, 500u);
    EXPECT_EQ(w.dwDataFrames, 11025u);
    EXPECT_EQ(w.dwDataDurationMs, 500u);
    EXPECT_STREQ(w.szFormatName, "PCM");
    ASSERT_EQ(w.nInfoItems, 3u);

    const auto all = items();
    // Fatal, since the loop below indexes three items.
    ASSERT_EQ(all.size(), 3u);
    struct Want {
        const char *id;
        int32_t field;
        const char *name;
        std::string text;
    };
    const Want want[] = {{"IART", MORVANTE_INFO_IART, "Artist", "Band"},
                         {"INAM", MORVANTE_INFO_INAM, "Name", "a\x1b"},
                         {"ISFT", MORVANTE_INFO_ISFT, "Software", "tool"}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i].id);
        EXPECT_STREQ(all[i].szId, want[i].id);
        EXPECT_EQ(all[i].iField, want[i].field);
        EXPECT_STREQ(all[i].pszName, want[i].name);
        // The string is built from the count, so the length is checked along with the text: "Band"
        // must report 4, without its terminator, and the control character in the other item must
        // arrive unchanged.
        EXPECT_EQ(std::string(all[i].pText, all[i].cchText), want[i].text);
    }
    EXPECT_EQ(MorvanteGetLastError(), MORVANTE_ERR_NONE) << "the handle calls leave it";
}

TEST_F(WaveFileHandle, AdpcmFramesWithAndWithoutFact) {
    // Blocks of 256 bytes hold 500 frames each, so the 512 data bytes used below have room for
    // 1000. The fact chunk says 900, which tells the two sources of the frame count apart.
    const Bytes fmt = fx::chunk("fmt ", fx::fmtAdpcm(1, 11025, 256, 500));
    ASSERT_EQ(
        open(fx::wave({fmt, fx::chunk("fact", fx::le32(900)), fx::chunk("data", fx::zeros(512))})),
        MORVANTE_ERR_NONE);
    MorvanteWaveInfo w = info();
    EXPECT_EQ(w.wFormatTag, 2);
    EXPECT_EQ(w.wSamplesPerBlock, 500);
    EXPECT_EQ(w.dwFrames, 900u) << "the fact count";
    EXPECT_STREQ(w.szFormatName, "ADPCM");
    EXPECT_EQ(w.nInfoItems, 0u);

    // The reply has to be in place before the open, because the question is asked while the file
    // is being opened.
    answer = MORVANTE_IDYES; // open it without "fact"
    ASSERT_EQ(open(fx::wave({fmt, fx::chunk("data", fx::zeros(512))})), MORVANTE_ERR_NONE);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().caption, "Missing 'fact' chunk") << "no function name for a person";
    w = info();
    // Without "fact" the frames are those its two blocks of 500 hold.
    EXPECT_EQ(w.dwFrames, 1000u);
    // Whole-number division: 1000000 / 11025 is 90.7, so 90 ms is expected.
    EXPECT_EQ(w.dwDurationMs, 1000u * 1000 / 11025);
    EXPECT_GT(w.dwDataFrames, 0u) << "the data still holds frames";
    EXPECT_GT(w.dwDataDurationMs, 0u);
}

TEST_F(WaveFileHandle, RecordsStartWithTheirSize) {
    ASSERT_EQ(open(fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)),
                             fx::infoList({{"INAM", "x"}}), fx::chunk("data", fx::zeros(8))})),
              MORVANTE_ERR_NONE);
    MorvanteWaveInfo small{};
    // One byte short of the record is enough to be refused.
    small.cbStruct = sizeof small - 1;
    EXPECT_EQ(MorvanteWaveGetInfo(h, &small), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(small.nSamplesPerSec, 0u) << "nothing written into a record too small";

    // A record of a later, longer version: its tail is left as it was.
    struct Longer {
        MorvanteWaveInfo v1;
        uint32_t later;
    } longer{};
    longer.v1.cbStruct = sizeof longer;
    // A pattern other than zero, so that a library clearing the whole of cbStruct bytes would be
    // noticed.
    longer.later = 0xA5A5A5A5;
    EXPECT_EQ(MorvanteWaveGetInfo(h, &longer.v1), MORVANTE_ERR_NONE);
    // The caller's size must come back unchanged, not replaced by the size the library knows.
    EXPECT_EQ(longer.v1.cbStruct, sizeof longer);
    EXPECT_EQ(longer.v1.nSamplesPerSec, 8000u);
    EXPECT_EQ(longer.later, 0xA5A5A5A5u);

    MorvanteInfoItem it{};
    it.cbStruct = 4;
    EXPECT_EQ(MorvanteWaveGetInfoItem(h, 0, &it), MORVANTE_ERR_BADPARAM);
    it.cbStruct = sizeof it;
    // The file has a single item, so index 1 is the first one past the end.
    EXPECT_EQ(MorvanteWaveGetInfoItem(h, 1, &it), MORVANTE_ERR_NOITEM);
    EXPECT_EQ(MorvanteWaveGetInfoItem(nullptr, 0, &it), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(MorvanteWaveGetInfo(nullptr, &longer.v1), MORVANTE_ERR_BADPARAM);
    // There is no result to compare; the call passes by returning.
    MorvanteWaveClose(nullptr);
}

TEST_F(WaveFileHandle, OpenFailuresHaveTheirOwnNumbers) {
    const Bytes pcm = fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8));
    // A block of 256 bytes holds 505 samples at 8000 a second, which gives 8000 * 256 / 505 = 4055
    // bytes a second. The row that uses this format has no fact chunk, and that is what raises the
    // question.
    const Bytes ima = fx::chunk("fmt ", fx::fmtRaw(0x11, 1, 8000, 4055, 256, 4, 2, fx::le16(505)));
    struct Case {
        const char *what;
        Bytes file;
        int32_t answer; // to the open's question, if it asks one
        int32_t result;
    };
    // The first two rows have a yes ready, so their failure cannot come from a refused question.
    // The last two answer no, and each refusal must give the number of its own question.
    const Case cases[] = {
        {"not RIFF", fx::str("hello"), MORVANTE_IDYES, MORVANTE_ERR_NOTWAVE},
        {"no fmt", fx::wave({fx::chunk("data", fx::zeros(2))}), MORVANTE_IDYES,
         MORVANTE_ERR_NOFORMAT},
        {"no fact, refused", fx::wave({ima, fx::chunk("data", fx::zeros(2))}), MORVANTE_IDNO,
         MORVANTE_ERR_NOFACT},
        {"unknown item, refused",
         fx::wave({pcm, fx::infoList({{"ABCD", "?"}}), fx::chunk("data", fx::zeros(2))}),
         MORVANTE_IDNO, MORVANTE_ERR_UNKNOWNINFO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        answer = c.answer;
        // A junk value that is not null tells a handle cleared by the failing open from one it
        // left alone.
        h = reinterpret_cast<MorvanteWaveFile *>(&answer); // must be set to null
        EXPECT_EQ(MorvanteWaveOpen(tmp.write("f.wav", c.file).c_str(), &h), c.result);
        EXPECT_EQ(h, nullptr);
        EXPECT_STRNE(MorvanteGetErrorName(c.result), "failed");
    }
    // A missing file shares its number with a file that is not RIFF; the reason text is what tells
    // them apart.
    EXPECT_EQ(MorvanteWaveOpen(tmp.file("missing.wav").c_str(), &h), MORVANTE_ERR_NOTWAVE);
    EXPECT_STREQ(MorvanteGetErrorReason(), "No such file or directory");
    const std::string fifo = tmp.file("fifo.wav");
    // Opening a pipe for reading normally waits for a writer, and none comes here. The call has to
    // turn the path down without that wait, or the test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(MorvanteWaveOpen(fifo.c_str(), &h), MORVANTE_ERR_NOTWAVE);
    EXPECT_STREQ(MorvanteGetErrorReason(), "not a regular file");
    EXPECT_EQ(MorvanteWaveOpen(nullptr, &h), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(MorvanteWaveOpen(fifo.c_str(), nullptr), MORVANTE_ERR_BADPARAM);
    // A good open clears the reason of the failed one before it.
    EXPECT_EQ(open(fx::wave({pcm, fx::chunk("data", fx::zeros(2))})), MORVANTE_ERR_NONE);
    EXPECT_STREQ(MorvanteGetErrorReason(), "");
}

// ---------------------------------------------------------------- playback

class PlaybackHandle : public PlaybackTest {
  protected:
    // Closing also stops a sound that still plays, so a test that a fatal assertion ended early
    // does not leave its device open for the next one.
    void TearDown() override {
        MorvantePlaybackClose(hp);
        PlaybackTest::TearDown();
    }
    // Unlike open() above, this does not close an earlier playback. A test that opens a second one
    // must close hp first, or the first handle is lost.
    int32_t openPlay(const Bytes &file) {
        return MorvantePlaybackOpen(tmp.write("p.wav", file).c_str(), &hp);
    }
    // Sets the size and leaves the other fields alone, so that a caller can see whether a refused
    // call wrote to them.
    int32_t position(MorvantePlayPosition *p) {
        p->cbStruct = sizeof *p;
        return MorvantePlaybackGetPosition(hp, p);
    }
    MorvantePlayback *hp = nullptr;
};

// i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern along, so that buffers played
// twice or out of order show. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 in 8 bits.
Bytes sound(size_t bytes) {
    Bytes data(bytes);
    for (size_t i = 0; i < bytes; ++i)
        data[i] = uint8_t(i * 7 + i / 251);
    return data;
}

TEST_F(PlaybackHandle, PlaysWhileTheHostDispatchesAndReportsThePosition) {
    WaveOutScript script;
    // Buffers now finish when the test says so through waveOutTestComplete, not with time, which
    // makes the positions below exact.
    script.fManual = true;
    waveOutTestReset(script);
    const Bytes data = sound(8000 * 2); // 2 s of 8-bit mono at 8000 Hz: five buffers
    ASSERT_EQ(
        openPlay(fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)), fx::chunk("data", data)})),
        MORVANTE_ERR_NONE);
    MorvanteWaveInfo w{};
    w.cbStruct = sizeof w;
    ASSERT_EQ(MorvantePlaybackGetInfo(hp, &w), MORVANTE_ERR_NONE);
    EXPECT_EQ(w.dwDurationMs, 2000u);

    MorvantePlayPosition pos{};
    EXPECT_EQ(position(&pos), MORVANTE_ERR_NOTPLAYING);
    EXPECT_EQ(MorvantePlaybackIsPlaying(hp), 0);
    ASSERT_EQ(MorvantePlaybackStart(hp), MORVANTE_ERR_NONE);
    // The refused second start must not disturb the first, so the next line asks whether it still
    // plays.
    EXPECT_EQ(MorvantePlaybackStart(hp), MORVANTE_ERR_BADPARAM) << "it plays already";
    EXPECT_EQ(MorvantePlaybackIsPlaying(hp), 1);
    ASSERT_EQ(position(&pos), MORVANTE_ERR_NONE);
    // Buffers are queued by now but none has finished; the position counts what has played, not
    // what was handed over.
    EXPECT_EQ(pos.dwFrames, 0u);

    // Two buffers of 400 ms play; their notifications reach the host's loop.
    ASSERT_EQ(waveOutTestComplete(2), 2u);
    int32_t code = 0;
    // The result is the number of messages dispatched, one for each finished buffer.
    EXPECT_EQ(MorvanteWaitMessages(1000, &code), 2);
    ASSERT_EQ(position(&pos), MORVANTE_ERR_NONE);
    // A buffer of 400 ms holds 3200 frames of one byte, so two make 6400, and 6400 * 1000 / 8000 =
    // 800 ms.
    EXPECT_EQ(pos.dwFrames, 6400u);
    EXPECT_EQ(pos.dwMs, 800u);

    // One buffer finishes per round and its message is dispatched before the next. The dispatch is
    // what moves the playback on and at last ends it, so finishing buffers without it would keep
    // this loop going.
    while (MorvantePlaybackIsPlaying(hp)) {
        waveOutTestComplete(1);
        ASSERT_NE(MorvanteWaitMessages(1000, &code), MORVANTE_QUIT);
    }
    EXPECT_EQ(cap().played, data) << "every byte, in order";
    EXPECT_EQ(position(&pos), MORVANTE_ERR_NOTPLAYING);
    EXPECT_EQ(pos.dwFrames, 6400u) << "left as it was";
}

TEST_F(PlaybackHandle, StopEndsTheSoundAtOnceAndAStartBeginsAgain) {
    waveOutSelectTestDevice(TestDevice::Capture);
    // A minute of sound, much more than the playback hands to the device before the stop.
    const Bytes data = sound(8000 * 60);
    ASSERT_EQ(
        openPlay(fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)), fx::chunk("data", data)})),
        MORVANTE_ERR_NONE);
    ASSERT_EQ(MorvantePlaybackStart(hp), MORVANTE_ERR_NONE);
    EXPECT_EQ(MorvantePlaybackStop(hp), MORVANTE_ERR_NONE);
    EXPECT_EQ(MorvantePlaybackIsPlaying(hp), 0);
    EXPECT_EQ(waveOutOpenDevices(), 0);
    // The capture keeps growing over several starts, so this size marks where the second one's
    // bytes begin.
    const size_t first = cap().played.size();
    ASSERT_GT(first, 0u);
    EXPECT_LT(first, data.size()) << "stopped before the end";

    ASSERT_EQ(MorvantePlaybackStart(hp), MORVANTE_ERR_NONE);
    MorvantePlaybackStop(hp);
    const Bytes again(cap().played.begin() + long(first), cap().played.end());
    ASSERT_FALSE(again.empty());
    // Resuming after the stop would give the bytes from offset first onwards; starting over gives
    // the first bytes of the data once more.
    EXPECT_TRUE(std::equal(again.begin(), again.end(), data.begin()))
        << "the second start plays from the beginning";
    // Close stops a playback that still plays.
    ASSERT_EQ(MorvantePlaybackStart(hp), MORVANTE_ERR_NONE);
    MorvantePlaybackClose(hp);
    // Cleared so that TearDown does not close the same handle twice.
    hp = nullptr;
    EXPECT_EQ(waveOutOpenDevices(), 0);
}

TEST_F(PlaybackHandle, StartFailuresAndBadHandles) {
    // A format nothing here reads (G.711 plays, as the reader reads it).
    ASSERT_EQ(openPlay(fx::wave({fx::chunk("fmt ", fx::fmtRaw(0x55, 1, 8000, 8000, 1, 8, 0)),
                                 fx::chunk("fact", fx::le32(10)), fx::chunk("data", sound(10))})),
              MORVANTE_ERR_NONE);
    // The open accepted this file: whether a format can be played is decided at the start, so a
    // host can still show the details of a file it cannot play.
    EXPECT_EQ(MorvantePlaybackStart(hp), MORVANTE_ERR_NOTPLAYABLE);
    MorvantePlaybackClose(hp);
    hp = nullptr;

    WaveOutScript busy;
    busy.wOpenResult = 4; // the device is in use
    // The script is set before the start, which is when the device is opened and the error
    // appears; the open of the file still succeeds.
    waveOutTestReset(busy);
    ASSERT_EQ(openPlay(fx::wave(
                  {fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)), fx::chunk("data", sound(100))})),
              MORVANTE_ERR_NONE);
    EXPECT_EQ(MorvantePlaybackStart(hp), MORVANTE_ERR_DEVICEINUSE);
    EXPECT_EQ(MorvantePlaybackIsPlaying(hp), 0);

    MorvantePlayback *none = nullptr;
    EXPECT_EQ(MorvantePlaybackOpen(tmp.file("missing.wav").c_str(), &none), MORVANTE_ERR_NOTWAVE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(MorvantePlaybackStart(nullptr), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(MorvantePlaybackStop(nullptr), MORVANTE_ERR_BADPARAM);
    // This call answers a yes-or-no question, so a null handle gives 0 and not an error number.
    EXPECT_EQ(MorvantePlaybackIsPlaying(nullptr), 0);
    MorvantePlaybackClose(nullptr);
}

// A playback of a file the host holds open reads that open: the file may be
// gone from its path and the host's handle closed, and it still plays whole,
// as often as it is started.
TEST_F(PlaybackHandle, OpenWavePlaysTheHostsOpenFile) {
    waveOutSelectTestDevice(TestDevice::Capture);
    const Bytes data = sound(8000 * 3);
    const std::string path =
        tmp.write("w.wav", fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)),
                                     fx::infoList({{"INAM", "Name"}}), fx::chunk("data", data)}));
    MorvanteWaveFile *h = nullptr;
    ASSERT_EQ(MorvanteWaveOpen(path.c_str(), &h), MORVANTE_ERR_NONE);
    // The order matters: the playback is made from the open handle, then the handle is closed and
    // the path removed. What plays afterwards can come neither from the path nor from the host's
    // handle.
    ASSERT_EQ(MorvantePlaybackOpenWave(h, &hp), MORVANTE_ERR_NONE);
    MorvanteWaveClose(h);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    MorvanteWaveInfo w{};
    w.cbStruct = sizeof w;
    ASSERT_EQ(MorvantePlaybackGetInfo(hp, &w), MORVANTE_ERR_NONE);
    EXPECT_EQ(w.dwDurationMs, 3000u);
    EXPECT_EQ(w.nInfoItems, 1u);
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(MorvantePlaybackStart(hp), MORVANTE_ERR_NONE) << round;
        int32_t code = 0;
        // A wait that times out returns 0 and fails the assertion, so a lost notification ends the
        // test instead of looping for ever.
        while (MorvantePlaybackIsPlaying(hp))
            ASSERT_GT(MorvanteWaitMessages(1000, &code), 0);
        // The capture adds up over the rounds: 24000 bytes after the first, 48000 after the
        // second.
        EXPECT_EQ(cap().played.size(), data.size() * size_t(round));
    }
    // The second round's bytes begin at offset 24000 and must again be the whole sound from its
    // start.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), cap().played.begin() + long(data.size())));

    // The pointer is made non-null on purpose, to see that a failing open clears it.
    MorvantePlayback *none = reinterpret_cast<MorvantePlayback *>(8);
    EXPECT_EQ(MorvantePlaybackOpenWave(nullptr, &none), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(MorvantePlaybackOpenWave(nullptr, nullptr), MORVANTE_ERR_BADPARAM);
}

// The descriptor polls readable exactly while a message waits: a host's
// poll loop wakes for the device's notifications (posted from the device's
// own thread) and the quit message, and sleeps once they are dispatched.
TEST_F(PlaybackHandle, MessageDescriptorIsReadyExactlyWhileAMessageWaits) {
    const int fd = MorvanteGetMessageDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(MorvanteGetMessageDescriptor(), fd) << "one for the thread";
    // Polls without waiting unless a time is given, and counts just the readable flag, so an error
    // or hang-up alone does not pass as a message.
    auto ready = [&](int ms = 0) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
    };
    EXPECT_FALSE(ready());
    int32_t code = 0;
    MorvantePostQuitMessage(5);
    EXPECT_TRUE(ready());
    EXPECT_TRUE(ready()) << "looking does not take it";
    EXPECT_EQ(MorvanteDispatchMessages(&code), MORVANTE_QUIT);
    EXPECT_FALSE(ready());

    // The null device plays in real time on a thread of its own: 100 ms in
    // one buffer, whose notification wakes the poll.
    waveOutSelectDevice(WaveOutDevice::Null);
    // 800 bytes at 8000 a second are the 100 ms.
    ASSERT_EQ(openPlay(fx::wave(
                  {fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)), fx::chunk("data", sound(800))})),
              MORVANTE_ERR_NONE);
    ASSERT_EQ(MorvantePlaybackStart(hp), MORVANTE_ERR_NONE);
    EXPECT_FALSE(ready()) << "nothing has played yet";
    while (MorvantePlaybackIsPlaying(hp)) {
        // The time is an upper limit, not a delay: poll returns as soon as the notification comes,
        // and a lost one fails here instead of hanging.
        ASSERT_TRUE(ready(20000));
        EXPECT_GT(MorvanteDispatchMessages(&code), 0);
    }
    EXPECT_FALSE(ready());

    // Messages taken out of the queue when their device closes leave it
    // not ready either.
    waveOutSelectTestDevice(TestDevice::Scripted);
    // The playback was opened while the null device was chosen and is now started on the scripted
    // one, so the choice counts at the start. Finishing a buffer by hand leaves its message posted
    // and undispatched, the state that the stop below has to clear up.
    waveOutTestReset({.fManual = true});
    ASSERT_EQ(MorvantePlaybackStart(hp), MORVANTE_ERR_NONE);
    ASSERT_EQ(waveOutTestComplete(1), 1u);
    EXPECT_TRUE(ready());
    MorvantePlaybackStop(hp);
    EXPECT_FALSE(ready());
}

TEST_F(PlaybackHandle, WaitMessagesTimesOutAndReportsTheQuitMessage) {
    int32_t code = 0;
    // With nothing posted, the wait gives up after its 10 ms and returns 0, the count of messages
    // handled.
    EXPECT_EQ(MorvanteWaitMessages(10, &code), 0) << "nothing pending";
    MorvantePostQuitMessage(42);
    EXPECT_EQ(MorvanteWaitMessages(1000, &code), MORVANTE_QUIT);
    EXPECT_EQ(code, 42);
    // A time of 0 looks once without waiting.
    EXPECT_EQ(MorvanteWaitMessages(0, &code), 0) << "the quit message was taken out";
}

// ---------------------------------------------------------------- writer

class PcmWriter : public LibraryTest {
  protected:
    struct Calls {
        std::vector<std::pair<uint32_t, uint32_t>> pieces; // first frame, frames
        // Counted from 1. The default is far beyond the number of calls any test here makes, so by
        // default the writer is not stopped.
        uint32_t stopAt = UINT32_MAX;                      // the call that asks to stop
    };
    // The writer takes a plain function pointer, so this is static and reaches the fixture through
    // pUser. It fills 4 bytes a frame, which fits the 16-bit stereo of record() and would overrun
    // the buffer of a smaller format.
    static int32_t fill(void *user, uint32_t first, uint32_t n, void *data) {
        auto *c = static_cast<Calls *>(user);
        c->pieces.push_back({first, n});
        auto *p = static_cast<uint8_t *>(data);
        // Bytes that say where they are: frame index times 3, per byte of
        // the frame (4 bytes per frame below).
        for (uint32_t k = 0; k < n * 4; ++k)
            p[k] = uint8_t((first * 4 + k) * 3);
        // The piece has been added already, so with stopAt = 2 the second call is the one that
        // returns 1 and asks the writer to stop.
        return c->pieces.size() == c->stopAt ? 1 : 0;
    }
    // A valid record that tests change one field at a time. Its pUser points at the fixture's
    // calls, which may be emptied between writes but stays at the same address.
    MorvantePcmWrite record(uint32_t frames) {
        MorvantePcmWrite w{};
        w.cbStruct = sizeof w;
        w.nChannels = 2;
        w.wBitsPerSample = 16;
        w.nSamplesPerSec = 11025;
        w.dwFrames = frames;
        w.pfnFill = fill;
        w.pUser = &calls;
        return w;
    }
    Calls calls;
};

TEST_F(PcmWriter, WritesTheFileThroughTheChunkWritersInPieces) {
    // The array is neither in table order nor complete: INAM stands before IART, one text is empty
    // and one is null. The last two must both leave no trace in the file.
    const MorvanteInfoText items[] = {
        {"INAM", "Tone"}, {"IART", "odd"}, {"ICMT", ""}, {"ISFT", nullptr}};
    MorvantePcmWrite w = record(10000);
    w.pItems = items;
    w.nItems = 4;
    const std::string out = tmp.file("out.wav");
    ASSERT_EQ(MorvanteWritePcmFile(out.c_str(), &w), MORVANTE_ERR_NONE);

    // The same formula as in fill, over the offset in the whole data. A piece written at the wrong
    // place, or asked for with the wrong first frame, would break the match.
    Bytes data(10000 * 4);
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = uint8_t(k * 3);
    // Table order, each text with its terminator; empty texts write nothing.
    const Bytes want =
        fx::wave({fx::infoList({{"IART", "odd"}, {"INAM", "Tone"}}),
                  fx::chunk("fmt ", fx::fmtPcm(2, 11025, 16)), fx::chunk("data", data)});
    EXPECT_EQ(fx::readFile(out), want);
    // 4096 + 4096 + 1808 = 10000: full pieces follow each other without a gap, and the last one is
    // cut to what remains.
    const std::vector<std::pair<uint32_t, uint32_t>> pieces = {
        {0, 4096}, {4096, 4096}, {8192, 1808}};
    EXPECT_EQ(calls.pieces, pieces);

    // No items: no INFO list at all.
    w = record(3);
    // The same path is written again with less data, so nothing of the longer file may remain
    // behind the 3 frames, which are 12 bytes.
    ASSERT_EQ(MorvanteWritePcmFile(out.c_str(), &w), MORVANTE_ERR_NONE);
    EXPECT_EQ(fx::readFile(out),
              fx::wave({fx::chunk("fmt ", fx::fmtPcm(2, 11025, 16)),
                        fx::chunk("data", Bytes(data.begin(), data.begin() + 12))}));
}

TEST_F(PcmWriter, AStoppedOrRefusedWriteLeavesTheDestinationAsItWas) {
    const std::string out = tmp.write("out.wav", fx::str("precious"));
    // 20000 frames would take five pieces of at most 4096. The stop comes in the second, when part
    // of the sound has been made.
    MorvantePcmWrite w = record(20000);
    calls.stopAt = 2;
    EXPECT_EQ(MorvanteWritePcmFile(out.c_str(), &w), MORVANTE_ERR_STOPPED);
    EXPECT_EQ(calls.pieces.size(), 2u);
    EXPECT_EQ(fx::readFile(out), fx::str("precious"));
    // The destination must be the only entry left in the folder.
    for (const auto &e : std::filesystem::directory_iterator(tmp.path()))
        EXPECT_EQ(e.path().filename(), "out.wav") << "a temporary file was left";

    const MorvanteInfoText unknown[] = {{"ABCD", "x"}};
    const MorvanteInfoText shortId[] = {{"INA", "x"}};
    struct Case {
        const char *what;
        // Both item arrays are passed to each function, because lambdas that turn into plain
        // pointers cannot capture the locals above.
        void (*change)(MorvantePcmWrite &, const MorvanteInfoText *, const MorvanteInfoText *);
    };
    // Each row breaks one thing in a record that is otherwise good. The size in "record too small"
    // is one byte below the shortest accepted, which ends just before fNoReplace; "items missing"
    // claims one item while pItems is still null.
    const Case cases[] = {
        {"3 channels", [](MorvantePcmWrite &r, auto, auto) { r.nChannels = 3; }},
        {"0 channels", [](MorvantePcmWrite &r, auto, auto) { r.nChannels = 0; }},
        {"12 bits", [](MorvantePcmWrite &r, auto, auto) { r.wBitsPerSample = 12; }},
        {"rate 0", [](MorvantePcmWrite &r, auto, auto) { r.nSamplesPerSec = 0; }},
        {"no fill", [](MorvantePcmWrite &r, auto, auto) { r.pfnFill = nullptr; }},
        {"record too small", [](MorvantePcmWrite &r, auto,
                                auto) { r.cbStruct = offsetof(MorvantePcmWrite, fNoReplace) - 1; }},
        {"items missing", [](MorvantePcmWrite &r, auto, auto) { r.nItems = 1; }},
        {"id not in the table",
         [](MorvantePcmWrite &r, const MorvanteInfoText *u, auto) { r.pItems = u, r.nItems = 1; }},
        {"id of 3 characters",
         [](MorvantePcmWrite &r, auto, const MorvanteInfoText *s) { r.pItems = s, r.nItems = 1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The stopped write above left two pieces here. They are cleared so that an empty list
        // proves the refusal came before any call of fill.
        calls = {};
        w = record(100);
        c.change(w, unknown, shortId);
        EXPECT_EQ(MorvanteWritePcmFile(out.c_str(), &w), MORVANTE_ERR_BADPARAM);
        EXPECT_TRUE(calls.pieces.empty());
        EXPECT_EQ(fx::readFile(out), fx::str("precious"));
    }
    w = record(100);
    EXPECT_EQ(MorvanteWritePcmFile(nullptr, &w), MORVANTE_ERR_BADPARAM);
    EXPECT_EQ(MorvanteWritePcmFile(out.c_str(), nullptr), MORVANTE_ERR_BADPARAM);
}

// fNoReplace: what is at the path stays, whether it was there at the call or
// appeared while the samples were made; a record of the version before the
// field replaces as before.
TEST_F(PcmWriter, NoReplaceKeepsWhatIsThereOrAppears) {
    const std::string out = tmp.write("out.wav", fx::str("precious"));
    MorvantePcmWrite w = record(100);
    w.fNoReplace = 1;
    EXPECT_EQ(MorvanteWritePcmFile(out.c_str(), &w), MORVANTE_ERR_DESTEXISTS);
    EXPECT_TRUE(calls.pieces.empty()) << "refused before any sample is made";
    EXPECT_EQ(fx::readFile(out), fx::str("precious"));

    // A file that appears half way.
    struct Appear {
        std::string path;
        // Frame 4096 starts the second piece, so the file appears after the write has begun. The
        // stream is a temporary, closed at the end of its statement, so the newcomer is complete
        // on disk before the writer goes on.
        static int32_t fill(void *user, uint32_t first, uint32_t, void *) {
            const auto *a = static_cast<const Appear *>(user);
            if (first == 4096) std::ofstream(a->path) << "newcomer";
            return 0;
        }
    } appear{tmp.file("late.wav")};
    w = record(10000);
    // Nothing is at this path when the call starts, so a look at the beginning finds no obstacle.
    // The refusal has to come when the finished file is put in place.
    w.fNoReplace = 1;
    w.pfnFill = Appear::fill;
    w.pUser = &appear;
    EXPECT_EQ(MorvanteWritePcmFile(appear.path.c_str(), &w), MORVANTE_ERR_DESTEXISTS);
    EXPECT_EQ(fx::readFile(appear.path), fx::str("newcomer"));
    for (const auto &e : std::filesystem::directory_iterator(tmp.path()))
        EXPECT_EQ(e.path().filename().string().find(".morvante-"), std::string::npos)
            << "a temporary file was left: " << e.path();

    MorvantePcmWrite old = record(3);
    old.fNoReplace = 1; // beyond the older record: not read
    // The shortest size the writer accepts, as one byte less was refused in the test above. The
    // existing out.wav is therefore replaced although the flag is set in memory.
    old.cbStruct = offsetof(MorvantePcmWrite, fNoReplace);
    EXPECT_EQ(MorvanteWritePcmFile(out.c_str(), &old), MORVANTE_ERR_NONE);
    // 12 bytes of RIFF header, 24 of the fmt chunk and 8 of the data header make 44; 3 frames of 4
    // bytes add 12.
    EXPECT_EQ(fx::readFile(out).size(), 44u + 12u);
}

TEST_F(PcmWriter, DestinationFailuresSayWhy) {
    MorvantePcmWrite w = record(100);
    EXPECT_EQ(MorvanteWritePcmFile(tmp.file("no/dir.wav").c_str(), &w), MORVANTE_ERR_DESTCORRUPT);
    EXPECT_STREQ(MorvanteGetErrorReason(), "No such file or directory");
    // 16-bit stereo: 2^30 frames are 4 GiB of data, more than a WAVE file holds.
    w = record(1u << 30);
    // 2^30 frames of 4 bytes are 2^32 bytes, one more than a 32-bit chunk size can state.
    // Multiplied in 32 bits the size would wrap to 0 and look like an empty file.
    const std::string out = tmp.file("big.wav");
    EXPECT_EQ(MorvanteWritePcmFile(out.c_str(), &w), MORVANTE_ERR_DESTCORRUPT);
    EXPECT_TRUE(calls.pieces.empty()) << "refused before any data";
    // Just this part of the text is fixed; the message may say more around it.
    EXPECT_NE(std::string(MorvanteGetErrorReason()).find("would not fit in a WAVE file"),
              std::string::npos)
        << MorvanteGetErrorReason();
    // The path was free before the call, and a refused write must leave it free.
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
