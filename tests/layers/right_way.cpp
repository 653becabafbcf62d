// Built as a file of the riff layer: its own headers and those below it are
// found.
#include "platform/mmio.h"
#include "riff/riffsup.h"
