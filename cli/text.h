// Texts of WAVE files as the tool shows them: WAVE has no text encoding, so
// the bytes are UTF-8 or they are not, and what is shown says which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace cli {

// The length of the well-formed UTF-8 sequence at p (n bytes left), or 0.
size_t utf8Sequence(const uint8_t *p, size_t n);

// Puts n bytes of text under key: the text itself when it is UTF-8;
// otherwise each byte that is not part of a well-formed sequence becomes
// U+FFFD, and the exact bytes follow in hex under "<key>_hex", so nothing is
// lost and the output is always valid JSON.
void putJsonText(nlohmann::ordered_json &j, const char *key, const char *text, size_t n);

} // namespace cli
