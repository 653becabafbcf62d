// The one table from each layer's result codes to the public error numbers
// (MORVANTE_ERR_*): every call of the interface that passes on a lower
// layer's result reads it here.
#pragma once

#include <cstdint>

enum class ErrorSource : uint8_t {
    Conversion, // a conversion job's outcome (WCERR_*)
    Open,       // opening and parsing a wave file (WIOERR_*), for the handle calls
    PlayStart,  // starting a playback (WIOERR_*), for the playback handles
    PlayExport, // starting a playback (WIOERR_*), as PLAYFROMDISK numbers it
    Check,      // reading a file's data through (WCHECK_*)
};

// The public number of a lower layer's code; a code the table does not name
// gives the source's catch-all (a destination that could not be written, a
// file that could not be opened or played, data that cannot be read).
int32_t publicError(ErrorSource source, int32_t iCode);
