// The tables a host reads to talk to its user: what each error number
// means, the INFO field table, and the default answer of a message box.
#include "morvante.h"

#include "platform/msgbox.h"
#include "riff/riffsup.h"

static_assert(MORVANTE_MB_TYPEMASK == MB_TYPEMASK);
static_assert(MORVANTE_MB_YESNO == MB_YESNO && MORVANTE_IDYES == IDYES && MORVANTE_IDNO == IDNO &&
              MORVANTE_IDOK == IDOK);
static_assert(MORVANTE_INFO_COUNT == INFO_FIELD_COUNT);

namespace {

struct ErrorName {
    int32_t n;
    const char *text; // follows the name of the file it is about
};

// Every number any call of the library returns, once.
constexpr ErrorName kErrorNames[] = {
    {MORVANTE_ERR_NONE, "succeeded"},
    {MORVANTE_ERR_OPENFAILED, "could not be opened"},
    {MORVANTE_ERR_BADSOURCE, "is in a format that cannot be converted"},
    {MORVANTE_ERR_NOHEADERMEM, "could not be converted: no memory for the destination header"},
    {MORVANTE_ERR_BADHEADER, "has an invalid or corrupt header"},
    {MORVANTE_ERR_DESTCORRUPT, "could not be written"},
    {MORVANTE_ERR_NOTADPCM, "is not an ADPCM file"},
    {MORVANTE_ERR_NOTPCM, "is not a PCM file"},
    {MORVANTE_ERR_DEVICEINUSE, "could not be played: the sound output is in use"},
    {MORVANTE_ERR_NOTPLAYABLE, "is in a format the sound output cannot play"},
    {MORVANTE_ERR_PLAYFAILED, "could not be played"},
    {MORVANTE_ERR_PLAYREAD, "could not be played: its sound data cannot be read"},
    {MORVANTE_ERR_NOFORMAT, "has no 'fmt ' chunk"},
    // The cause (no RIFF header, RIFX, RF64 or Wave64 where it is not read,
    // a short "fmt ", no "data") is the reason the parser sets.
    {MORVANTE_ERR_NOTWAVE, "is not a readable RIFF WAVE file"},
    {MORVANTE_ERR_NOMEM, "could not be opened: not enough memory"},
    {MORVANTE_ERR_NOFACT, "was not opened: it has no 'fact' chunk"},
    {MORVANTE_ERR_BADINFO, "was not opened: its INFO list cannot be read"},
    {MORVANTE_ERR_UNKNOWNINFO, "was not opened: its INFO list holds an unknown item"},
    {MORVANTE_ERR_BADPARAM, "was not handled: a parameter is missing or out of range"},
    {MORVANTE_ERR_NOITEM, "has no INFO item of that number"},
    {MORVANTE_ERR_NOTPLAYING, "is not playing"},
    {MORVANTE_ERR_STOPPED, "was not written: the host stopped the write"},
    {MORVANTE_ERR_DESTEXISTS, "exists, and replacing it was not allowed"},
    {MORVANTE_ERR_DAMAGED, "has a block that cannot be decoded"},
};

} // namespace

extern "C" {

MORVANTE_API const char *MorvanteGetErrorName(int32_t nError) {
    for (const ErrorName &e : kErrorNames)
        if (e.n == nError) return e.text;
    return "failed";
}

MORVANTE_API const char *MorvanteGetInfoFieldId(int32_t iField) {
    return iField >= 0 && iField < INFO_FIELD_COUNT ? aINFO[iField].pFOURCC : nullptr;
}

MORVANTE_API const char *MorvanteGetInfoFieldName(int32_t iField) {
    return iField >= 0 && iField < INFO_FIELD_COUNT ? aINFO[iField].pShort : nullptr;
}

MORVANTE_API int32_t MorvanteGetDefaultButton(uint32_t uStyle) {
    return msgboxDefaultButton(uStyle);
}

} // extern "C"
