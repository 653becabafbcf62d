// Built as part of the codec layer, which builds on the platform layer only:
// the RIFF layer's header must not be found.
#include "codec/adpcm.h"
#include "riff/riffsup.h"

int sidewaysProbe() {
    return 0;
}
