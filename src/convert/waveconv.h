// One conversion job: a parsed source converted into a new WAVE file one
// ADPCM block at a time. The job is built from what it is given (the parsed
// source, the destination, the options, the stop generation and progress
// hook) and hands back its outcome in a result record; it reads no caller's
// state and keeps none of its own between jobs. Its setup is waveconv.cpp,
// its life (begin, commit, end) wavejob.cpp, the chunks it carries
// carry.cpp, the run pipeline pipeline.cpp, the destination wavedest.h.
#pragma once

#include "codec/adpcm.h"
#include "codec/pcm.h"
#include "convert/wavedest.h"
#include "platform/files.h"
#include "platform/mmio.h"
#include "platform/sink.h"
#include "platform/waveformat.h"
#include "riff/riffsup.h"
#include "waveio/wavefile.h"
#include "waveio/waveio.h"

#include <cstdint>

// Asks every conversion running now to stop: it removes its temporary file
// and leaves its destination as it was. Safe in a signal handler and from
// any thread: it only counts up a lock-free generation that jobs compare
// with the one they began under.
void WaveConvRequestStop();
uint32_t WaveConvStopGeneration();

// Told after every step how many source bytes of how many are done, so that
// a caller can show progress.
using WaveConvProgressProc = void (*)(void *pUser, uint32_t dwDone, uint32_t dwTotal);

// What a conversion does beyond the exports' conversion. Every zero is the
// exports' behaviour.
struct tWAVECONVOPT {
    uint16_t wFramesPerBlock;      // encoding: frames per block; 0: the format's rule
    bool fFullLastBlock;           // encoding: pad the last block with silence to full size
    bool fCarryChunks;             // carry every chunk not rewritten, not only "plst"
    bool fKeepUnknownInfo;         // carry INFO items of ids outside the table
    bool fCutAtFact;               // decoding: stop the output at the "fact" count
    const volatile int32_t *pStop; // non-zero there: stop, as for a stop request
    bool fNoReplace;               // an existing destination is refused and left
    uint8_t iQuality;              // encoding: the encoder, as adpcmEncoderFor numbers it
    bool fStopAtDamage;            // decoding: a block that cannot be decoded ends the job
    bool fRf64;                    // an output past 4 GiB is written as RF64, not refused
    uint8_t nChannels; // encoding: 1 or 2 to mix the source to that many; 0: as it is (1 or 2)
};

// A converter of several units in one call: dwSrcLen bytes of source, whole
// units but the last, unit i's output at hpDst + i * cbDstStride and its byte
// count in pdwOut[i], each as the unit's CONVERTPROC gives it.
using CONVERTBLOCKSPROC = void (*)(const waveformat_extended_tag *lpwfSrc, const uint8_t *hpSrc,
                                   const waveformat_extended_tag *lpwfDst, uint8_t *hpDst,
                                   uint32_t dwSrcLen, uint32_t cbDstStride, uint32_t *pdwOut);

// A chunk of the source that a conversion carrying chunks did not carry,
// and why: what its user is to be told.
enum class LeftOutWhy : uint8_t {
    BadId = 1,    // its id is not four printable characters
    Damaged = 2,  // a "cue " or "smpl" too short for what it counts, a LIST for its type
    CutShort = 3, // the file ends before the chunk does
};
struct tLEFTOUTCHUNK {
    FOURCC ckid;
    FOURCC fccType;    // a LIST's type, else 0
    uint32_t dwOffset; // of its header in the source
    uint32_t cksize;
    LeftOutWhy why;
};
// The chunks left out: how many, the first WAVECONV_LEFTOUT_KEPT of them.
constexpr uint32_t WAVECONV_LEFTOUT_KEPT = 16;
struct tLEFTOUT {
    uint32_t n;
    tLEFTOUTCHUNK a[WAVECONV_LEFTOUT_KEPT];
};

struct tWAVECONVCB {
    HMMIO hmmioSrc; // the source, a handle of the job's own on the parsed file's bytes
    // The destination: a file, written into a temporary file that reaches
    // it only when the job succeeds, so that a failed job never leaves a
    // broken file where the user had one; or a sink.
    WaveDest dst;
    uint32_t dwSrcSamples;    // sample frames of the source, for "fact"
    uint32_t dwSrcReadSize;   // source bytes per step
    uint32_t dwDstBufSize;    // room for the output of one step
    const WaveFile *lpSource; // the source as the parser read it
    const waveformat_extended_tag *lpwfxSrc;
    uint8_t *hpSrc;
    uint32_t dwSrcBytes;         // sample-data bytes of the source
    uint32_t dwSrcDataOffset;    // where they start: the data chunk the open took
    const char *lpszFilePathDst; // null with a sink
    ByteSinkRef sink;            // where the bytes go instead of a file; null: the file
    const waveformat_extended_tag *lpwfxDst;
    uint8_t *hpDst;
    CONVERTPROC fpConvert;
    CONVERTBLOCKSPROC fpConvertBlocks; // the same for several units at once; null: none
    const tINFOCHUNK *pInfo;           // the source's INFO list, carried over
    uint32_t dwStopGen;                // the stop generation when the job began
    bool fStopped;                     // a stop was asked for while the job ran
    uint32_t dwSrcBytesRead;           // sample-data bytes the source really gave
    WaveConvProgressProc pfnProgress;  // null: none
    void *pProgressUser;
    tWAVECONVOPT opt;
    uint64_t cbDstLimit; // data bytes the output may still take (cut at "fact")
    // Wider input: each unit's samples are reduced to 16 bits in place
    // (eReduce) and handed to the converter as lpwfxEnc describes them;
    // null lpwfxEnc: lpwfxSrc as it is.
    PcmWide eReduce;
    const waveformat_extended_tag *lpwfxEnc;
    // Chunks that stood after the source's data are written after the
    // destination's: the walk resumes at dwTailFrom (0: none to carry), and
    // cbTail bytes of chunks will be written there.
    uint32_t dwTailFrom;
    uint64_t cbTail;
    bool fTailWriting; // the second walk, over the chunks after the data
    tLEFTOUT leftOut;
    // Decoding: the blocks that could not be decoded, each written as
    // silence of its frames (or, with fStopAtDamage, the one the job stopped
    // at).
    tADPCMDAMAGE damage;
    bool fDamageStop;  // the job ended at a damaged block
    unsigned nThreads; // the threads the job ran on, its caller's included
    // Where the data is read from instead of the source's own bytes: the
    // same offsets, decoded samples at the data's (lpwfxSrc describes them).
    // The chunks and the INFO list still come from the source. Null: none.
    ByteSourceRef dataSource;
    uint32_t dwDataSourceBytes; // the source's data bytes it stands for, progress's unit
};

// What one conversion is given.
struct tWAVECONVIN {
    const WaveFile *lpSource; // the source, as the parser read it, its bytes still open
    const char *lpszFilePathDst;
    int16_t iDecodeBits; // ADPCM to PCM: 8 or 16 bits; anything else follows the source
    uint32_t dwStopGen;  // the stop generation when the conversion began: a later stop ends it
    WaveConvProgressProc pfnProgress; // told of each step; null: none
    void *pProgressUser;
    tWAVECONVOPT opt; // all zero: the conversion the exports ask for
    // Encoding takes any rate of 1 to 384000 Hz, 24 and 32-bit integer and
    // 32/64-bit float PCM (reduced to 16 bits), the extensible header, G.711,
    // IMA ADPCM and block ADPCM (decoded first), more channels mixed down
    // when opt.nChannels asks, and records why a source is refused and what
    // to do (reasonSet). 0: only what the conversion exports have always
    // taken, refused without a reason.
    bool fWideInput;
    ByteSinkRef sink = nullptr; // the bytes go here instead of to lpszFilePathDst
};

// The outcomes of a conversion.
constexpr int16_t WCERR_NONE = 0;
constexpr int16_t WCERR_BADSOURCE = 1;   // the source's format does not convert
constexpr int16_t WCERR_NOHEADERMEM = 2; // no memory for the destination's format record
constexpr int16_t WCERR_BADHEADER = 3;   // the source's format record is invalid
constexpr int16_t WCERR_DESTCORRUPT = 4; // the destination could not be written, or a stop came
constexpr int16_t WCERR_BADOPTION = 5;   // an option does not fit the source (reason set)
constexpr int16_t WCERR_DESTEXISTS = 6;  // fNoReplace, and the destination exists
constexpr int16_t WCERR_DAMAGED = 7;     // fStopAtDamage, and a block could not be decoded

// A source that held less sample data than its data chunk claimed; both 0
// when it held all.
struct tSHORTSOURCE {
    uint32_t dwClaimed; // bytes the data chunk claimed
    uint32_t dwHeld;    // bytes the file held, all of them converted
};

// What a conversion hands back.
struct tWAVECONVRESULT {
    int16_t iError;        // WCERR_*
    const char *pszText;   // what to tell the user; a constant text
    tSHORTSOURCE tShort;   // after a success: what the source really held
    tADPCMDAMAGE tDamage;  // the blocks that could not be decoded (after a success, or
                           // the one WCERR_DAMAGED stopped at)
    tLEFTOUT leftOut = {}; // after a success: the chunks not carried
    unsigned nThreads = 0; // the threads the job ran on: 1 when it ran one unit per step
};

// Converts lpIn's source into its destination; true when it is written.
bool WaveConvFile(const tWAVECONVIN *lpIn, tWAVECONVRESULT *lpResult);
bool DoConvert(tWAVECONVCB *lpwc, tWAVECONVRESULT *lpResult);
bool WaveConvBegin(tWAVECONVCB *lpwc);
bool WaveConvConvert(tWAVECONVCB *lpwc);
bool WaveConvEnd(tWAVECONVCB *lpwc);

// How many helper threads a long job may use besides the caller's: 0 keeps
// every job on the caller's thread, one unit per step; -1 (the default)
// takes MORVANTE_THREADS from the environment when it holds a count (1 to
// 64, more is taken as 64; anything else is passed over), else as many
// threads as CPUs this thread may run on, up to 16 for encoding and 4 for
// decoding (whose pace the writes set).
void WaveConvSetWorkers(int nWorkers);

// The threads a long job would run on, its caller's included, by the rule
// WaveConvSetWorkers describes; 1: one unit per step.
unsigned waveConvThreadsFor(bool fDecode);

// A long job converts its units in runs of about this many bytes on the
// wider side, source or output: waveConvUnitsPerRun units of cbUnit source
// and cbUnitOut output bytes. On several threads a run is shared out among
// them; on one thread alone it is small, so that what a read brings in is
// still in the core's own cache when the converter takes it.
constexpr uint32_t WAVECONV_RUN_BYTES = 2u << 20;
constexpr uint32_t WAVECONV_ALONE_RUN_BYTES = 256u << 10;
uint32_t waveConvUnitsPerRun(uint32_t cbUnit, uint32_t cbUnitOut, unsigned nThreads);
