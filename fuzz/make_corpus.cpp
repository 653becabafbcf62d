// Writes the seed corpora of the fuzz targets: small files of each kind the
// library meets, built in code.
//
//   make_corpus DIR   writes DIR/fuzz_open, DIR/fuzz_decode, ...
#include "codec/adpcm.h"
#include "support/fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using fx::Bytes;

namespace {

void put(const std::filesystem::path &dir, const std::string &name, const Bytes &b) {
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// Encodes a generated 16-bit signal block by block and returns the blocks joined, with their
// format record in fmtOut. The record is needed beside the data because the decoder takes its
// block size and coefficients from it.
Bytes adpcmData(uint16_t channels, uint32_t rate, size_t frames, Bytes *fmtOut) {
    const Bytes pcmFmt = fx::fmtPcm(channels, rate, 16);
    const Bytes pcm = fx::signal(frames, channels, 16, 3);
    // 50 bytes hold the whole ADPCM record: the 18 bytes of the extended format header and 32 more
    // for the samples per block, the coefficient count and seven coefficient pairs.
    Bytes fmt(50, 0);
    adpcmBuildFormatHeader(reinterpret_cast<const waveformat_extended_tag *>(pcmFmt.data()),
                           reinterpret_cast<waveformat_extended_tag *>(fmt.data()), 0);
    const auto *a = reinterpret_cast<const adpcmwaveformat_tag *>(fmt.data());
    // The bytes of 16-bit PCM that fill one block. The last piece may be shorter, so only the m
    // bytes the encoder reports are appended, not the whole block buffer.
    const size_t unit = size_t(a->wSamplesPerBlock) * channels * 2;
    Bytes out, block(a->wfx.nBlockAlign);
    for (size_t at = 0; at < pcm.size(); at += unit) {
        const size_t n = std::min(unit, pcm.size() - at);
        const uint32_t m =
            adpcmEncode4Bit(reinterpret_cast<const waveformat_extended_tag *>(pcmFmt.data()),
                            pcm.data() + at, &a->wfx, block.data(), uint32_t(n));
        out.insert(out.end(), block.begin(), block.begin() + m);
    }
    *fmtOut = fmt;
    return out;
}

Bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
Bytes le64(uint64_t v) {
    return fx::cat({fx::le32(uint32_t(v)), fx::le32(uint32_t(v >> 32))});
}

// The layouts the handle calls read through a corrected view: a streamed
// header, RIFX, RF64 and Wave64, each of 16-bit mono samples.
std::vector<std::pair<std::string, Bytes>> otherLayouts() {
    const Bytes pcm = fx::signal(400, 1, 16, 5);
    const Bytes fmt = fx::fmtPcm(1, 11025, 16);
    // Both sizes are 0xFFFFFFFF, as a writer leaves them when it cannot go back to fill them in;
    // the real extent is where the bytes end.
    const Bytes streamed = fx::riff(
        "WAVE", fx::cat({fx::chunk("fmt ", fmt), fx::chunk("data", pcm, {.size = 0xFFFFFFFF})}),
        0xFFFFFFFF);
    Bytes bePcm = pcm;
    for (size_t i = 0; i + 1 < bePcm.size(); i += 2)
        std::swap(bePcm[i], bePcm[i + 1]);
    // The same format as fmt with each number's high byte first: 0x2B11 is 11025 Hz and 0x5622 is
    // 22050 bytes a second. The samples are swapped above to match.
    const Bytes beFmt = {0, 1, 0, 1, 0, 0, 0x2B, 0x11, 0, 0, 0x56, 0x22, 0, 2, 0, 16};
    const Bytes rifxBody = fx::cat({fx::str("WAVEfmt "), be32(16), beFmt, fx::str("data"),
                                    be32(uint32_t(bePcm.size())), bePcm});
    const Bytes rifx = fx::cat({fx::str("RIFX"), be32(uint32_t(rifxBody.size())), rifxBody});
    // The 32-bit sizes are set to 0xFFFFFFFF and ds64, which must come first, holds the real ones.
    // The 72 is everything counted besides the samples: 4 for WAVE, 36 for the ds64 chunk, 24 for
    // the fmt chunk and 8 for the data header.
    const Bytes rf64 = fx::cat(
        {fx::str("RF64"), fx::le32(0xFFFFFFFF), fx::str("WAVE"),
         fx::chunk("ds64",
                   fx::cat({le64(72 + pcm.size()), le64(pcm.size()), le64(400), fx::le32(0)})),
         fx::chunk("fmt ", fmt), fx::str("data"), fx::le32(0xFFFFFFFF), pcm});
    const Bytes tail = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
    const Bytes riffTail = {0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
    // A Wave64 chunk: four letters and the 12-byte tail make a 16-byte id, then a 64-bit size that
    // counts the 24-byte header as well. Padding to a multiple of 8 is added after the size is
    // taken and is not counted in it: 25 bytes of data give a size of 49 and take up 56.
    auto w64 = [&](const char *id, const Bytes &data) {
        Bytes c = fx::cat({fx::str(id), tail, le64(24 + data.size()), data});
        c.resize((c.size() + 7) / 8 * 8, 0);
        return c;
    };
    const Bytes chunks = fx::cat({w64("fmt ", fmt), w64("data", pcm)});
    // The 40 is the file's own header, which its size includes: a 16-byte id, the 8-byte size and
    // the 16-byte wave id.
    const Bytes wave64 = fx::cat(
        {fx::str("riff"), riffTail, le64(40 + chunks.size()), fx::str("wave"), tail, chunks});
    return {{"streamed", streamed}, {"rifx", rifx}, {"rf64", rf64}, {"wave64", wave64}};
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    // The first byte of an input answers the library's questions, one bit each, so these two
    // answer all of them alike.
    const Bytes yes = {0xFF}, no = {0x00};

    Bytes fmtM, fmtS;
    const Bytes dataM = adpcmData(1, 11025, 1500, &fmtM);
    const Bytes dataS = adpcmData(2, 22050, 1300, &fmtS);
    const Bytes info = fx::infoList({{"INAM", "Name"}, {"ICMT", "odd"}, {"IART", ""}});
    const Bytes pcmM8 = fx::wave({fx::chunk("fmt ", fx::fmtPcm(1, 11025, 8)), info,
                                  fx::chunk("data", fx::signal(700, 1, 8))});
    const Bytes pcmS16 =
        fx::wave({fx::chunk("plst", fx::zeros(12)), fx::chunk("fmt ", fx::fmtPcm(2, 22050, 16)),
                  fx::chunk("data", fx::signal(2100, 2, 16))});
    const Bytes adpcmM = fx::wave({fx::chunk("fmt ", fmtM), fx::chunk("fact", fx::le32(1500)), info,
                                   fx::chunk("data", dataM)});
    const Bytes adpcmS = fx::wave({fx::chunk("fmt ", fmtS), fx::chunk("data", dataS)});
    // Awkward but readable parts together: chunks of odd length, an INFO id that is not a standard
    // one, a title without its closing zero, and a data chunk with nothing in it.
    const Bytes odd = fx::wave({fx::chunk("JUNK", fx::zeros(3)),
                                fx::list("INFO", fx::cat({fx::infoItem("ABCD", "x"),
                                                          fx::chunk("INAM", fx::str("no end"))})),
                                fx::chunk("fmt ", fx::fmtPcm(1, 8000, 8)),
                                fx::chunk("DISP", fx::zeros(5)), fx::chunk("data", {})});

    const auto o = root / "fuzz_open";
    put(o, "pcm8-info", fx::cat({yes, pcmM8}));
    put(o, "pcm16-plst", fx::cat({yes, pcmS16}));
    put(o, "adpcm-fact", fx::cat({yes, adpcmM}));
    put(o, "adpcm-nofact", fx::cat({no, adpcmS}));
    put(o, "odd-items", fx::cat({yes, odd}));
    const auto layouts = otherLayouts();
    for (const auto &[name, file] : layouts)
        put(o, name, fx::cat({yes, file}));

    const auto c = root / "fuzz_convert";
    put(c, "pcm8", fx::cat({yes, pcmM8}));
    // In this target the top bit of the first byte also picks the width of the PCM result. 0x80
    // asks for 16 bits while answering no to the first seven questions; 0x7F below asks for 8 bits
    // while answering yes to them.
    put(c, "pcm16", fx::cat({Bytes{0x80}, pcmS16}));
    put(c, "adpcm", fx::cat({Bytes{0xFF}, adpcmM}));
    put(c, "adpcm-stereo", fx::cat({Bytes{0x7F}, adpcmS}));

    // The answer bits, the count of operations and the operations (reads,
    // seeks, damage looks), then the file.
    const auto rd = root / "fuzz_reader";
    // Six operations follow the count: a float read of 257 frames, seeks to 1/63, 32/63 and the
    // end of the file, a damage look, and a 16-bit read of 257 frames. The count must match the
    // bytes after it, or the file would start at the wrong place.
    const Bytes ops = {0xFF, 6, 0x41, 0x06, 0x82, 0xFE, 0x03, 0x40};
    put(rd, "pcm8", fx::cat({ops, pcmM8}));
    put(rd, "pcm16", fx::cat({ops, pcmS16}));
    put(rd, "adpcm", fx::cat({ops, adpcmM}));
    put(rd, "adpcm-stereo", fx::cat({ops, adpcmS}));
    // Format tag 3 is IEEE float. The 300 pairs of 16-bit samples are 1200 bytes, read here as 300
    // mono frames of 4 bytes with whatever values those bits make.
    put(rd, "float",
        fx::cat({ops, fx::wave({fx::chunk("fmt ", fx::fmtRaw(3, 1, 8000, 32000, 4, 32)),
                                fx::chunk("data", fx::signal(300, 2, 16))})}));
    for (const auto &[name, file] : layouts)
        put(rd, name, fx::cat({ops, file}));

    const auto d = root / "fuzz_decode";
    // The first byte is the length of the record that follows, 50, and the second picks the
    // decoded width: 1 for 16 bits, 0 for 8.
    put(d, "mono", fx::cat({Bytes{50, 1}, fmtM, dataM}));
    put(d, "stereo8", fx::cat({Bytes{50, 0}, fmtS, dataS}));

    const auto e = root / "fuzz_encode";
    // The target takes channels from bit 0, width from bit 1 and one of three rates from the bits
    // above, so 0 to 11 covers each combination once: 7 is stereo, 16-bit, 22050 Hz. The signal is
    // built to the same channels and width.
    for (uint8_t sel = 0; sel < 12; ++sel) {
        const uint16_t ch = (sel & 1) ? 2 : 1, bits = (sel & 2) ? 16 : 8;
        put(e, "fmt" + std::to_string(sel), fx::cat({Bytes{sel}, fx::signal(600, ch, bits, sel)}));
    }
    return 0;
}
