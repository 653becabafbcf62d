// Built as a file of the riff layer, below waveio: the include must not be
// found, and the build must fail.
#include "waveio/waveio.h"
