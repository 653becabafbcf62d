// Sources laid out otherwise than a plain little-endian RIFF WAVE file with
// true sizes, read the way the other tools of the trade read them: RF64 and
// BW64 (64-bit sizes in a "ds64" chunk), Wave64 (GUID chunk ids, 64-bit
// sizes), RIFX (big-endian), and RIFF files whose sizes lie (a streamed
// header of 0 or 0xFFFFFFFF, a RIFF size smaller than the chunks it holds,
// an INFO list after the form's end), or whose format header leaves a field
// to be worked out (block align 0, 12- or 20-bit samples in a plain header,
// the ambisonic B-format sub-formats).
//
// Such a source is given to the parser, and to everything that reads it
// after, as a view: a plain RIFF WAVE file with true sizes whose bytes are
// the source's (swapped to little-endian for RIFX), so that no reader below
// needs to know. The view keeps 32-bit sizes: a source whose data would end
// past 4 GiB in it is refused, with a reason that says so.
#pragma once

#include "platform/source.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct WaveNorm {
    ByteSourceRef view;               // null: the source is read as it is
    std::vector<std::string> repairs; // each thing read otherwise than the header says
};

// Looks at the source's layout. WIOERR_NOERROR (with or without a view), or
// WIOERR_FILEERROR with the reason set for a source that cannot be read
// even so. Of a stream, whose bytes can be read only once, only a streamed
// header (RIFF or "data" size 0 or 0xFFFFFFFF) is repaired: its data is
// read to the stream's end.
int32_t waveNormalize(const ByteSourceRef &source, WaveNorm *pOut);

// Why a source whose first bytes are these is not a WAVE file the parser
// reads, with what to do about it; null when those bytes are a RIFF WAVE
// header (the cause lies further on).
const char *waveHeaderProblem(const uint8_t *pb, size_t cb);
