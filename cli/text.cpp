/*
 * Splits bytes into well-formed UTF-8 sequences and puts the result into a JSON object;
 * putJsonText calls utf8Sequence at each position and steps on by the length it returns.
 */
#include "text.h"

#include <string>

namespace cli {

// n must be at least 1, since p[0] is read before n is looked at.
size_t utf8Sequence(const uint8_t *p, size_t n) {
    const uint8_t c = p[0];
    if (c < 0x80) return 1;
    size_t len;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (n < len) return 0;
    // Clears the length bits: for len 2 the mask is 0x1F, so C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    uint32_t v = c & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = v << 6 | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not
    // UTF-8.
    if (v < min || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
    return len;
}

void putJsonText(nlohmann::ordered_json &j, const char *key, const char *text, size_t n) {
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    std::string clean;
    bool exact = true;
    for (size_t i = 0; i < n;) {
        const size_t len = utf8Sequence(p + i, n - i);
        if (len) {
            clean.append(text + i, len);
            i += len;
        } else {
            clean += "\xEF\xBF\xBD";
            exact = false;
            // One byte on, not more, so a sequence that starts right after a bad byte is still
            // found.
            ++i;
        }
    }
    j[key] = clean;
    if (!exact) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (size_t i = 0; i < n; ++i) {
            hex += digits[p[i] >> 4];
            hex += digits[p[i] & 15];
        }
        j[std::string(key) + "_hex"] = hex;
    }
}

} // namespace cli
