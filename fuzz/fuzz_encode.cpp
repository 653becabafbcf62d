// The encoders on arbitrary PCM: each fast encoder must write exactly what
// its plain one writes, and decoding a block must give back its first two
// frames exactly (the block header stores them as they were).
#include "codec/adpcm.h"
#include "codec/adpcm_impl.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const uint32_t rates[] = {11025, 22050, 44100};
    const uint16_t channels = (data[0] & 1) ? 2 : 1;
    const uint16_t bits = (data[0] & 2) ? 16 : 8;
    const uint32_t rate = rates[(data[0] >> 2) % 3];
    ++data;
    --size;

    waveformat_extended_tag pcm{};
    pcm.wFormatTag = WAVE_FORMAT_PCM;
    pcm.nChannels = channels;
    pcm.nSamplesPerSec = rate;
    pcm.wBitsPerSample = bits;
    pcm.nBlockAlign = uint16_t(channels * bits / 8);
    pcm.nAvgBytesPerSec = rate * pcm.nBlockAlign;
    adpcmwaveformat_tag adpcm{};
    if (!adpcmBuildFormatHeader(&pcm, &adpcm.wfx, 0)) __builtin_trap();

    const uint32_t frame = pcm.nBlockAlign;
    const uint32_t unit = adpcm.wSamplesPerBlock * frame;
    const size_t n = std::min<size_t>(size, unit);
    std::vector<uint8_t> in(data, data + n);
    std::vector<uint8_t> fast(adpcm.wfx.nBlockAlign), plain(adpcm.wfx.nBlockAlign);
    const uint32_t m = adpcmEncode4Bit(&pcm, in.data(), &adpcm.wfx, fast.data(), uint32_t(n));
    const uint32_t p =
        adpcm_detail::encodePlain(&pcm, in.data(), &adpcm.wfx, plain.data(), uint32_t(n));
    if (m != p || m > fast.size() || std::memcmp(fast.data(), plain.data(), m) != 0)
        __builtin_trap();
    // The nearest-code encoder: the same against its plain one, in blocks of
    // the same size.
    std::vector<uint8_t> goodFast(adpcm.wfx.nBlockAlign), goodPlain(adpcm.wfx.nBlockAlign);
    const uint32_t gm =
        adpcmEncode4BitGood(&pcm, in.data(), &adpcm.wfx, goodFast.data(), uint32_t(n));
    const uint32_t gp =
        adpcm_detail::encodePlainGood(&pcm, in.data(), &adpcm.wfx, goodPlain.data(), uint32_t(n));
    if (gm != gp || gm != m || std::memcmp(goodFast.data(), goodPlain.data(), gm) != 0)
        __builtin_trap();
    if (m == 0) return 0;

    waveformat_extended_tag back{};
    if (!adpcmBuildFormatHeader(&adpcm.wfx, &back, int16_t(bits))) __builtin_trap();
    std::vector<uint8_t> decoded(size_t(adpcm.wSamplesPerBlock) * back.nBlockAlign);
    const uint32_t d = adpcmDecode4Bit(&adpcm.wfx, fast.data(), &back, decoded.data(), m);
    const uint32_t frames = uint32_t(n / frame);
    const uint32_t exact = std::min<uint32_t>(frames, 2) * frame;
    if (d < exact || (exact && std::memcmp(decoded.data(), in.data(), exact) != 0))
        __builtin_trap();
    return 0;
}
