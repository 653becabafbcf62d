/*
 * Writes a sine tone as a PCM WAVE file, to a path or to standard output. runTone checks the
 * options before it settles a destination, then describes the file to the library in a
 * MorvantePcmWrite, whose callback Tone::fill computes the samples piece by piece. INFO items the
 * library has a field for go out with the file; the others are set by applyTags once it is
 * written. Both functions look at the caught signal: fill to end the write, runTone to choose the
 * exit status.
 */
#include "commands.h"

#include "morvante.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace cli {
namespace {

// What fill gets back through pUser. It borrows the options, so both must outlive the write.
struct Tone {
    const ToneOptions *o;
    uint32_t frames;
    // Fills a piece of the tone; the library writes it.
    static int32_t fill(void *user, uint32_t first, uint32_t n, void *data) {
        // A signal stops the write: what was at the path stays as it was.
        if (caughtSignal()) return 1;
        const auto *t = static_cast<const Tone *>(user);
        const ToneOptions &o = *t->o;
        // The phase comes from the frame's index in the whole tone, not in the piece, so pieces
        // join without a jump.
        const double w = 2.0 * M_PI * o.frequency / o.rate;
        const size_t bytes = o.bits / 8, frameBytes = bytes * o.channels;
        auto *piece = static_cast<uint8_t *>(data);
        for (uint32_t k = 0; k < n; ++k) {
            const size_t i = size_t(first) + k;
            // A short fade at both ends keeps the tone free of clicks.
            const double fade =
                std::fmin(1.0, std::fmin(double(i), double(t->frames - 1 - i)) / 200.0);
            // The factor 0.5 keeps the peak at half of full scale. In a long enough tone the fade
            // starts as i / 200: frame 0 is silent, frame 100 has half the amplitude. 8-bit
            // samples swing around 128 because WAVE stores them unsigned.
            const double v = 0.5 * fade * std::sin(w * double(i));
            for (uint16_t c = 0; c < o.channels; ++c) {
                uint8_t *p = piece + k * frameBytes + c * bytes;
                if (o.bits == 8) {
                    *p = uint8_t(std::lround(128.0 + 127.0 * v));
                } else {
                    const auto s = int16_t(std::lround(32767.0 * v));
                    // Copied bytewise, as p need not be aligned for an int16_t.
                    std::memcpy(p, &s, 2);
                }
            }
        }
        return 0;
    }
};

// A number as the user gave it: "0.5", "44100", "1e+09".
std::string number(double v) {
    char s[32];
    std::snprintf(s, sizeof s, "%g", v);
    return s;
}

} // namespace

int runTone(const ToneOptions &o) {
    if (o.bits != 8 && o.bits != 16) {
        error("--bits must be 8 or 16");
        return 2;
    }
    if (o.channels != 1 && o.channels != 2) {
        error("--channels must be 1 or 2");
        return 2;
    }
    if (o.rate < 1000 || o.rate > 192000) {
        error("--rate " + std::to_string(o.rate) + ": give 1000 to 192000 samples per second");
        return 2;
    }
    // Written as !(x > 0) so that NaN is refused too. The limits also keep the frame count in
    // range: 3600 s at 192000 is 691200000, which fits 32 bits.
    if (!(o.seconds > 0) || o.seconds > 3600) {
        error("--seconds " + number(o.seconds) + ": give more than 0 and at most 3600");
        return 2;
    }
    // A frequency of half the rate or more cannot be sampled: it would be
    // heard as another (or as silence).
    if (!(o.frequency > 0) || o.frequency >= o.rate / 2.0) {
        error("--freq " + number(o.frequency) +
              ": give more than 0 Hz and less than half the rate (" + number(o.rate / 2.0) +
              " Hz at --rate " + std::to_string(o.rate) + ")");
        return 2;
    }

    Tone tone{&o, uint32_t(std::llround(o.seconds * o.rate))};
    // The table's fields are written with the file; any other id is set
    // in it afterwards. A tone with items says what made it, unless told.
    std::vector<std::pair<std::string, std::string>> table;
    TagEdits others;
    // The library's list of ids ends with a null pointer.
    auto inTable = [](const std::string &id) {
        for (int32_t r = 0; const char *t = MorvanteGetInfoFieldId(r); ++r)
            if (id == t) return true;
        return false;
    };
    for (const auto &[id, text] : o.tags.set) {
        if (!inTable(id)) {
            others.set.emplace_back(id, text);
            continue;
        }
        // An id given twice keeps its first place and takes the last text.
        auto same =
            std::find_if(table.begin(), table.end(), [&](const auto &t) { return t.first == id; });
        if (same != table.end())
            same->second = text;
        else
            table.emplace_back(id, text);
    }
    // Items whose texts are all empty do not bring in ISFT, and an ISFT among the given items
    // keeps the default one out.
    const bool hasInfo = std::any_of(o.tags.set.begin(), o.tags.set.end(),
                                     [](const auto &t) { return !t.second.empty(); });
    if (hasInfo &&
        std::none_of(table.begin(), table.end(), [](const auto &t) { return t.first == "ISFT"; }))
        table.emplace_back("ISFT", "morvante tone");
    // items points into the strings of table, so table must not change from here until the write
    // is done.
    std::vector<MorvanteInfoText> items;
    for (const auto &[id, text] : table)
        items.push_back({id.c_str(), text.c_str()});
    MorvantePcmWrite w{};
    w.cbStruct = sizeof w;
    w.nChannels = o.channels;
    w.wBitsPerSample = o.bits;
    w.nSamplesPerSec = o.rate;
    w.dwFrames = tone.frames;
    w.pItems = items.data();
    w.nItems = uint32_t(items.size());
    w.pfnFill = Tone::fill;
    w.pUser = &tone;

    // The destination is settled as a conversion's is.
    SignalGuard guard;
    StdoutTarget target;
    std::string path = o.path;
    Destination d;
    if (o.path == "-") {
        if (const int s = prepareStdout(target)) return s;
        path = target.path;
    } else {
        switch (settleDestination("", path, o.replace, d)) {
        case Settled::Write:
            break;
        case Settled::Skipped:
            return kExitOk;
        case Settled::Refused:
            return kExitFailed;
        }
    }
    w.fNoReplace = d.noReplace;
    // A signal that came while the destination was being settled counts as a stopped write, so
    // nothing is started.
    int32_t r = caughtSignal() ? MORVANTE_ERR_STOPPED : MorvanteWritePcmFile(path.c_str(), &w);
    if (r == MORVANTE_ERR_NONE && !others.empty() && !caughtSignal()) {
        if (const int32_t t = applyTags(path, others); t != MORVANTE_ERR_NONE) {
            const std::string why = MorvanteGetErrorReason();
            error("'" + shown(path) + "' was written but its INFO items could not be set" +
                  (why.empty() ? "" : ": " + why));
            return kExitFailed;
        }
    }
    // Checked ahead of r, so a write that fill cut short is reported as stopped, not as failed:
    // SIGINT (2) gives 130.
    if (const int sig = caughtSignal()) {
        error(stoppedLine(sig, r == MORVANTE_ERR_NONE, path, d.existed));
        return 128 + sig;
    }
    if (r == MORVANTE_ERR_DESTEXISTS)
        return appeared(path, d.keepExisting, "written") == Settled::Skipped ? kExitOk
                                                                             : kExitFailed;
    if (r != MORVANTE_ERR_NONE) {
        const std::string why = MorvanteGetErrorReason();
        error(failure(path, r) + (why.empty() ? "" : ": " + why));
        return kExitFailed;
    }
    return o.path == "-" ? sendToStdout(target) : kExitOk;
}

} // namespace cli
