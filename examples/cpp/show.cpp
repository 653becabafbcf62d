// Shows a WAVE file's format and its INFO items, through the C API from
// C++: the handle closed by a unique_ptr, the texts as string_views.
#include <morvante.h>

#include <cstdio>
#include <memory>
#include <string_view>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: show FILE.wav\n");
        return 2;
    }
    MorvanteWaveFile *opened = nullptr;
    // Opened without questions about INFO items the table lacks: they are kept.
    if (MorvanteWaveOpenEx(argv[1], MORVANTE_OPEN_KEEPUNKNOWNINFO, &opened) != 0) {
        std::fprintf(stderr, "%s: cannot open it (%s)\n", argv[1], MorvanteGetErrorReason());
        return 1;
    }
    const std::unique_ptr<MorvanteWaveFile, decltype(&MorvanteWaveClose)> file(opened,
                                                                               MorvanteWaveClose);
    MorvanteWaveInfo info{};
    info.cbStruct = sizeof info; // every record starts with its own size
    if (MorvanteWaveGetInfo(file.get(), &info) != 0) return 1;
    std::printf("%s: %s, %u Hz, %u channel(s), %u frames (%u ms)\n", argv[1], info.szFormatName,
                unsigned(info.nSamplesPerSec), unsigned(info.nChannels), unsigned(info.dwFrames),
                unsigned(info.dwDurationMs));
    for (uint32_t i = 0; i < info.nInfoItems; ++i) {
        MorvanteInfoItem item{};
        item.cbStruct = sizeof item;
        if (MorvanteWaveGetInfoItem(file.get(), i, &item) != 0) break;
        const std::string_view text(item.pText, item.cchText);
        std::printf("  %s %-10s %.*s\n", item.szId, item.pszName, int(text.size()), text.data());
    }
    return 0;
}
