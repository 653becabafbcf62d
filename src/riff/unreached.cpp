// Entries the library's design gives this layer that nothing in the library
// reaches, or that do nothing when reached: kept here, in one place, so that
// a reader of the layer sees at once what is live and what only stands in.
// Each says what it does instead.
#include "riff/riffsup.h"
#include "riff/riffwrite.h"

// No editor of INFO items is shown: a host edits them with MorvanteSetInfo.
int32_t riffEditINFO(HWND, tINFOCHUNK *, uint16_t) {
    return RIFFERR_BADPARAM;
}

// A "DISP" chunk is neither read nor written by these: the conversions that
// carry every chunk copy it as it is.
int32_t riffReadDISP(HMMIO, const MMCKINFO *, tDISP **) {
    return RIFFERR_IGNORED;
}

int32_t riffFreeDISP(tDISP **) {
    return RIFFERR_IGNORED;
}

int32_t riffWriteDISP(HMMIO, tDISP **) {
    return RIFFERR_IGNORED;
}
