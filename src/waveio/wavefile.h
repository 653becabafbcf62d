// A source WAVE file parsed once: what the parser found (the control block
// with the format, the data extent, the frame count and the INFO list), every
// chunk of the form in file order, and the source itself, kept open so that
// whatever uses the file next (a conversion, a check, playback, the sample
// reader) reads the same bytes without opening anything again.
#pragma once

#include "platform/mmio.h"
#include "platform/source.h"
#include "waveio/waveio.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct WaveFile {
    tWAVEIOCB *lpwio = nullptr; // never null in a parsed file
    ByteSourceRef source;
    std::string path;              // as the caller named it; empty for memory or a stream
    std::vector<tWIOCHUNK> chunks; // the form's chunks as the parser walked them
    bool fChunksLost = false;      // no memory for the whole list: it holds the first ones
    // With WIO_REPAIR: each thing read otherwise than the header says, in
    // words ("RIFF size 0 (a streamed header): read to the end of the file").
    // The source is then the repaired view of the file, and the chunk
    // offsets are the view's.
    std::vector<std::string> repairs;

    WaveFile() = default;
    WaveFile(const WaveFile &) = delete;
    WaveFile &operator=(const WaveFile &) = delete;
    ~WaveFile();

    const waveformat_extended_tag &format() const { return lpwio->wfx; }
    // A handle of its own on the source, to read it again from any place;
    // 0 when no handle is free.
    HMMIO openHandle() const { return mmioOpenSource(source); }
};

using WaveFileRef = std::shared_ptr<WaveFile>;

// Parses the source into *pOut (null on failure): the result as
// wioFileOpen gives it. pszPath names the source in messages and is
// compared with a destination; it may be null.
int32_t waveFileParse(ByteSourceRef source, const char *pszPath, uint32_t dwFlags,
                      WaveFileRef *pOut);
// The same for a file by its path.
int32_t waveFileOpen(const char *pszPath, uint32_t dwFlags, WaveFileRef *pOut);
