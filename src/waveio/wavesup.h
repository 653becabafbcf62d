// Sample, byte and time arithmetic for a wave format, and format names.
#pragma once

#include "platform/waveformat.h"
#include "waveio/muldiv32.h"

#include <cstddef>
#include <cstdint>

uint32_t wsupBytesToSamples(const waveformat_extended_tag *pwfx, uint32_t dwBytes);
// Rounded down to whole blocks; with a zero block size the value is not rounded.
uint32_t wsupSamplesToBytes(const waveformat_extended_tag *pwfx, uint32_t dwSamples);
uint32_t wsupSamplesToTime(const waveformat_extended_tag *pwfx, uint32_t dwSamples);
uint32_t wsupTimeToSamples(const waveformat_extended_tag *pwfx, uint32_t dwTime);

struct STRFORMAT {
    const char *pszformat;
    uint16_t wFormat;
};
extern const STRFORMAT formats[];

// Writes the format's name into lpszBuf, which holds at least 23 bytes.
void wsupGetFormatName(const waveformat_extended_tag *lpwfx, char *lpszBuf);

// The format's name as a person reads it: the table's, "IEEE float" for
// tag 3, and for the extensible header's sub-format
// included ("PCM (extensible)", "IEEE float (extensible)"), from a record of
// cbRecord bytes, into lpszBuf of cbBuf bytes (cut to fit, terminated).
void wsupGetFormatNameOf(const waveformat_extended_tag *lpwfx, size_t cbRecord, char *lpszBuf,
                         size_t cbBuf);
