// A WAVE file being written, for every writer of the library (the
// conversions, the sample writer, the PCM file writer): where its bytes go
// (a file, through the destination rules: a temporary file that reaches the
// destination only when the whole file is written; or a sink: memory, a
// host's callbacks), its RIFF form, the chunk open now, and the one check
// that the data fits the form's 32-bit sizes. A writer that may pass them
// begins the form as RF64 instead: the same chunks, the true sizes in a
// "ds64" chunk right after the form's header and 0xFFFFFFFF in the 32-bit
// fields of the form and of "data".
#pragma once

#include "platform/files.h"
#include "platform/mmio.h"
#include "platform/sink.h"
#include "platform/waveformat.h"

#include <cstdint>

struct WaveDest {
    HMMIO h = 0;               // the handle every chunk is written through
    MMCKINFO ckRiff{};         // the RIFF form, open until the commit
    MMCKINFO ck{};             // the chunk being written; "data" once begun
    FileDest file;             // a file destination: its temporary file and checks
    bool fToFile = false;      // false: the bytes go to a sink
    bool fExists = false;      // refused: no replacing, and something is at the destination
    uint32_t dwFactOffset = 0; // where the "fact" frame count lies; 0: none written
    // The data and the chunks after it as the writer planned them
    // (waveDestPlanData): their sizes are written with the data chunk's
    // header, so that a file whose plan held has every size right before its
    // data, and a reader of a pipe can be handed its header first.
    bool fPlanned = false;
    uint64_t cbDataPlanned = 0, cbAfterPlanned = 0;
    // Set before the open: the form is begun as RF64. A file destination may
    // also become one later (waveDestGrowToRf64).
    bool fRf64 = false;
    bool fTooLarge = false;   // the last fit check failed for the size alone
    uint16_t wFrameBytes = 0; // PCM: bytes of a frame, for the sample count of "ds64"
    uint32_t dwFrames = 0;    // the "fact" frame count, when one was written
    int64_t qwDataAt = 0;     // RF64: where the data chunk's contents begin
    uint64_t qwDataBytes = 0; // RF64: the data's size, once ended
};

// The form size above which a plain WAVE file cannot go: 4 GiB less one,
// which its 32-bit size fields hold. Tests lower it, so that small files
// show what a file past 4 GiB does; 0 restores it.
void waveDestSetFormLimitForTests(uint64_t cbLimit);
uint64_t waveDestFormLimit();

// The reason given when a destination may not be replaced and exists.
extern const char kReasonDestExists[];

// Prepares a file destination (the checks and the temporary file of
// fileDestPrepare) and begins the RIFF form in it. With fNoReplace, an
// existing destination is refused (fExists) before anything is written.
bool waveDestOpenFile(WaveDest *pDest, const char *pszPath, bool fNoReplace);
// Begins the RIFF form in a sink.
bool waveDestOpenSink(WaveDest *pDest, ByteSinkRef sink);

// The "fmt " chunk: the record's first cbFormat bytes.
bool waveDestWriteFormat(WaveDest *pDest, const waveformat_extended_tag *pwfx, uint32_t cbFormat);
// The "fact" chunk with a frame count, whose place is kept for a later
// waveDestSetFrames.
bool waveDestWriteFact(WaveDest *pDest, uint32_t dwFrames);
// Whether cbData bytes of data (and cbAfter bytes of chunks after them)
// still fit the form, whose size is 32 bits; when not, the reason says how
// much would be written. Called where the data chunk is to begin.
bool waveDestDataFits(WaveDest *pDest, uint64_t cbData, uint64_t cbAfter);
// The same for a data chunk that began at file offset at (its header's), as
// a writer that does not know its length asks before each write.
bool waveDestDataFitsAt(WaveDest *pDest, int64_t at, uint64_t cbData);
// The same for converted data; with fHalfFits the reason tells when 8-bit
// output (half the data) would fit.
bool waveDestDataFitsHalved(WaveDest *pDest, uint64_t cbData, uint64_t cbAfter, bool fHalfFits);
// The sizes the data and the chunks after it will have, where the writer
// knows them before the data: written with the data chunk's header.
void waveDestPlanData(WaveDest *pDest, uint64_t cbData, uint64_t cbAfter);
// Begins the "data" chunk, and ends it. With a plan, the data chunk's size
// and the form's are written as planned; a file that turns out otherwise is
// set right at the ends as always.
bool waveDestBeginData(WaveDest *pDest);
// Turns a file destination begun as plain WAVE into RF64 while its data
// chunk is being written, for a writer that learns only then that the data
// passes the limit: the bytes after the form's header move up to make room
// for "ds64". False (reason set) for a sink, whose bytes cannot be read
// back, or when the file cannot be rewritten.
bool waveDestGrowToRf64(WaveDest *pDest);
bool waveDestEndData(WaveDest *pDest);
// Sets the frame count of the "fact" chunk written before, when there is one.
bool waveDestSetFrames(WaveDest *pDest, uint32_t dwFrames);
// Ends the form and closes the handle: true when every byte reached the
// file or sink. A file destination is then ready for waveDestCommit.
bool waveDestFinish(WaveDest *pDest);
// Moves a finished file destination into place: 0, or the errno of
// fileDestCommit (EEXIST with fNoReplace: something appeared there; fExists
// is set). A sink needs nothing more: 0.
int waveDestCommit(WaveDest *pDest, bool fNoReplace);
// Gives up whatever was begun: the temporary file goes, the destination is
// left as it was. Safe after a commit and more than once.
void waveDestAbandon(WaveDest *pDest);
