// Little-endian values in byte buffers, the byte order of every field of a
// RIFF file and of every sample in it. Each reads or writes the bytes one by
// one, so neither the host's byte order nor the buffer's alignment matters;
// compilers turn each into a single load or store.
#pragma once

#include <cstdint>

constexpr uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}

constexpr uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr void putLe16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

constexpr void putLe32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
