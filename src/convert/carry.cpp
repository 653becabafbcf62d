// Which chunks of the source a conversion carries into its destination,
// and the copying of them: a playlist always; with every chunk asked for,
// all that the conversion does not write afresh and that other readers can
// get past. Those that stood after the source's data go after the
// destination's, at the commit.
#include "convert/jobsteps.h"

#include "platform/le.h"
#include "riff/riffwalk.h"
#include "riff/riffwrite.h"

#include <algorithm>

namespace {

constexpr FOURCC kWAVE = mmioFOURCC('W', 'A', 'V', 'E');
constexpr FOURCC kPlst = mmioFOURCC('p', 'l', 's', 't');

// Whether a chunk is carried when every chunk is: not the ones the
// conversion writes afresh, nor the ones that speak of the source's sample
// bytes (another data layout, peaks of its samples, a 64-bit size table)
// or only fill space.
bool carriedWithAll(const MMCKINFO &ck) {
    constexpr FOURCC dropped[] = {
        mmioFOURCC('f', 'm', 't', ' '), mmioFOURCC('f', 'a', 'c', 't'),
        mmioFOURCC('d', 'a', 't', 'a'), mmioFOURCC('s', 'l', 'n', 't'),
        mmioFOURCC('P', 'E', 'A', 'K'), mmioFOURCC('J', 'U', 'N', 'K'),
        mmioFOURCC('P', 'A', 'D', ' '), mmioFOURCC('F', 'L', 'L', 'R'),
        mmioFOURCC('d', 's', '6', '4'),
    };
    for (FOURCC id : dropped)
        if (ck.ckid == id) return false;
    return !(ck.ckid == FOURCC_LIST && (ck.fccType == mmioFOURCC('I', 'N', 'F', 'O') ||
                                        ck.fccType == mmioFOURCC('w', 'a', 'v', 'l')));
}

constexpr FOURCC kData = mmioFOURCC('d', 'a', 't', 'a');

// Four printable characters: other readers stop at an id of other bytes,
// taking it for the end of the chunks.
bool printableId(FOURCC fcc) {
    for (int i = 0; i < 4; ++i) {
        const unsigned c = (fcc >> (8 * i)) & 0xFF;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// A "cue " whose points, or a "smpl" whose fixed part or loops, do not fit
// in the chunk: readers that parse them read on into the next chunk and
// lose their way. Looked at from the chunk's data, where the source is left.
bool countedPartsFit(HMMIO h, const MMCKINFO &ck) {
    const bool cue = ck.ckid == mmioFOURCC('c', 'u', 'e', ' ');
    if (!cue && ck.ckid != mmioFOURCC('s', 'm', 'p', 'l')) return true;
    const uint32_t cbFixed = cue ? 4 : 36; // the count, or the sampler's nine fields
    if (ck.cksize < cbFixed) return false;
    uint8_t head[36];
    if (mmioRead(h, head, int32_t(cbFixed)) != int32_t(cbFixed)) return false;
    // 24 bytes a cue point, 24 a loop; the loop count is the eighth field.
    const uint32_t count = le32(head + (cue ? 0 : 28));
    const bool fit = cbFixed + 24 * uint64_t(count) <= ck.cksize;
    return mmioSeek(h, ck.dwDataOffset, MMIO_SEEK_SET) == ck.dwDataOffset && fit;
}

// Notes a chunk that is not carried.
void leaveOut(tWAVECONVCB *lpwc, const MMCKINFO &ck, LeftOutWhy why) {
    tLEFTOUT &l = lpwc->leftOut;
    if (l.n < WAVECONV_LEFTOUT_KEPT)
        l.a[l.n] = {ck.ckid, ck.ckid == FOURCC_LIST ? ck.fccType : 0, ck.dwDataOffset - 8,
                    ck.cksize, why};
    if (l.n < UINT32_MAX) ++l.n;
}

// Whether the chunk the source stands at is to be carried: a playlist
// always, and with every chunk asked for, those carriedWithAll takes. One
// that other readers could not get past, or that the file cuts short, is
// left out and noted. Decided alike each time the same chunk is met.
bool carriedHere(tWAVECONVCB *lpwc, HMMIO h, const MMCKINFO &ck) {
    if (ck.ckid != kPlst && !(lpwc->opt.fCarryChunks && carriedWithAll(ck))) return false;
    const uint32_t cbData =
        ck.ckid == FOURCC_LIST ? ck.cksize - std::min(ck.cksize, 4u) : ck.cksize;
    LeftOutWhy why{};
    if (lpwc->opt.fCarryChunks && !printableId(ck.ckid))
        why = LeftOutWhy::BadId;
    else if (ck.ckid == FOURCC_LIST && ck.cksize < 4)
        why = LeftOutWhy::Damaged; // too short for its own type
    else if (!riffHoldsBytes(h, cbData))
        why = LeftOutWhy::CutShort;
    else if (lpwc->opt.fCarryChunks && !countedPartsFit(h, ck))
        why = LeftOutWhy::Damaged;
    else
        return true;
    if (!lpwc->fTailWriting) leaveOut(lpwc, ck, why); // noted once, at the first walk
    return false;
}

// Copies a carried chunk; false when it could not be written whole, which
// fails the job: a chunk once begun is not left half written.
bool copyCarried(tWAVECONVCB *lpwc, HMMIO h, const MMCKINFO &ck) {
    const uint16_t r = ck.ckid == FOURCC_LIST ? riffCopyList(h, lpwc->dst.h, &ck)
                                              : riffCopyChunk(h, lpwc->dst.h, &ck);
    return r == 1;
}

// Goes over the source's chunks from the one whose header lies at dwFrom
// (0: all), each with the source positioned at its data as a walk leaves it
// (behind a list's type), until fn gives false. The chunks are those the
// parse listed, so the source is not walked again; a list that memory cut
// short is walked instead. False when the source cannot be positioned or
// walked.
template <class Fn> bool eachChunk(const tWAVECONVCB *lpwc, uint32_t dwFrom, Fn fn) {
    const WaveFile &src = *lpwc->lpSource;
    HMMIO h = lpwc->hmmioSrc;
    if (src.fChunksLost) {
        auto walked = [&](HMMIO hh, const MMCKINFO &ck) { return fn(hh, ck); };
        return riffWalkFormFrom(h, kWAVE, dwFrom, walked) == RIFFERR_NONE;
    }
    for (const tWIOCHUNK &c : src.chunks) {
        if (c.dwOffset < dwFrom) continue;
        MMCKINFO ck{};
        ck.ckid = c.ckid;
        ck.cksize = c.cksize;
        ck.fccType = c.fccType;
        ck.dwDataOffset = c.dwOffset + 8;
        const int64_t at = int64_t(ck.dwDataOffset) + (c.ckid == FOURCC_LIST ? 4 : 0);
        if (mmioSeek(h, at, MMIO_SEEK_SET) != at) return false;
        if (!fn(h, ck)) break;
    }
    return true;
}

} // namespace

bool waveConvWriteTail(tWAVECONVCB *lpwc) {
    if (!lpwc->dwTailFrom) return true;
    lpwc->fTailWriting = true;
    bool ok = true;
    auto carry = [&](HMMIO h, const MMCKINFO &ck) {
        if (carriedHere(lpwc, h, ck)) ok = copyCarried(lpwc, h, ck);
        return ok;
    };
    return eachChunk(lpwc, lpwc->dwTailFrom, carry) && ok;
}

bool waveConvCarryChunks(tWAVECONVCB *lpwc) {
    // Playlists are carried over as they are, and when asked every chunk the
    // conversion does not write afresh. Those carried with all that stood
    // after the source's data are written after the destination's (at the
    // commit); the rest go here, before the INFO list.
    bool fAfterData = false, ok = true;
    auto carry = [&](HMMIO h, const MMCKINFO &ck) {
        if (!fAfterData && ck.ckid == kData &&
            (ck.dwDataOffset == lpwc->dwSrcDataOffset || lpwc->dwSrcDataOffset == 0)) {
            // Nothing is written past the data of an RF64 file, whose chunks
            // cannot begin beyond 4 GiB: those chunks go before it there.
            fAfterData = lpwc->opt.fCarryChunks && !lpwc->dst.fRf64;
            const uint64_t end = uint64_t(ck.dwDataOffset) + ck.cksize + (ck.cksize & 1);
            if (fAfterData && end < UINT32_MAX) lpwc->dwTailFrom = uint32_t(end);
            return true;
        }
        if (!carriedHere(lpwc, h, ck)) return true;
        if (fAfterData) {
            lpwc->cbTail += 8 + uint64_t(ck.cksize) + (ck.cksize & 1);
            return true;
        }
        ok = copyCarried(lpwc, h, ck);
        return ok;
    };
    if (!eachChunk(lpwc, 0, carry) || !ok) return false;
    if (lpwc->cbTail == 0) lpwc->dwTailFrom = 0;
    return true;
}
