#include "morvante.h"

extern "C" {
MORVANTE_API int16_t WEP(int16_t) { return 1; }
MORVANTE_API int16_t ___EXPORTEDSTUB(void) { return 0; }
}
