// The default output device's decoder for 4-bit block ADPCM: the codec handed
// to the device layer, which knows no codec itself.
#pragma once

#include "platform/waveout.h"

// Decodes ADPCM of the standard coefficient set to 16-bit PCM of the same
// rate and channels, one buffer of whole blocks at a time.
extern const WaveOutMapper gAdpcmMapper;
