// Basic value types shared by every subsystem.
#pragma once

#include <bit>
#include <cstdint>

static_assert(
    std::endian::native == std::endian::little,
    "WAVE records are read and written in host byte order; a little-endian host is required");

// A chunk or list identifier: four 8-bit characters, the first in the low byte.
using FOURCC = uint32_t;

constexpr FOURCC mmioFOURCC(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

// Handles are small numbers; 0 means none.
using HMMIO = uint16_t;
using HWND = uint16_t;
using HWAVEOUT = uint16_t;
