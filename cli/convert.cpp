#include "commands.h"

#include "convert/waveconv.h"
#include "interface/state.h"
#include "morvante.h"
#include "platform/files.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace cli {
namespace {

// A bar on stderr, shown only on a terminal and only once the job has run
// for a moment, so quick jobs and scripts see nothing.
struct Progress {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool shown = false;
    int lastPercent = -1;

    static void update(void *user, uint32_t done, uint32_t total) {
        auto *p = static_cast<Progress *>(user);
        using namespace std::chrono;
        if (!p->shown && steady_clock::now() - p->start < milliseconds(300)) return;
        const int percent = total ? int(uint64_t(done) * 100 / total) : 100;
        if (percent == p->lastPercent) return;
        p->shown = true;
        p->lastPercent = percent;
        char bar[41];
        for (int i = 0; i < 40; ++i)
            bar[i] = i < percent * 40 / 100 ? '#' : '.';
        bar[40] = '\0';
        std::fprintf(stderr, "\r[%s] %3d%%", bar, percent);
        std::fflush(stderr);
    }
    ~Progress() {
        if (shown) std::fputs("\r\033[K", stderr);
    }
};

int report(int32_t result, const std::string &in, const std::string &out, bool toPcm) {
    switch (result) {
    case MORVANTE_ERR_NONE: {
        uint32_t claimed = 0, held = 0;
        if (MorvanteGetShortSource(&claimed, &held))
            error("warning: '" + in + "' is shorter than its header says: its data chunk claims " +
                  std::to_string(claimed) + " bytes, the file holds " + std::to_string(held) +
                  "; converted what it holds");
        return 0;
    }
    case MORVANTE_ERR_OPENFAILED:
        error(std::string(gszErrorText) + ": " + openFailure(in, WIOERR_FILEERROR));
        break;
    case MORVANTE_ERR_NOTADPCM:
        error("'" + in +
              "' is not an ADPCM file; decode converts ADPCM to PCM (encode goes the other way)");
        break;
    case MORVANTE_ERR_NOTPCM:
        error("'" + in +
              "' is not a PCM file; encode converts PCM to ADPCM (decode goes the other way)");
        break;
    case MORVANTE_ERR_DESTCORRUPT: {
        const std::string why = MorvanteGetErrorReason();
        error(std::string(gszErrorText) + (fileSame(in.c_str(), out.c_str())
                                               ? " (the destination is the source file)"
                                               : " ('" + out + "' could not be written" +
                                                     (why.empty() ? "" : ": " + why) + ")"));
        break;
    }
    default:
        error(gszErrorText);
        break;
    }
    (void)toPcm;
    return 1;
}

int runJob(const std::string &in, const std::string &out, bool toPcm, int bits) {
    Progress progress;
    const bool bar = ::isatty(STDERR_FILENO);
    if (bar) WaveConvSetProgress(Progress::update, &progress);
    const int32_t r = toPcm ? CONVERT2PCM(0, in.c_str(), out.c_str(), int16_t(bits))
                            : CONVERT2ADPCM(0, in.c_str(), out.c_str());
    WaveConvSetProgress(nullptr, nullptr);
    return report(r, in, out, toPcm);
}

} // namespace

int runEncode(const std::string &in, const std::string &out) {
    return runJob(in, out, false, 0);
}

int runDecode(const std::string &in, const std::string &out, int bits) {
    if (bits != 8 && bits != 16) {
        error("--bits must be 8 or 16");
        return 2;
    }
    return runJob(in, out, true, bits);
}

} // namespace cli
