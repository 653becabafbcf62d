/*
 * Turns a lower layer's result code into the error number the interface hands to a host.
 * publicError searches kRows for a row whose source and code both match, and asks catchAll for the
 * source's general number when there is none. Nothing here changes at run time, so calls share no
 * state and may come in any order.
 */
#include "interface/errors.h"

#include "convert/wavecheck.h"
#include "convert/waveconv.h"
#include "morvante.h"
#include "waveio/waveio.h"

namespace {

// Source and code form the key together, because one code can mean different things:
// WIOERR_FILEERROR gives MORVANTE_ERR_NOTWAVE under Open but MORVANTE_ERR_PLAYREAD under
// PlayStart.
struct Row {
    ErrorSource source;
    int32_t code;
    int32_t number;
};

// The first matching row wins, so a second row with the same source and code would have no effect.
constexpr Row kRows[] = {
    {ErrorSource::Conversion, WCERR_NONE, MORVANTE_ERR_NONE},
    {ErrorSource::Conversion, WCERR_BADSOURCE, MORVANTE_ERR_BADSOURCE},
    {ErrorSource::Conversion, WCERR_NOHEADERMEM, MORVANTE_ERR_NOHEADERMEM},
    {ErrorSource::Conversion, WCERR_BADHEADER, MORVANTE_ERR_BADHEADER},
    {ErrorSource::Conversion, WCERR_DESTCORRUPT, MORVANTE_ERR_DESTCORRUPT},
    {ErrorSource::Conversion, WCERR_BADOPTION, MORVANTE_ERR_BADPARAM},
    {ErrorSource::Conversion, WCERR_DESTEXISTS, MORVANTE_ERR_DESTEXISTS},
    {ErrorSource::Conversion, WCERR_DAMAGED, MORVANTE_ERR_DAMAGED},

    {ErrorSource::Open, WIOERR_NOERROR, MORVANTE_ERR_NONE},
    {ErrorSource::Open, WIOERR_ERROR, MORVANTE_ERR_NOFORMAT},
    {ErrorSource::Open, WIOERR_FILEERROR, MORVANTE_ERR_NOTWAVE},
    {ErrorSource::Open, WIOERR_NOMEM, MORVANTE_ERR_NOMEM},
    {ErrorSource::Open, WIOERR_BADFILE, MORVANTE_ERR_NOFACT},
    {ErrorSource::Open, WIOERR_BADINFO, MORVANTE_ERR_BADINFO},
    {ErrorSource::Open, WIOERR_USERCANCEL, MORVANTE_ERR_UNKNOWNINFO},

    {ErrorSource::PlayStart, WIOERR_NOERROR, MORVANTE_ERR_NONE},
    {ErrorSource::PlayStart, WIOERR_ALLOCATED, MORVANTE_ERR_DEVICEINUSE},
    {ErrorSource::PlayStart, WIOERR_BADFORMAT, MORVANTE_ERR_NOTPLAYABLE},
    {ErrorSource::PlayStart, WIOERR_FILEERROR, MORVANTE_ERR_PLAYREAD},

    // The export's own three numbers: a file that cannot be read is one
    // more failure to play.
    {ErrorSource::PlayExport, WIOERR_NOERROR, MORVANTE_ERR_NONE},
    {ErrorSource::PlayExport, WIOERR_ALLOCATED, MORVANTE_ERR_DEVICEINUSE},
    {ErrorSource::PlayExport, WIOERR_BADFORMAT, MORVANTE_ERR_NOTPLAYABLE},

    {ErrorSource::Check, WCHECK_OK, MORVANTE_ERR_NONE},
    {ErrorSource::Check, WCHECK_STOPPED, MORVANTE_ERR_STOPPED},
    {ErrorSource::Check, WCHECK_BADFORMAT, MORVANTE_ERR_BADSOURCE},
    {ErrorSource::Check, WCHECK_READERROR, MORVANTE_ERR_PLAYREAD},
};

// Answers for codes without a row. WIOERR_FILEERROR under PlayExport has none, for instance, and
// so becomes MORVANTE_ERR_PLAYFAILED.
constexpr int32_t catchAll(ErrorSource source) {
    switch (source) {
    case ErrorSource::Conversion:
        return MORVANTE_ERR_DESTCORRUPT;
    case ErrorSource::Open:
        return MORVANTE_ERR_OPENFAILED;
    case ErrorSource::PlayStart:
    case ErrorSource::PlayExport:
        return MORVANTE_ERR_PLAYFAILED;
    case ErrorSource::Check:
        return MORVANTE_ERR_PLAYREAD;
    }
    // Reached only by a value outside the enumerators, since the switch names each of them.
    return MORVANTE_ERR_OPENFAILED;
}

} // namespace

int32_t publicError(ErrorSource source, int32_t iCode) {
    for (const Row &r : kRows)
        if (r.source == source && r.code == iCode) return r.number;
    return catchAll(source);
}
