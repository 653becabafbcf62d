// The decoder on an arbitrary format record and data, with exactly the
// destination the conversion pipeline gives it: wSamplesPerBlock frames of
// the PCM result per block.
#include "codec/adpcm.h"
#include "codec/adpcm_impl.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // [record length][bits choice][record][data]
    if (size < 2) return 0;
    const size_t cbRecord = data[0];
    const bool to16 = data[1] & 1;
    data += 2;
    size -= 2;
    if (cbRecord > size || cbRecord < sizeof(waveformat_extended_tag)) return 0;
    // The record lies in its own heap block, so that a read past it shows.
    std::vector<uint8_t> record(data, data + cbRecord);
    const auto *src = reinterpret_cast<const waveformat_extended_tag *>(record.data());
    data += cbRecord;
    size -= cbRecord;
    if (cbRecord < 18u + src->cbSize || !adpcmIsValidFormat(src)) return 0;

    waveformat_extended_tag dst{};
    if (!adpcmBuildFormatHeader(src, &dst, to16 ? 16 : 8)) __builtin_trap();
    const uint32_t unit = src->nBlockAlign;
    const uint32_t cap =
        uint32_t(reinterpret_cast<const adpcmwaveformat_tag *>(src)->wSamplesPerBlock) *
        dst.nBlockAlign;
    std::vector<uint8_t> out(cap), ref(cap);
    for (size_t at = 0; at < size;) {
        const size_t n = unit ? std::min<size_t>(unit, size - at) : size - at;
        std::vector<uint8_t> in(data + at, data + at + n); // exact extent, for the sanitizer
        const uint32_t m = adpcmDecode4Bit(src, in.data(), &dst, out.data(), uint32_t(n));
        const uint32_t p = adpcm_detail::decodePlain(src, in.data(), &dst, ref.data(), uint32_t(n));
        if (m > cap || m != p || (m && std::memcmp(out.data(), ref.data(), m) != 0))
            __builtin_trap();
        at += n;
    }
    return 0;
}
