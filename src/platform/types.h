// Basic value types shared by every subsystem.
#pragma once

#include <bit>
#include <cstdint>

#include "platform/le.h"

static_assert(
    std::endian::native == std::endian::little,
    "WAVE records are read and written in host byte order; a little-endian host is required");

// A chunk or list identifier: four 8-bit characters as they lie in the file,
// read as a little-endian value (the first in the low byte).
using FOURCC = uint32_t;

constexpr FOURCC mmioFOURCC(char a, char b, char c, char d) {
    const uint8_t ab[4] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
    return le32(ab);
}

// Handles are small numbers; 0 means none.
using HMMIO = uint16_t;
using HWND = uint16_t;
using HWAVEOUT = uint16_t;
