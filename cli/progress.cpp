#include "commands.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace cli {
namespace {

// A name cut in its middle to n characters ("long...name"), so that both
// its start and its end (often a number or a take) stay.
std::string middle(const std::string &name, size_t n) {
    if (name.size() <= n) return name;
    if (n <= 3) return name.substr(0, n);
    size_t head = (n - 3 + 1) / 2, from = name.size() - (n - 3 - head);
    // Cut between characters, not inside one of UTF-8's sequences.
    auto inside = [&](size_t i) { return i < name.size() && (uint8_t(name[i]) & 0xC0) == 0x80; };
    while (head > 0 && inside(head))
        --head;
    while (inside(from))
        ++from;
    return name.substr(0, head) + "..." + name.substr(from);
}

std::string bar(double fraction, int cells) {
    if (cells <= 0) return "";
    const int lit = std::clamp(int(fraction * cells), 0, cells);
    return "[" + std::string(size_t(lit), '#') + std::string(size_t(cells - lit), '.') + "]";
}

std::string clock(double seconds) {
    const long s = long(seconds + 0.5);
    char t[32];
    if (s >= 3600)
        std::snprintf(t, sizeof t, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(t, sizeof t, "%ld:%02ld", s / 60, s % 60);
    return t;
}

} // namespace

int terminalColumns() {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

std::string progressLine(const Progress &p, int width) {
    const size_t room = size_t(std::max(1, width - 1));
    const bool batch = p.total > 1;
    char pc[8];
    std::snprintf(pc, sizeof pc, "%3d%%", std::clamp(int(p.fraction * 100), 0, 100));
    char sp[32] = "";
    if (p.speed > 0) std::snprintf(sp, sizeof sp, "%.1fx", p.speed);
    const std::string count =
        batch ? std::to_string(p.done) + "/" + std::to_string(p.total) + " done" : "";
    const std::string left = p.secondsLeft >= 0 ? clock(p.secondsLeft) + " left" : "";
    // The layouts from the fullest to the barest; the first that fits wins.
    struct Layout {
        int cells;
        bool longSpeed, speed, left;
    };
    constexpr Layout layouts[] = {
        {20, true, true, true}, {10, true, true, true},  {10, false, true, true},
        {0, false, true, true}, {0, false, false, true}, {0, false, false, false},
    };
    auto body = [&](const Layout &l) {
        std::string s = count.empty() ? "" : count + "  ";
        if (l.cells) s += bar(p.fraction, l.cells) + " ";
        s += pc;
        if (l.speed && *sp) s += "  " + std::string(sp) + (l.longSpeed ? " real time" : "");
        if (l.left && !left.empty()) s += "  " + left;
        return s;
    };
    if (!batch) {
        const std::string name = p.running.empty() ? "" : p.running[0];
        // The name before the rest, shortened in the middle down to 12
        // characters before anything else gives way; then without it.
        for (const Layout &l : layouts) {
            const std::string b = body(l);
            if (name.empty()) {
                if (b.size() <= room) return b;
                continue;
            }
            if (b.size() + 2 + std::min<size_t>(name.size(), 12) <= room)
                return middle(name, room - b.size() - 2) + "  " + b;
        }
        for (const Layout &l : layouts)
            if (const std::string b = body(l); b.size() <= room) return b;
        return std::string(pc).substr(0, room);
    }
    for (const Layout &l : layouts) {
        const std::string b = body(l);
        if (b.size() > room) continue;
        // The running files' names, each whole; else each cut to 16.
        for (const size_t cut : {size_t(1000), size_t(16)}) {
            std::string names;
            for (const std::string &n : p.running)
                names += (names.empty() ? "" : ", ") + middle(n, cut);
            if (!names.empty() && b.size() + 2 + names.size() <= room) return b + "  " + names;
        }
        return b;
    }
    return (count + " " + pc).substr(0, room);
}

} // namespace cli
