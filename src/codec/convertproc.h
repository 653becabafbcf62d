// The shape shared by every sample converter: CONVERTPROC, declared with the
// format records, since the device layer below the codec takes one too.
#pragma once

#include "platform/waveformat.h"
