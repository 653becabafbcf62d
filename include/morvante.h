/*
 * morvante.h - the public interface of the Morvante waveform audio library.
 *
 * Morvante works on RIFF WAVE files: it converts PCM files into 4-bit block
 * ADPCM files and back, returns the text of the INFO fields a file carries
 * (name, artist, comments, ...) and plays a file streamed from disk on the
 * sound output. The library is loaded by a host program and called through
 * the C functions below.
 *
 * Conventions
 *   - Strings are zero-terminated 8-bit character strings. Every string passed
 *     in belongs to the caller and is only read during the call.
 *   - Window handles are 16-bit numbers that the library records and hands
 *     back to the host's hooks; the library never dereferences them.
 *   - Every export may be called from several threads at once: conversions
 *     of different files run side by side, INFO lookups and a playback
 *     beside them. The current source file, the last error number and its
 *     text (MorvanteGetLastError, MorvanteGetErrorText,
 *     MorvanteGetErrorReason) are kept per calling thread, as errno is, so a
 *     thread sees only the results of its own calls. Calls that run at the
 *     same time must write different destinations.
 *   - The hooks (message box, debug sink, progress) and the output device are
 *     process-wide: set them before the calls that use them. A hook may be
 *     called from any thread that calls an export, also from several at
 *     once, and must not call the library's exports.
 *   - The exports are not re-entrant on one thread: do not call an export
 *     while another export call of the same thread is in progress (for
 *     instance from inside a message box hook).
 *   - No export throws or aborts, and none keeps a file open between calls
 *     but a playback handle while it plays.
 *   - Records passed to and from the library start with their own size
 *     (cbStruct, set by the caller), so that a later version can add fields
 *     at the end without breaking callers built against this one.
 */
#ifndef MORVANTE_H
#define MORVANTE_H

#include <stddef.h>
#include <stdint.h>

#if defined(MORVANTE_BUILDING_LIBRARY)
#define MORVANTE_API __attribute__((visibility("default")))
#else
#define MORVANTE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The version of this interface, MAJOR.MINOR.PATCH. While MAJOR is 0 a new
 * MINOR may change the interface: a host built against 0.1 takes 0.1.x
 * only (the CMake package accepts no other). MorvanteGetVersion tells the
 * version of the library actually loaded.
 */
#define MORVANTE_VERSION_MAJOR 0
#define MORVANTE_VERSION_MINOR 1
#define MORVANTE_VERSION_PATCH 0

/* A host window: recorded and passed on to the host's hooks. */
typedef uint16_t MORVANTE_HWND;

/*
 * Ordinals. A shared object has none, but hosts written against the ordinal
 * numbers of the export table can map them to the names with these.
 */
#define MORVANTE_ORDINAL_WEP 1
#define MORVANTE_ORDINAL_EXPORTEDSTUB 2
#define MORVANTE_ORDINAL_PLAYFROMDISK 3
#define MORVANTE_ORDINAL_CONVERT2ADPCM 4
#define MORVANTE_ORDINAL_CONVERT2PCM 5
#define MORVANTE_ORDINAL_GETINFOTEXT 6

/* INFO field numbers for GETINFOTEXT (rows of the INFO field table). */
enum {
    MORVANTE_INFO_IARL = 0,  /* Archival Location */
    MORVANTE_INFO_IART = 1,  /* Artist */
    MORVANTE_INFO_ICMS = 2,  /* Commissioned */
    MORVANTE_INFO_ICMT = 3,  /* Comments */
    MORVANTE_INFO_ICOP = 4,  /* Copyright */
    MORVANTE_INFO_ICRD = 5,  /* Creation date */
    MORVANTE_INFO_ICRP = 6,  /* Cropped */
    MORVANTE_INFO_IDIM = 7,  /* Dimensions */
    MORVANTE_INFO_IDPI = 8,  /* Dots Per Inch */
    MORVANTE_INFO_IENG = 9,  /* Engineer */
    MORVANTE_INFO_IGNR = 10, /* Genre */
    MORVANTE_INFO_IKEY = 11, /* Keywords */
    MORVANTE_INFO_ILGT = 12, /* Lightness */
    MORVANTE_INFO_IMED = 13, /* Medium */
    MORVANTE_INFO_INAM = 14, /* Name */
    MORVANTE_INFO_IPLT = 15, /* Palette Setting */
    MORVANTE_INFO_IPRD = 16, /* Product */
    MORVANTE_INFO_ISBJ = 17, /* Subject */
    MORVANTE_INFO_ISFT = 18, /* Software */
    MORVANTE_INFO_ISHP = 19, /* Sharpness */
    MORVANTE_INFO_ISRC = 20, /* Source */
    MORVANTE_INFO_ISRF = 21, /* Source Form */
    MORVANTE_INFO_ITCH = 22, /* Technician */
    MORVANTE_INFO_COUNT = 23
};

/* ------------------------------------------------------------------------
 * Exports
 * ------------------------------------------------------------------------ */

/* Library exit entry, kept for hosts that call it. Releases nothing; returns 1. */
MORVANTE_API int16_t WEP(int16_t nParameter);

/* Start-up support entry with no behaviour; returns 0. */
MORVANTE_API int16_t ___EXPORTEDSTUB(void);

/*
 * GETINFOTEXT - copy the text of one INFO field of a WAVE file.
 *
 *   lpszFilePath  path of the WAVE file (caller's string).
 *   lpsINFOText   caller's buffer that receives the text and its terminator.
 *   iField2Get    field number, MORVANTE_INFO_IARL (0) to MORVANTE_INFO_ITCH (22).
 *
 * Copies the field's text; the empty text when the file does not carry the
 * field; "Can't FIND INFOField" for a number outside 0..22. When the file
 * cannot be opened the buffer is left untouched. Always returns 0; a failed
 * open is remembered as the library's last error number (1).
 *
 * The buffer carries no size, so the file decides how much is written: it
 * must hold the longest text the library holds, MORVANTE_INFO_TEXT_MAX
 * (16384) characters and the terminator; a longer text is cut there. New
 * hosts should call GETINFOTEXTN, which never writes past the buffer it is
 * given.
 */
MORVANTE_API int32_t GETINFOTEXT(const char *lpszFilePath, char *lpsINFOText, uint16_t iField2Get);

/*
 * GETINFOTEXTN - the sized form of GETINFOTEXT.
 *
 * Writes at most cbINFOText bytes into lpsINFOText: the text, cut to
 * cbINFOText - 1 characters if it is longer, and always a terminator (nothing
 * at all when cbINFOText is 0).
 *
 * Returns the length of the field's whole text as the library holds it
 * (MORVANTE_INFO_TEXT_MAX at most), which may exceed what was written
 * (compare with cbINFOText to detect a cut), or -1 when the file cannot be
 * opened; the buffer is then left untouched.
 */
MORVANTE_API int32_t GETINFOTEXTN(const char *lpszFilePath, char *lpsINFOText, uint32_t cbINFOText,
                                  uint16_t iField2Get);

/*
 * Error numbers returned by CONVERT2ADPCM, CONVERT2PCM and PLAYFROMDISK (and
 * kept as the library's last error, see MorvanteGetLastError).
 */
#define MORVANTE_ERR_NONE 0         /* "Conversion completed successfully!" */
#define MORVANTE_ERR_OPENFAILED 1   /* the source file could not be opened */
#define MORVANTE_ERR_BADSOURCE 2    /* the source format cannot be converted */
#define MORVANTE_ERR_NOHEADERMEM 3  /* no memory for the destination header */
#define MORVANTE_ERR_BADHEADER 4    /* the source header is invalid or corrupt */
#define MORVANTE_ERR_DESTCORRUPT 5  /* the destination could not be written */
#define MORVANTE_ERR_NOTADPCM 9     /* CONVERT2PCM was given a file that is not ADPCM */
#define MORVANTE_ERR_NOTPCM 10      /* CONVERT2ADPCM was given a file that is not PCM */
#define MORVANTE_ERR_DEVICEINUSE 20 /* PLAYFROMDISK: the output device is in use */
#define MORVANTE_ERR_NOTPLAYABLE 21 /* PLAYFROMDISK: the device cannot play the format */
#define MORVANTE_ERR_PLAYFAILED 22  /* PLAYFROMDISK: any other failure */

/*
 * CONVERT2ADPCM - convert a PCM WAVE file into a 4-bit ADPCM WAVE file.
 *
 *   hwnd             the caller's window; recorded only.
 *   lpszInFilePath   the PCM source: 8 or 16 bits, mono or stereo, 11025,
 *                    22050 or 44100 samples per second.
 *   lpszOutFilePath  the destination; it must not name the source (error 5).
 *
 * The destination carries the source's "plst" chunks and INFO list. Returns
 * the error number (0 on success); MorvanteGetErrorText gives its text and
 * MorvanteGetErrorReason, for error 5, the system's reason when there is one.
 *
 * The new file is written into a temporary file that has no name while it
 * is written (where the file system allows; else ".NAME.morvante-XXXXXX",
 * made new at mode 0600), reached only through its descriptor, and reaches
 * the destination only when the conversion succeeds, so a failed or stopped
 * call leaves what was there as it was. The destination's folder is opened
 * once and every later step is relative to it, so that whatever another
 * user swaps into that folder meanwhile, nothing outside the destination is
 * written, chmod-ed or chown-ed:
 *   - nothing there yet: the temporary file, made beside it, takes its name;
 *   - a plain file with one name: the temporary file, made beside it, takes
 *     its permission bits (and its owner and group where the caller may set
 *     them), is flushed to the disk and then renamed over it;
 *   - a symbolic link: the file it names is the destination; the link stays.
 *     The kernel follows it, with its protections (fs.protected_symlinks);
 *   - anything else (a device such as /dev/null, a FIFO, a file with several
 *     hard links, or a file whose folder takes no new file): the new bytes
 *     are copied into it as it stands, keeping its inode, links, owner and
 *     mode. The temporary file is made beside it where its folder allows
 *     (for a plain file), otherwise in $TMPDIR or /tmp, and removed after.
 *     The destination is opened once without following a link and must be
 *     the file that was checked, or error 5 and nothing is written to it.
 *     A copy that fails half way (a full disk) leaves that file damaged.
 *   - error 5, before anything is written, when the destination folder does
 *     not exist, the destination is a folder, or it exists and the caller may
 *     not write it; it is left as it was.
 *
 * The source must be a regular file (or a block device): a FIFO, a socket or
 * a character device is refused at once with error 1 and the reason "not a
 * regular file", as it is by GETINFOTEXT, GETINFOTEXTN and PLAYFROMDISK. A
 * source whose "data" chunk claims more than the file holds is converted as
 * far as it goes (see MorvanteGetShortSource). A destination whose RIFF size
 * would pass the 32 bits a WAVE file has is refused with error 5 before any
 * data is converted; MorvanteGetErrorReason says why.
 */
MORVANTE_API int32_t CONVERT2ADPCM(MORVANTE_HWND hwnd, const char *lpszInFilePath,
                                   const char *lpszOutFilePath);

/*
 * CONVERT2PCM - convert a 4-bit ADPCM WAVE file into a PCM WAVE file.
 *
 *   iDecodeBits      16 for 16-bit output; any other value gives 8-bit output.
 *
 * The other parameters and the result are as for CONVERT2ADPCM.
 */
MORVANTE_API int32_t CONVERT2PCM(MORVANTE_HWND hwnd, const char *lpszInFilePath,
                                 const char *lpszOutFilePath, int16_t iDecodeBits);

/*
 * MorvanteRequestStop - stop every conversion that is running now.
 *
 * Each running CONVERT2ADPCM / CONVERT2PCM call, in any thread, stops before
 * its next block, removes its temporary file, leaves its destination as it
 * was and returns 5 (MORVANTE_ERR_DESTCORRUPT) with the text "Conversion
 * stopped -- destination file left as it was!". A conversion already copying
 * its bytes into a destination (see CONVERT2ADPCM) finishes the copy; one
 * whose FIFO destination still waits for a reader gives up when the stop
 * comes from a signal handler that interrupts the wait (no SA_RESTART).
 * Conversions that start after the call are not affected. Safe to call from
 * a signal handler and from any thread, also from the progress hook.
 */
MORVANTE_API void MorvanteRequestStop(void);

/* ------------------------------------------------------------------------
 * Host hooks
 * ------------------------------------------------------------------------ */

/* Message box styles and answers passed to and returned by the message box hook. */
#define MORVANTE_MB_OK 0x0000u
#define MORVANTE_MB_YESNO 0x0004u
#define MORVANTE_MB_ICONEXCLAMATION 0x0030u
#define MORVANTE_MB_TASKMODAL 0x2000u
#define MORVANTE_IDOK 1
#define MORVANTE_IDYES 6
#define MORVANTE_IDNO 7

/*
 * The library asks its user a question at a few points, for instance when a
 * file holds an INFO item it does not know ("Open anyway?"). The question goes
 * to the message box hook, which returns the button chosen (MORVANTE_IDYES,
 * MORVANTE_IDNO, MORVANTE_IDOK).
 *
 *   pUser       the pointer given to MorvanteSetMessageBoxHook.
 *   hwnd        the owner window of the box (0 for none).
 *   pszText, pszCaption   the question and its title; valid during the call.
 *   uStyle      the box's buttons and icon (MORVANTE_MB_* bits).
 *
 * Without a hook the library answers with the box's default button (Yes for a
 * Yes/No question, OK for a notice) and writes the question to the debug
 * trace. A hook must not call the library's exports.
 */
typedef int32_t (*MORVANTE_MESSAGEBOXPROC)(void *pUser, MORVANTE_HWND hwnd, const char *pszText,
                                           const char *pszCaption, uint32_t uStyle);

/* Installs the message box hook; a null pfn restores the default answers. */
MORVANTE_API void MorvanteSetMessageBoxHook(MORVANTE_MESSAGEBOXPROC pfn, void *pUser);

/*
 * The debug trace: every trace line reaches the sink as two texts, the prefix
 * "MORVANTE: " and then the line, which ends in "\r\n". The texts are valid
 * during the call only. Without a sink the trace goes nowhere.
 */
typedef void (*MORVANTE_DEBUGSINKPROC)(void *pUser, const char *pszText);

/* Sets the debug trace sink; a null pfn turns the trace off. */
MORVANTE_API void MorvanteSetDebugSink(MORVANTE_DEBUGSINKPROC pfn, void *pUser);

/*
 * The calling thread's last error number, as the conversion and playback
 * exports return it (0 when no failure has happened yet on the thread, 1
 * after a source file could not be opened).
 */
MORVANTE_API int32_t MorvanteGetLastError(void);

/*
 * The text of the last conversion result, such as "Conversion completed
 * successfully!" (empty before the first). The library owns the text; it
 * stays valid until the next export call on the same thread.
 */
MORVANTE_API const char *MorvanteGetErrorText(void);

/*
 * Why the last call failed, when the system or the file said why: the
 * system's words for the cause ("Permission denied", "No such file or
 * directory", "No space left on device") or a short reason of the library's
 * own ("not a regular file"; "not enough memory" whenever memory ran out,
 * whichever step it stopped). The empty text when no reason is known. Every
 * conversion and INFO call clears it when it starts. The library owns the
 * text; it stays valid until the next call on the same thread.
 */
MORVANTE_API const char *MorvanteGetErrorReason(void);

/*
 * The version of the loaded library as the text "MAJOR.MINOR.PATCH" (for
 * instance "0.1.0"), the same numbers as the MORVANTE_VERSION_* macros of the
 * header it was built with. The text is constant and never null.
 */
MORVANTE_API const char *MorvanteGetVersion(void);

/*
 * Whether the source of the last conversion on this thread was shorter than
 * its header said (a cut-off recording): 1 when its "data" chunk claimed more
 * bytes than the file held, 0 otherwise (and after a failed conversion). The
 * conversion converts what the file holds, and the destination's sizes and
 * frame count describe exactly that; the two byte counts, claimed and held,
 * are stored through pcbClaimed and pcbHeld when those are not null (0 when
 * the function returns 0). Cleared when a conversion export starts.
 */
MORVANTE_API int32_t MorvanteGetShortSource(uint32_t *pcbClaimed, uint32_t *pcbHeld);

/*
 * The chunks of the source that the last successful conversion on this
 * thread did not carry although it was to: with fCarryChunks, a chunk whose
 * id is not four printable characters (other readers stop there, taking it
 * for the end of the file's chunks) or a "cue " or "smpl" chunk too short
 * for the points or loops it counts; and any carried chunk (a "plst" too)
 * that the file ends before. MorvanteGetLeftOutCount gives how many;
 * MorvanteGetLeftOutChunk fills *pChunk (cbStruct set by the caller, as for
 * MorvanteWaveGetChunk) with chunk iChunk of the first 16 and, when piWhy is
 * not null, stores why (MORVANTE_LEFTOUT_*). 0, MORVANTE_ERR_NOITEM past the
 * last one kept, or MORVANTE_ERR_BADPARAM. Cleared when a conversion starts.
 */
#define MORVANTE_LEFTOUT_BADID 1    /* the id is not four printable characters */
#define MORVANTE_LEFTOUT_DAMAGED 2  /* "cue " or "smpl" shorter than what it counts */
#define MORVANTE_LEFTOUT_CUTSHORT 3 /* the file ends before the chunk does */
struct MorvanteChunkInfo;
MORVANTE_API uint32_t MorvanteGetLeftOutCount(void);
MORVANTE_API int32_t MorvanteGetLeftOutChunk(uint32_t iChunk, struct MorvanteChunkInfo *pChunk,
                                             int32_t *piWhy);

/*
 * Called while a conversion runs, after each block, with the source bytes
 * done and their total. A null pfn turns it off. The hook must not call the
 * library's exports.
 */
typedef void (*MORVANTE_PROGRESSPROC)(void *pUser, uint32_t dwDone, uint32_t dwTotal);
MORVANTE_API void MorvanteSetProgressHook(MORVANTE_PROGRESSPROC pfn, void *pUser);

/* ------------------------------------------------------------------------
 * Playback
 * ------------------------------------------------------------------------ */

/*
 * PLAYFROMDISK - play a WAVE file, streamed from disk.
 *
 *   hwnd          the caller's window: owner of the step message boxes.
 *   lpszFilePath  path of the WAVE file (caller's string); also the caption
 *                 of every box.
 *   iCancel       non-zero: return the last error number at once and do
 *                 nothing else.
 *
 * Shows six OK boxes that name the steps ("Before wave open",
 * "after wave open", "Before play", "after play", "before close",
 * "after close") through the message box hook. Playback starts between
 * "Before play" and "after play" and is stopped by the close between
 * "before close" and "after close": the sound lasts while the boxes wait, so
 * a hook that lets it be heard keeps the library's messages running while it
 * waits for its user (see MorvanteDispatchMessages). No file and no device is
 * left open when the call returns. A playback belongs to the thread that
 * calls PLAYFROMDISK; other threads may convert and look up meanwhile, or
 * play on their own, as far as the output device lets several play (a sound
 * output held by another gives 20).
 *
 * Returns the last error number: 20 when the output device is in use, 21
 * when it cannot play the file's format, 22 for any other failure (a missing
 * file and one that is not a regular file included); after a successful
 * start, the number an earlier call left (0 at library start). A file whose
 * "data" chunk claims more than the file holds plays what it holds.
 */
MORVANTE_API int32_t PLAYFROMDISK(MORVANTE_HWND hwnd, const char *lpszFilePath, uint16_t iCancel);

/*
 * The output device hands finished buffers back by messages in the message
 * queue of the thread that started the playback. They are dispatched where
 * the library waits (while a playback is being stopped) and must otherwise be
 * dispatched by the host on that thread while the sound goes on: from its own
 * loop, and from a message box hook while it waits for its user. Without
 * them playback stops after the first four seconds of sound have been queued.
 *
 * MorvanteDispatchMessages dispatches every message pending for the calling
 * thread and returns at once with the number dispatched. When the quit
 * message is pending (see below) it takes it out instead and returns
 * MORVANTE_QUIT, storing its exit code through pnExitCode when that is not
 * null; messages after it stay queued.
 *
 * MorvantePostQuitMessage posts the quit message to the calling thread's
 * queue. A stop that is waiting for the device gives up its wait when it
 * meets the quit message and posts it again, so the host still receives it
 * from MorvanteDispatchMessages; the device is then closed when the file is.
 */
#define MORVANTE_QUIT (-1)
MORVANTE_API int32_t MorvanteDispatchMessages(int32_t *pnExitCode);
MORVANTE_API void MorvantePostQuitMessage(int32_t nExitCode);

/*
 * The output device of the next playback: MORVANTE_DEVICE_SOUND, the sound
 * output (ALSA's "default" PCM, which also reaches a sound server, or the
 * PCM named with MorvanteSetOutputDeviceName), or
 * MORVANTE_DEVICE_NULL, a silent device that plays in real time. Returns 0,
 * or -1 for an unknown device (the choice is then unchanged).
 */
#define MORVANTE_DEVICE_SOUND 0
#define MORVANTE_DEVICE_NULL 1
MORVANTE_API int32_t MorvanteSetOutputDevice(int32_t iDevice);

/*
 * MorvanteSetOutputDeviceName - the sound output through the ALSA PCM of
 * that name ("default", "hw:0,0", "plughw:1", "pulse", "pipewire", a PCM
 * of the user's ~/.asoundrc, ...), from the next playback on. Null or ""
 * names "default" again. It selects MORVANTE_DEVICE_SOUND as well; the name
 * is kept when MorvanteSetOutputDevice later chooses the silent device, and
 * MORVANTE_DEVICE_SOUND then plays on the named PCM again. A host that never
 * calls it plays on "default". Process-wide, like MorvanteSetOutputDevice.
 * Returns 0, or -1 for a name longer than 255 characters (the choice is then
 * unchanged). Whether the PCM exists is known only when a playback opens it
 * (MORVANTE_ERR_PLAYFAILED, or _DEVICEINUSE).
 *
 * The library does not touch the environment. What a sound server's mixer
 * shows for the stream comes from ALSA's plugin for it: the pulse plugin's
 * client takes the properties of PULSE_PROP / PULSE_PROP_OVERRIDE
 * ("application.name=Morvante"), the pipewire plugin those of PIPEWIRE_ALSA
 * ("{ application.name = Morvante }") and otherwise names the program; a
 * host sets them before its first playback.
 */
MORVANTE_API int32_t MorvanteSetOutputDeviceName(const char *pszName);

/*
 * MorvanteListOutputDevices - calls pfn once for each PCM that ALSA's hints
 * name for output (its configuration and the cards it finds), with the
 * name to give MorvanteSetOutputDeviceName and ALSA's description of it
 * (which may hold line feeds; "" when there is none). Both strings are the
 * library's, valid during the call. Returns how many were listed, or -1
 * when pfn is null or ALSA gives no list. Any thread may call it.
 */
typedef void (*MORVANTE_DEVICEPROC)(void *pUser, const char *pszName, const char *pszDescription);
MORVANTE_API int32_t MorvanteListOutputDevices(MORVANTE_DEVICEPROC pfn, void *pUser);

/* ------------------------------------------------------------------------
 * Error names
 * ------------------------------------------------------------------------ */

/*
 * Error numbers of the calls below, beside those of the exports above.
 */
#define MORVANTE_ERR_PLAYREAD 23    /* playback: the sound data cannot be read */
#define MORVANTE_ERR_NOFORMAT 30    /* the file has no "fmt " chunk */
#define MORVANTE_ERR_NOTWAVE 31     /* not a readable RIFF WAVE file */
#define MORVANTE_ERR_NOMEM 32       /* no memory to open the file */
#define MORVANTE_ERR_NOFACT 33      /* no "fact" chunk, and the user chose not to open it */
#define MORVANTE_ERR_BADINFO 34     /* the INFO list cannot be read */
#define MORVANTE_ERR_UNKNOWNINFO 35 /* an unknown INFO item, and the user chose not to open it */
#define MORVANTE_ERR_BADPARAM 40    /* a null handle or pointer, a record too small, a bad value */
#define MORVANTE_ERR_NOITEM 41      /* no INFO item of that number */
#define MORVANTE_ERR_NOTPLAYING 42  /* the playback has no open output device */
#define MORVANTE_ERR_STOPPED 43     /* the host's fill callback asked to stop */

/*
 * MorvanteGetErrorName - what an error number means, as a phrase that
 * follows the name of the file it is about: "has no 'fmt ' chunk" (so that
 * a host writes "'a.wav' has no 'fmt ' chunk"), "could not be written",
 * "is not a PCM file"; "succeeded" for 0 and "failed" for a number the
 * library does not know. The same for every number the library returns,
 * whichever call returned it. Unlike MorvanteGetErrorText it depends on the
 * number only. The text is constant and never null; any thread may call it.
 */
MORVANTE_API const char *MorvanteGetErrorName(int32_t nError);

/* ------------------------------------------------------------------------
 * The INFO field table
 * ------------------------------------------------------------------------ */

/*
 * The id ("INAM") and the short name ("Name") of row iField of the INFO
 * field table, MORVANTE_INFO_IARL (0) to MORVANTE_INFO_ITCH (22); null for
 * any other number. The texts are constant; any thread may call these.
 */
MORVANTE_API const char *MorvanteGetInfoFieldId(int32_t iField);
MORVANTE_API const char *MorvanteGetInfoFieldName(int32_t iField);

/* ------------------------------------------------------------------------
 * Message boxes
 * ------------------------------------------------------------------------ */

/* The bits of a message box style that say which buttons it has. */
#define MORVANTE_MB_TYPEMASK 0x000Fu

/*
 * The button that a box of style uStyle answers when nobody is asked (as
 * the library answers without a hook): MORVANTE_IDYES for a Yes/No box,
 * MORVANTE_IDOK for a notice, and so on. Any thread may call it.
 */
MORVANTE_API int32_t MorvanteGetDefaultButton(uint32_t uStyle);

/* ------------------------------------------------------------------------
 * Wave file handles
 * ------------------------------------------------------------------------ */

/*
 * What a WAVE file holds, as MorvanteWaveGetInfo and MorvantePlaybackGetInfo
 * fill it. The caller sets cbStruct to sizeof(MorvanteWaveInfo) before the
 * call; a smaller size is refused with MORVANTE_ERR_BADPARAM, and a larger
 * one (a record of a later version) gets the fields below with the rest left
 * as it was. Later versions add fields at the end only.
 */
typedef struct MorvanteWaveInfo {
    uint32_t cbStruct;   /* set by the caller; left as it was */
    uint16_t wFormatTag; /* 1 PCM, 2 ADPCM, ... */
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign; /* bytes per frame (PCM) or per block (ADPCM) */
    uint16_t wBitsPerSample;
    uint16_t wSamplesPerBlock; /* ADPCM: frames per block; 0 for other formats */
    uint16_t wReserved;        /* 0 */
    uint32_t dwDataBytes;      /* sample-data bytes of the "data" chunk */
    uint32_t dwFrames;         /* frames as the file says: the "fact" count, or
                                  the data size for PCM, float and extensible;
                                  for ADPCM without "fact" the frames its blocks
                                  hold; 0 for another compressed file without
                                  "fact" */
    uint32_t dwDurationMs;     /* dwFrames in milliseconds, rounded down */
    uint32_t dwDataFrames;     /* frames the data bytes hold at the format's
                                  byte rate, whatever "fact" says */
    uint32_t dwDataDurationMs; /* dwDataFrames in milliseconds, rounded down */
    uint32_t nInfoItems;       /* INFO items with a text (see MorvanteWaveGetInfoItem) */
    char szFormatName[32];     /* "PCM", "ADPCM", "IEEE float", "PCM (extensible)",
                                  "CCITT A-Law", ...; terminated */
} MorvanteWaveInfo;

/* One INFO item of an open file, as MorvanteWaveGetInfoItem fills it. */
#define MORVANTE_INFO_NONE (-1) /* iField of an item whose id the table lacks */
typedef struct MorvanteInfoItem {
    uint32_t cbStruct;   /* set by the caller, as for MorvanteWaveInfo */
    char szId[5];        /* the four-character id, terminated */
    char abReserved[3];  /* 0 */
    int32_t iField;      /* its row of the INFO field table, or MORVANTE_INFO_NONE */
    const char *pszName; /* the field's short name ("Name"); "" when it has none */
    const char *pText;   /* the text as the file holds it, cchText characters,
                            not necessarily terminated; owned by the handle and
                            valid until it is closed */
    uint32_t cchText;    /* characters of the text (0 for an item that holds
                            only its terminator) */
    uint32_t cbCutFrom;  /* 0 when the text is whole; otherwise the text was
                            cut at MORVANTE_INFO_TEXT_MAX bytes, and this is
                            how many bytes the file's item holds. A record
                            of an older version, which ends before this
                            field, is filled as far as it goes. */
} MorvanteInfoItem;
/* The most of one INFO text a handle holds; conversions carry every text
   whole. */
#define MORVANTE_INFO_TEXT_MAX 16384u

/* An open WAVE file: its header chunks read in, no file kept open. */
typedef struct MorvanteWaveFile MorvanteWaveFile;

/*
 * MorvanteWaveOpen - read a WAVE file's format, data extent and INFO list.
 *
 *   pszPath  the file (caller's string).
 *   phFile   receives the new handle; null on any failure.
 *
 * Asks, through the message box hook, the questions that opening a file
 * asks (a compressed file without a "fact" chunk, an unknown INFO item).
 * Returns 0 or an error number: MORVANTE_ERR_NOFORMAT, _NOTWAVE (also when
 * the file cannot be opened or read: MorvanteGetErrorReason then says why,
 * "not a regular file" for a FIFO, a socket or a device, and for a file
 * it cannot read as WAVE the cause: no RIFF header, a short "fmt ", no
 * "data" chunk, ...), _NOMEM, _NOFACT,
 * _BADINFO, _UNKNOWNINFO, _BADPARAM, or MORVANTE_ERR_OPENFAILED. Clears and
 * sets the calling thread's reason (MorvanteGetErrorReason) and leaves
 * MorvanteGetLastError and the current source file of the exports as they
 * were. The file itself is closed again before the call returns. The handle
 * belongs to the caller until MorvanteWaveClose; it may be used from any
 * thread, by one thread at a time. RF64/BW64, Wave64, RIFX and files whose
 * header sizes lie are read as the other tools read them (see
 * MorvanteWaveGetRepair); a file without a "data" chunk is refused.
 */
MORVANTE_API int32_t MorvanteWaveOpen(const char *pszPath, MorvanteWaveFile **phFile);

/* Fills *pInfo (see MorvanteWaveInfo). 0, or MORVANTE_ERR_BADPARAM. */
MORVANTE_API int32_t MorvanteWaveGetInfo(const MorvanteWaveFile *hFile, MorvanteWaveInfo *pInfo);

/*
 * Fills *pItem with INFO item iItem, 0 to nInfoItems - 1, in the order of
 * the INFO field table (not the file's); a field the file lacks, or holds
 * as an item of size 0, has none. 0, MORVANTE_ERR_NOITEM past the last item, or
 * MORVANTE_ERR_BADPARAM.
 */
MORVANTE_API int32_t MorvanteWaveGetInfoItem(const MorvanteWaveFile *hFile, uint32_t iItem,
                                             MorvanteInfoItem *pItem);

/* Releases the handle and all it holds; a null handle is ignored. */
MORVANTE_API void MorvanteWaveClose(MorvanteWaveFile *hFile);

/*
 * MorvanteWaveOpenEx - MorvanteWaveOpen with flags; dwFlags 0 is
 * MorvanteWaveOpen itself. Other bits than these are refused with
 * MORVANTE_ERR_BADPARAM:
 *   MORVANTE_OPEN_KEEPUNKNOWNINFO  INFO items whose id the INFO field table
 *       lacks are kept without the question "Open anyway?": they follow the
 *       table's items in MorvanteWaveGetInfoItem, in the file's order, with
 *       iField MORVANTE_INFO_NONE and pszName "", and nInfoItems counts
 *       them. As for the table's fields, an item of size 0 has none. The
 *       question of a compressed file without "fact" is still asked.
 */
#define MORVANTE_OPEN_KEEPUNKNOWNINFO 0x0001u
MORVANTE_API int32_t MorvanteWaveOpenEx(const char *pszPath, uint32_t dwFlags,
                                        MorvanteWaveFile **phFile);

/*
 * MorvanteWaveOpenMemory - MorvanteWaveOpenEx over cbBytes bytes at pBytes,
 * which stay the caller's and must not change or go while the handle lives.
 * MorvanteWaveOpenIO - the same over a host's own I/O (MorvanteIO; only
 * pfnReadAt and pfnSize are used, and the record is copied): a null pfnSize,
 * or a size of -1, reads the source once as a stream, in which case the
 * parse ends at the "data" chunk and what follows it is not seen. Either
 * handle may be converted with MorvanteEncodeWave or MorvanteDecodeWave; it
 * has no path, so nothing is compared with the destination.
 */
struct MorvanteIO;
MORVANTE_API int32_t MorvanteWaveOpenMemory(const void *pBytes, uint64_t cbBytes, uint32_t dwFlags,
                                            MorvanteWaveFile **phFile);
MORVANTE_API int32_t MorvanteWaveOpenIO(const struct MorvanteIO *pIO, void *pUser, uint32_t dwFlags,
                                        MorvanteWaveFile **phFile);

/* One chunk of the file's RIFF "WAVE" form, as MorvanteWaveGetChunk fills it. */
typedef struct MorvanteChunkInfo {
    uint32_t cbStruct;  /* set by the caller, as for MorvanteWaveInfo */
    uint32_t fccId;     /* the id's four bytes, the first in the low byte */
    uint32_t fccType;   /* for a LIST chunk its list type ("INFO", "adtl"), else 0 */
    char szId[5];       /* the id as four characters, terminated (an id may
                           itself hold a zero byte: fccId is exact) */
    char szType[5];     /* the list type as four characters, or "" */
    char abReserved[2]; /* 0 */
    uint32_t dwOffset;  /* file offset of the chunk's 8-byte header */
    uint32_t dwSize;    /* its size field: the data bytes, the header and the
                           pad byte not counted (a LIST's type counted) */
} MorvanteChunkInfo;

/*
 * Fills *pChunk with chunk iChunk of the form, 0 onwards, in the file's
 * order: every chunk the open walked, those it reads ("fmt ", "data",
 * "fact", the INFO list) and all others. Empty chunks of id 0 (zero
 * filler) are not listed. 0, MORVANTE_ERR_NOITEM past the last chunk, or
 * MORVANTE_ERR_BADPARAM.
 */
MORVANTE_API int32_t MorvanteWaveGetChunk(const MorvanteWaveFile *hFile, uint32_t iChunk,
                                          MorvanteChunkInfo *pChunk);

/*
 * MorvanteWaveGetRepair - what the open read otherwise than the file's
 * header says, one text each, 0 onwards: a streamed or lying size (RIFF or
 * "data" size 0 or 0xFFFFFFFF, a RIFF size smaller than its chunks: the
 * data then runs to the end of the file, less a pad byte), a "fact" count
 * the data does not hold (a PCM or float file's frames are always those of
 * its data), RF64/BW64, Wave64 and RIFX (big-endian) read as WAVE, a block
 * align of 0, 12- or 20-bit samples in a plain header, an ambisonic
 * B-format sub-format, an INFO list after the end of the form. Such a file
 * is read, converted and carried from as though its header were true: the
 * chunk offsets of MorvanteWaveGetChunk are then those of that corrected
 * file. *ppszText is owned by the handle, valid until it is closed. 0,
 * MORVANTE_ERR_NOITEM past the last one (a file that needed none has
 * none), or MORVANTE_ERR_BADPARAM.
 */
MORVANTE_API int32_t MorvanteWaveGetRepair(const MorvanteWaveFile *hFile, uint32_t iRepair,
                                           const char **ppszText);

/* ------------------------------------------------------------------------
 * Playback handles, for hosts that run their own loop
 * ------------------------------------------------------------------------ */

/* A WAVE file opened for playback on the output device. */
typedef struct MorvantePlayback MorvantePlayback;

/*
 * MorvantePlaybackOpen - open a WAVE file for playback; nothing plays yet.
 * Results, questions and the reason as for MorvanteWaveOpen. The handle
 * belongs to the caller until MorvantePlaybackClose.
 */
MORVANTE_API int32_t MorvantePlaybackOpen(const char *pszPath, MorvantePlayback **phPlay);

/*
 * MorvantePlaybackOpenWave - a playback of a file the host has opened
 * already (MorvanteWaveOpen and its kin): nothing is opened or read again,
 * and the sound data comes from the same source. The playback holds what it
 * needs of the file, so hFile may be closed before it. 0,
 * MORVANTE_ERR_BADPARAM, or MORVANTE_ERR_NOMEM.
 */
MORVANTE_API int32_t MorvantePlaybackOpenWave(const MorvanteWaveFile *hFile,
                                              MorvantePlayback **phPlay);

/* Fills *pInfo as MorvanteWaveGetInfo does. */
MORVANTE_API int32_t MorvantePlaybackGetInfo(const MorvantePlayback *hPlay,
                                             MorvanteWaveInfo *pInfo);

/*
 * MorvantePlaybackStart - start playing the file on the output device chosen
 * with MorvanteSetOutputDevice or MorvanteSetOutputDeviceName, streamed from
 * disk as PLAYFROMDISK plays it.
 * Returns at once: 0 when the sound has started, MORVANTE_ERR_DEVICEINUSE,
 * MORVANTE_ERR_NOTPLAYABLE (the device cannot play the format),
 * MORVANTE_ERR_PLAYREAD, MORVANTE_ERR_PLAYFAILED, or MORVANTE_ERR_BADPARAM
 * (also when it plays already). The playback belongs to the calling thread:
 * that thread must go on dispatching its messages (MorvanteDispatchMessages,
 * MorvanteWaitMessages) while it plays, and makes the other calls on the
 * handle. One file plays at a time on a thread, PLAYFROMDISK included.
 */
MORVANTE_API int32_t MorvantePlaybackStart(MorvantePlayback *hPlay);

/* 1 while the output device is open (the sound goes on), else 0. */
MORVANTE_API int32_t MorvantePlaybackIsPlaying(const MorvantePlayback *hPlay);

/*
 * Where the playback is: frames played since the start and the same in
 * milliseconds (rounded down). cbStruct as for MorvanteWaveInfo. 0, or
 * MORVANTE_ERR_NOTPLAYING when no device is open (the record is then left
 * as it was), or MORVANTE_ERR_BADPARAM.
 */
typedef struct MorvantePlayPosition {
    uint32_t cbStruct; /* set by the caller; left as it was */
    uint32_t dwFrames;
    uint32_t dwMs;
} MorvantePlayPosition;
MORVANTE_API int32_t MorvantePlaybackGetPosition(const MorvantePlayback *hPlay,
                                                 MorvantePlayPosition *pPos);

/*
 * Stops the sound at once and closes the device; the handle stays open and
 * may be started again from the beginning. 0, or MORVANTE_ERR_BADPARAM.
 */
MORVANTE_API int32_t MorvantePlaybackStop(MorvantePlayback *hPlay);

/*
 * MorvantePlaybackPause - the sound stops where it is, through the device's
 * own pause where it has one; a device without it is stopped and, at the
 * resume, fed again from the frame it had reached. Nothing is read from the
 * file meanwhile (no buffer comes back to be refilled). The position stays
 * where the sound stopped. MorvantePlaybackResume goes on from there. Both
 * return 0, MORVANTE_ERR_NOTPLAYING when no device is open, or
 * MORVANTE_ERR_BADPARAM. MorvantePlaybackIsPaused: 1 while it plays and is
 * paused, else 0.
 */
MORVANTE_API int32_t MorvantePlaybackPause(MorvantePlayback *hPlay);
MORVANTE_API int32_t MorvantePlaybackResume(MorvantePlayback *hPlay);
MORVANTE_API int32_t MorvantePlaybackIsPaused(const MorvantePlayback *hPlay);

/*
 * MorvantePlaybackSeek - go on playing from another place of the data:
 * nMs milliseconds from its start (MORVANTE_SEEK_SET) or from the frame
 * the sound has reached (MORVANTE_SEEK_CUR; negative goes back). The place
 * is taken back to a whole unit: a frame of PCM, the start of a block of
 * ADPCM (which decodes from there only). Before the start it is the start;
 * at or past the end the playback ends (the device closes as at a natural
 * end). What had been queued beyond the reached frame is not played. The
 * device is opened afresh at the new place (paused again when it was), and
 * MorvantePlaybackGetPosition counts from the start of the data, so it then
 * gives the new place. Returns 0, MORVANTE_ERR_NOTPLAYING, _BADPARAM (an
 * unknown origin), or what MorvantePlaybackStart returns for the new start
 * (the playback has then ended). Dispatches the calling thread's messages
 * while the device closes, as MorvantePlaybackStop does.
 */
#define MORVANTE_SEEK_SET 0
#define MORVANTE_SEEK_CUR 1
MORVANTE_API int32_t MorvantePlaybackSeek(MorvantePlayback *hPlay, int32_t nMs, int32_t iOrigin);

/*
 * The levels of the samples being played: over the 50 ms of sound from the
 * position on (as far as the device still holds them), the peak and the
 * root mean square of each channel, 0 to 32767 (full scale of 16-bit
 * samples; 8-bit samples are scaled up by 256). ADPCM is measured as it
 * decodes. nFrames is the number of frames measured; 0 (levels 0) when the
 * device holds none. cbStruct as for MorvanteWaveInfo. 0,
 * MORVANTE_ERR_NOTPLAYING when no device is open, or MORVANTE_ERR_BADPARAM.
 */
typedef struct MorvantePlayLevels {
    uint32_t cbStruct;  /* set by the caller; left as it was */
    uint32_t nChannels; /* 1 or 2; only these entries of the arrays are set */
    uint32_t nFrames;
    uint16_t awPeak[2];
    uint16_t awRms[2];
} MorvantePlayLevels;
MORVANTE_API int32_t MorvantePlaybackGetLevels(const MorvantePlayback *hPlay,
                                               MorvantePlayLevels *pLevels);

/* Stops the playback if it plays and releases the handle; null is ignored. */
MORVANTE_API void MorvantePlaybackClose(MorvantePlayback *hPlay);

/*
 * MorvanteWaitMessages - wait up to msTimeout milliseconds for a message of
 * the calling thread, then dispatch every pending one as
 * MorvanteDispatchMessages does (same results: the number dispatched, 0
 * when the time ran out, MORVANTE_QUIT with the exit code through
 * pnExitCode). The loop of a host that plays and does nothing else.
 */
MORVANTE_API int32_t MorvanteWaitMessages(uint32_t msTimeout, int32_t *pnExitCode);

/*
 * MorvanteGetMessageDescriptor - a file descriptor that polls readable
 * (POLLIN) exactly while a message of the calling thread waits, the quit
 * message included: a host whose loop waits on descriptors of its own
 * (a terminal, a socket) waits on this one beside them and then calls
 * MorvanteDispatchMessages, with no timeout to wake up for. The library
 * owns it (do not read or close it); it stays valid as long as the thread.
 * -1 when the system gives none.
 */
MORVANTE_API int32_t MorvanteGetMessageDescriptor(void);

/*
 * Whether the sound output's own error messages (from ALSA) go to stderr:
 * non-zero, as at library start, shows them; 0 drops them. Process-wide.
 */
MORVANTE_API void MorvanteShowDeviceErrors(int32_t fShow);

/* ------------------------------------------------------------------------
 * Writing a PCM WAVE file
 * ------------------------------------------------------------------------ */

/*
 * Fills nFrames frames of sample data, frame dwFirstFrame onwards, into
 * pData (nFrames * nChannels * wBitsPerSample / 8 bytes, owned by the
 * library, valid during the call; 8-bit samples unsigned, 16-bit ones
 * signed little-endian, channels interleaved). Returns 0 to go on, anything
 * else to stop the write. Must not call the library's exports.
 */
typedef int32_t (*MORVANTE_FILLPROC)(void *pUser, uint32_t dwFirstFrame, uint32_t nFrames,
                                     void *pData);

/* One INFO item to write: a field of the INFO field table and its text. */
typedef struct MorvanteInfoText {
    const char *pszId;   /* "INAM", "IART", ...: an id of the table */
    const char *pszText; /* the text; an empty or null one writes no item */
} MorvanteInfoText;

/*
 * What MorvanteWritePcmFile writes. cbStruct is set by the caller to
 * sizeof(MorvantePcmWrite); a record of an older version (one that ends
 * before fNoReplace) is read as far as it goes, fields it lacks taken as
 * zero; a size smaller than that is refused.
 */
typedef struct MorvantePcmWrite {
    uint32_t cbStruct;
    uint16_t nChannels;             /* 1 or 2 */
    uint16_t wBitsPerSample;        /* 8 or 16 */
    uint32_t nSamplesPerSec;        /* 1 or more */
    uint32_t dwFrames;              /* frames of sound */
    const MorvanteInfoText *pItems; /* nItems items (the caller's; read during the call) */
    uint32_t nItems;
    MORVANTE_FILLPROC pfnFill; /* fills the sample data, a piece at a time */
    void *pUser;               /* passed to pfnFill */
    /* Non-zero: anything at pszPath (a dangling symbolic link included) is
       refused with MORVANTE_ERR_DESTEXISTS before pfnFill is called, and a
       file that appears there while the call runs is not replaced either
       (the same error, the new file dropped). 0: it is replaced. */
    int32_t fNoReplace;
} MorvantePcmWrite;

/*
 * MorvanteWritePcmFile - write a PCM WAVE file: a RIFF "WAVE" form with the
 * INFO list (in the table's order, each text with its terminator), the
 * 16-byte "fmt " chunk and the "data" chunk, whose bytes pfnFill gives some
 * thousands of frames at a time, so memory stays small for any length.
 *
 * The file reaches pszPath as a conversion's destination does (see
 * CONVERT2ADPCM): written into a temporary file and moved into place only
 * when complete, so a failed or stopped write leaves what was there as it
 * was. Returns 0, MORVANTE_ERR_BADPARAM (a null pointer, a record too small,
 * a format outside the above, an id not in the table), MORVANTE_ERR_STOPPED
 * when pfnFill asked to stop, MORVANTE_ERR_DESTEXISTS (fNoReplace and
 * something is at pszPath), or MORVANTE_ERR_DESTCORRUPT when the file
 * could not be written (MorvanteGetErrorReason says why: the system's words,
 * or that the data would pass the 4 GiB of a WAVE file). Clears and sets
 * the reason; leaves MorvanteGetLastError as it was. Any thread may call
 * it; calls at the same time must write different files.
 */
MORVANTE_API int32_t MorvanteWritePcmFile(const char *pszPath, const MorvantePcmWrite *pWrite);

/* ------------------------------------------------------------------------
 * Tags: a WAVE file's INFO items changed in place
 * ------------------------------------------------------------------------ */

/*
 * What MorvanteSetInfo changes. cbStruct is set by the caller to
 * sizeof(MorvanteInfoEdit). The edits apply in this order: every item goes
 * when fRemoveAll is non-zero; then each id of ppszRemove goes (every item of
 * that id); then each item of pSet replaces every item of its id (the first
 * such item's place kept, else at the end of the list), an empty or null
 * text removing it. An id is any four printable ASCII characters (ids that
 * the INFO field table lacks included); an id given twice in pSet takes the
 * last text.
 */
typedef struct MorvanteInfoEdit {
    uint32_t cbStruct;
    const MorvanteInfoText *pSet; /* nSet items to set (the caller's; read during the call) */
    uint32_t nSet;
    const char *const *ppszRemove; /* nRemove ids to remove */
    uint32_t nRemove;
    int32_t fRemoveAll; /* non-zero: every item is removed first */
} MorvanteInfoEdit;

/*
 * MorvanteSetInfo - change the INFO items of the WAVE file at pszPath.
 *
 * The file is written again through a temporary file as a conversion's
 * destination is (mode and owner kept, links followed, a file with several
 * hard links or a device written in place, a failure leaving the file as it
 * was). Every chunk but the INFO lists keeps its bytes and its place; the new
 * INFO list stands where the first one stood (the items of every INFO list
 * of the file, in their order, make the list edited), or before "data" when
 * the file had none, and no list is written when no item is left. Each text
 * is written with its terminator and, for an odd size, a pad byte.
 *
 * Returns 0 (the file written, or left as it was when nothing changes), 40
 * (MORVANTE_ERR_BADPARAM: a null path or record, a record too small, an id
 * that is not four printable characters), 1 (MORVANTE_ERR_OPENFAILED: the
 * file cannot be read as a RIFF WAVE file; MorvanteGetErrorReason says why)
 * or 5 (MORVANTE_ERR_DESTCORRUPT: the file could not be written; it is left
 * as it was).
 */
MORVANTE_API int32_t MorvanteSetInfo(const char *pszPath, const MorvanteInfoEdit *pEdit);

/* ------------------------------------------------------------------------
 * Conversion with options
 * ------------------------------------------------------------------------ */

/* More error numbers of the conversions with options. */
#define MORVANTE_ERR_DESTEXISTS 44 /* the destination exists and may not be replaced */
#define MORVANTE_ERR_DAMAGED 45    /* a block of the source cannot be decoded (fStopAtDamage) */

/* Quality modes of the encoder. Every mode writes blocks of the same format
   that every decoder reads alike; they differ in how the codes are chosen. */
#define MORVANTE_QUALITY_COMPAT 0 /* the encoder of CONVERT2ADPCM, byte for byte */
#define MORVANTE_QUALITY_DEFAULT MORVANTE_QUALITY_COMPAT /* the zero of the record */
/* Each code the nearest one instead of the truncated quotient (and never one
   that takes the step past 16 bits), the pair of each block and channel
   chosen by the exact squared error, wherever that error is audible the two
   best pairs tried again from other first steps, and where it stays very
   large the pair kept from first steps close around its own. On loud blocks
   it keeps no choice that ffmpeg's decoder (which divides the prediction
   where the format shifts it) would read more than 1,000 away from every
   other decoder's samples. On real recordings (music, speech and sound effects at 11025,
   22050 and 44100 Hz; measured with bench/quality.py --real) 4.7 to 6.7 dB
   more signal-to-noise ratio than COMPAT per group, above sox's encoder on
   every file (+0.03 to +0.46 dB), at 12 to 17 times sox's speed on one core
   in runs interleaved with sox's on a fully loaded shared machine. The same
   bytes on every processor and at any thread count. */
#define MORVANTE_QUALITY_GOOD 1
/* A trellis search per block and channel (the pair whose nearest codes err
   least, and the next one where it errs within an eighth of that; sixteen
   paths from seven first steps): on the same recordings 1.2 to 2.3 dB above
   GOOD per group and +1.17 to +2.83 dB above sox's encoder per file, at 1.2
   to 1.4 times sox's speed on one core in the same runs as GOOD's. On loud
   blocks ffmpeg's decoder reads it within 4,000 of every other decoder
   (within 1,588 on those recordings). No code takes the step past 32767,
   and the bytes are the same on every processor and at any thread count. */
#define MORVANTE_QUALITY_BEST 2
/* For sound encoded once and played many times: every pair searched in a
   beam of its own, 256 paths, four codes a path, thirteen first steps. On a
   sample of blocks of the same recordings 0.02 to 1.0 dB above BEST per
   group and within 0.03 dB of a far slower reference search
   (bench/encoder_quality.cpp), at some 2000 times BEST's time; the
   conversion's threads share the blocks. No code takes the step past 32767,
   and the bytes are the same on every processor and at any thread count. */
#define MORVANTE_QUALITY_MAX 3

/*
 * What MorvanteEncodeFile does beside what CONVERT2ADPCM does. The caller sets
 * cbStruct to sizeof(MorvanteEncodeOptions); a smaller size (a record of an
 * older version) is read as far as it goes and the fields it lacks taken as
 * zero; a size smaller than the cbStruct field itself is refused with
 * MORVANTE_ERR_BADPARAM; a larger one (a later version's) is read as far as
 * this version's fields go. Every field's zero is the behaviour of the export,
 * so a zero-filled record (or a null pointer) writes what CONVERT2ADPCM
 * writes, byte for byte.
 */
typedef struct MorvanteEncodeOptions {
    uint32_t cbStruct;
    /* Frames per block, the two header frames included: 0 for the format's
       rule (256 bytes a channel, times rate / 11000 above 11025 Hz);
       otherwise at least 2, with a block of at most 65535 bytes. */
    uint32_t dwFramesPerBlock;
    /* Non-zero: the last block is written at full size, its missing frames
       silence; "fact" still counts the source's frames. 0: a short last
       block, as the export writes. */
    int32_t fFullLastBlock;
    /* Non-zero: every chunk of the source that the conversion does not
       rewrite is carried, in its order: those before the source's "data"
       where the export puts "plst" (before the INFO list and "fmt "), those
       after it after the destination's "data": "cue ", "smpl", "bext", "id3
       ", "LIST adtl", "DISP", chunks of unknown ids. A chunk other readers
       cannot get past, or one the file cuts short, is left out and named
       (MorvanteGetLeftOutChunk). Not carried: "fmt ", "fact",
       "data", the INFO list (written afresh), and the chunks that describe
       the source's sample bytes rather than its sound or that only fill
       space: "LIST wavl", "slnt", "PEAK", "JUNK", "PAD ", "FLLR", "ds64".
       0: only "plst" chunks, as the export. */
    int32_t fCarryChunks;
    /* Non-zero: INFO items whose id is not in the INFO field table are kept,
       without the question the export asks, after the table's items of the
       destination's INFO list, in their order. 0: the question is asked. */
    int32_t fKeepUnknownInfo;
    /* MORVANTE_QUALITY_*; any other value is refused. */
    int32_t iQuality;
    /* Told of the progress of this call; null: the hook of
       MorvanteSetProgressHook, as for the exports. */
    MORVANTE_PROGRESSPROC pfnProgress;
    void *pProgressUser;
    /* When not null, the conversion stops before its next block once *pStop
       is non-zero, as for MorvanteRequestStop (which applies as well). The
       caller may set it from any thread or a signal handler. */
    const volatile int32_t *pStop;
    /* Non-zero: an existing destination (anything at its path, a dangling
       symbolic link included) is refused with MORVANTE_ERR_DESTEXISTS before
       any work and left as it was; one that appears while the call runs is
       not replaced either (the same error, the new file dropped). 0: it is
       replaced, as by the export. */
    int32_t fNoReplace;
    /* Channels of the output: 1 or 2 mix the source to that many (3 to 8
       channels by the standard left/right weights of their speaker
       positions: centre and surrounds at -3 dB, the low-frequency channel
       dropped; 2 -> 1 as (L + R) / 2; 1 -> 2 the same samples on both),
       rounded and clipped as float samples are reduced to 16 bits. 0: the
       source's, and a source of more than 2 is refused. Other values are
       refused. (Added after fNoReplace: an older record without it reads as
       0.) */
    uint32_t dwChannels;
} MorvanteEncodeOptions;

/* What MorvanteDecodeFile does beside what CONVERT2PCM(..., 16) does; as
   MorvanteEncodeOptions for cbStruct and zero values. */
typedef struct MorvanteDecodeOptions {
    uint32_t cbStruct;
    /* Bits per output sample: 0 or 16 for 16 bits, 8 for 8; others refused. */
    uint32_t dwOutputBits;
    /* Non-zero: the output stops at the frame count of the "fact" chunk when
       the blocks hold more (the padding of a full last block). 0: every frame
       the blocks hold, as the export. A file without "fact" is not cut. */
    int32_t fCutAtFact;
    int32_t fCarryChunks;     /* as for encoding */
    int32_t fKeepUnknownInfo; /* as for encoding */
    MORVANTE_PROGRESSPROC pfnProgress;
    void *pProgressUser;
    const volatile int32_t *pStop;
    int32_t fNoReplace;
    /* Non-zero: the first block that cannot be decoded (see MorvanteGetDamage)
       ends the conversion with MORVANTE_ERR_DAMAGED before anything reaches
       the destination, which is left as it was; MorvanteGetDamage names the
       block. 0: such a block is written as silence of its frames, as the
       export writes it. */
    int32_t fStopAtDamage;
    /* Non-zero: an output that would pass 4 GiB, which a WAVE file's 32-bit
       sizes cannot hold, is refused (MORVANTE_ERR_DESTCORRUPT, the reason
       says how much would be written), as by the export. 0: it is written as
       RF64 (the "RF64" form, a "ds64" chunk after its header with the 64-bit
       sizes and the frame count, 0xFFFFFFFF in the 32-bit size fields),
       which sox, ffmpeg and libsndfile read; chunks carried from after the
       source's data then stand before the data. An output that fits is plain
       WAVE either way, its bytes unchanged. */
    int32_t fPlainWave;
} MorvanteDecodeOptions;

/*
 * MorvanteEncodeFile - CONVERT2ADPCM with options; MorvanteDecodeFile -
 * CONVERT2PCM with options. A null opt is a zero-filled record. Return the
 * error numbers of the exports (and set the calling thread's error number,
 * text, reason and short source as they do), and besides:
 *   MORVANTE_ERR_BADPARAM    a null path, a record too small, a field out of
 *                            range; MorvanteGetErrorReason says which;
 *   MORVANTE_ERR_DESTEXISTS  fNoReplace and something is at dst.
 */
MORVANTE_API int32_t MorvanteEncodeFile(const char *src, const char *dst,
                                        const MorvanteEncodeOptions *opt);
MORVANTE_API int32_t MorvanteDecodeFile(const char *src, const char *dst,
                                        const MorvanteDecodeOptions *opt);

/*
 * MorvanteEncodeWave, MorvanteDecodeWave - the same for a file opened with
 * MorvanteWaveOpen or MorvanteWaveOpenEx: the conversion reads the bytes the
 * handle was opened on (nothing is opened or parsed again, so what was shown
 * to a user is what is converted, even when the path has changed since) and
 * the questions of the open are not asked again. The handle stays the
 * caller's and may be converted again or closed afterwards. One handle is
 * used by one thread at a time. MORVANTE_ERR_BADPARAM for a null handle.
 */
MORVANTE_API int32_t MorvanteEncodeWave(const MorvanteWaveFile *hFile, const char *dst,
                                        const MorvanteEncodeOptions *opt);
MORVANTE_API int32_t MorvanteDecodeWave(const MorvanteWaveFile *hFile, const char *dst,
                                        const MorvanteDecodeOptions *opt);

/*
 * MorvanteEncodeOptionsInit, MorvanteDecodeOptionsInit - fill a record with
 * the recommended choices, those the morvante tool makes: a full last block
 * of silence (so that every reader gets every frame; "fact" keeps the true
 * count), the GOOD encoder, the output cut at the "fact" count, 16-bit
 * output, a stop at the first damaged block (fStopAtDamage), every chunk the
 * conversion does not rewrite carried and INFO items the table lacks kept
 * without a question. Every other field is zero (no progress hook and no
 * stop flag of the call's own, the format's block, an existing destination
 * replaced); cbStruct is set to the size of this version's record. Set
 * further fields after the call:
 *
 *     MorvanteEncodeOptions opt;
 *     MorvanteEncodeOptionsInit(&opt);
 *     opt.fNoReplace = 1;
 *     int32_t r = MorvanteEncodeFile("a.wav", "b.wav", &opt);
 *
 * A zero-filled record, or a null pointer, stays what it was: the exports'
 * bytes. Returns 0, or MORVANTE_ERR_BADPARAM for a null pOpt (nothing is
 * written then). Any thread may call them.
 */
MORVANTE_API int32_t MorvanteEncodeOptionsInit(MorvanteEncodeOptions *pOpt);
MORVANTE_API int32_t MorvanteDecodeOptionsInit(MorvanteDecodeOptions *pOpt);

/* ------------------------------------------------------------------------
 * Damaged blocks
 * ------------------------------------------------------------------------ */

/*
 * A block of an ADPCM file that cannot be decoded: today one whose header
 * names a coefficient pair the format does not hold (a pair index of 7 or
 * more with the standard seven). The conversions (the exports, and
 * MorvanteDecodeFile unless fStopAtDamage is set) and playback write such a
 * block as silence of the frames it stands for, so the output keeps its
 * length and every later sample its place; the conversion still succeeds
 * (0). A short last block is not damage: it is how these files end.
 *
 * What was met is told in this record. cbStruct as for MorvanteWaveInfo.
 */
typedef struct MorvanteDamage {
    uint32_t cbStruct;      /* set by the caller; left as it was */
    uint32_t dwBlocks;      /* damaged blocks; 0 when none (the rest is then 0) */
    uint32_t dwFirstBlock;  /* the first one's number, from 0 at the start of the data */
    uint32_t dwFirstFrame;  /* the frame it starts at (dwFirstBlock times frames per block) */
    uint32_t dwFirstFrames; /* the frames it stands for, written as silence */
    uint32_t dwPairIndex;   /* the pair index its header names */
    uint32_t dwPairs;       /* the pairs the format holds */
} MorvanteDamage;

/*
 * The damaged blocks the last conversion of the calling thread met: after a
 * success, those written as silence; after MORVANTE_ERR_DAMAGED, the one it
 * stopped at (dwBlocks 1). Cleared when a conversion starts. 0, or
 * MORVANTE_ERR_BADPARAM (a null pointer, a record too small).
 */
MORVANTE_API int32_t MorvanteGetDamage(MorvanteDamage *pDamage);

/*
 * The damaged blocks a playback has read so far, from the start of the
 * data up to the furthest place read (the data is read up to 4 s ahead of
 * the sound: compare dwFirstFrame with the position to know when the first
 * is heard); each block is counted once, however often it plays. They play
 * as silence of their frames, so the position stays right. 0, or
 * MORVANTE_ERR_BADPARAM.
 */
MORVANTE_API int32_t MorvantePlaybackGetDamage(const MorvantePlayback *hPlay,
                                               MorvanteDamage *pDamage);

/*
 * What MorvanteWaveCheck finds: the sample data the header promises against
 * what the file holds. cbStruct as for MorvanteWaveInfo.
 */
typedef struct MorvanteDataCheck {
    uint32_t cbStruct;      /* set by the caller; left as it was */
    uint32_t dwDataClaimed; /* bytes the data chunk claims */
    uint32_t dwDataHeld;    /* of those, the bytes the file holds (less: cut off) */
    uint32_t dwFrames;      /* the frames the data held gives (ADPCM: decoded, damaged
                               blocks counted as their silence) */
    uint32_t dwFactFrames;  /* the "fact" chunk's frame count; 0 without one */
    uint32_t cbPartial;     /* bytes past the last whole frame (or ADPCM header):
                               the end of the data cut inside a frame */
    uint32_t dwBlocks;      /* ADPCM: the blocks decoded, a short last one included */
} MorvanteDataCheck;

/*
 * MorvanteWaveCheck - read the sample data of an open file without writing
 * anything: every block of an ADPCM file is decoded (at the decoder's
 * speed, on the calling thread; several files go on several threads), and
 * for any file the data the header claims is held against what the file
 * holds. Fills *pCheck and, when not null, *pDamage. Returns 0 (whatever was
 * found), MORVANTE_ERR_PLAYREAD when the data cannot be read,
 * MORVANTE_ERR_STOPPED after MorvanteRequestStop, or MORVANTE_ERR_BADPARAM.
 */
MORVANTE_API int32_t MorvanteWaveCheck(const MorvanteWaveFile *hFile, MorvanteDataCheck *pCheck,
                                       MorvanteDamage *pDamage);

/* ------------------------------------------------------------------------
 * Reading samples
 * ------------------------------------------------------------------------ */

/*
 * A reader gives a WAVE file's samples to a host that wants the sound, not
 * a file: opened on a path, on bytes in memory or on the host's own I/O
 * (MorvanteIO, below), it reads frames from any place as 16-bit integers or
 * as floats, channels interleaved. It reads every source the encoding
 * conversions take and block ADPCM:
 *   - PCM of 8 (unsigned), 16, 24 or 32 bits, IEEE float of 32 or 64 bits,
 *     and WAVE_FORMAT_EXTENSIBLE (0xFFFE) holding either, any number of
 *     channels, any rate;
 *   - block ADPCM (format tag 2, mono or stereo, the standard coefficients)
 *     decoded as it is read: exactly the samples CONVERT2PCM writes, cut at
 *     the frame count of the "fact" chunk (a file without one, or with a
 *     count of 0, is not cut). A block that cannot be decoded (see
 *     MorvanteDamage) reads as silence of its frames and is counted
 *     (MorvanteReaderGetDamage);
 *   - G.711: mu-law (format tag 7) and A-law (6), 8 bits, plain or in the
 *     extensible header, any number of channels, expanded to 16 bits as
 *     every G.711 decoder expands them (mu-law -32124..32124, A-law
 *     -32256..32256);
 *   - IMA ADPCM (format tag 0x11, 4 bits, any number of channels) decoded
 *     as it is read, cut at the "fact" count as block ADPCM is.
 * Read as 16-bit integers, 8-bit samples are (s - 128) * 256 and 24-bit,
 * 32-bit and float samples are reduced exactly as the encoder reduces its
 * input (the nearest 16-bit step, halves upward, clipped; float 1.0 as
 * 32768, NaN as 0), so a reader gives the samples MorvanteEncodeFile
 * encodes. Read as floats, integer samples are s / 128 (8-bit, less 128),
 * s / 32768, s / 8388608 or s / 2147483648, ADPCM, G.711 and IMA ADPCM s / 32768 (s the
 * 16-bit sample), and float
 * samples are as stored (64-bit ones rounded to 32 bits).
 *
 * A data chunk that claims more than its source holds reads what it holds.
 * A source read as a stream (MorvanteIO without a size) is read once,
 * front to back: the parse stops at the "data" chunk, so that what comes
 * after it (a "fact" chunk or an INFO list placed there) is not seen, and
 * the reader seeks forward only.
 *
 * Threads: every reader call may run on several threads at once on
 * different readers. One reader is used by one thread at a time (calls on
 * one reader from several threads must be serialized by the host); it may
 * move from thread to thread between calls. The host's MorvanteIO
 * callbacks are called on the thread that called the reader, during that
 * call. No reader call throws or aborts.
 */
typedef struct MorvanteReader MorvanteReader;
struct MorvanteIO;

/*
 * What a reader reads, as MorvanteReaderGetInfo fills it. cbStruct as for
 * MorvanteWaveInfo: set by the caller, a smaller record refused, a larger
 * one's tail left as it was.
 */
typedef struct MorvanteReaderInfo {
    uint32_t cbStruct;       /* set by the caller; left as it was */
    uint16_t wFormatTag;     /* the file's: 1 PCM, 2 ADPCM, 3 float, 0xFFFE extensible */
    uint16_t wSubFormat;     /* the samples' kind: 1, 2, 3, 6, 7 or 0x11 (an
                                extensible file's sub-format, else wFormatTag) */
    uint16_t nChannels;      /* samples of a frame */
    uint16_t wBitsPerSample; /* of a stored sample: 8, 16, 24, 32 or 64; 4 for ADPCM
                                and IMA ADPCM */
    uint32_t nSamplesPerSec;
    uint64_t qwFrames;         /* the frames the reads give in all. For a stream,
                                  what its header promises until its end is met
                                  (then what it held) */
    uint16_t wSamplesPerBlock; /* ADPCM: frames per block; else 0 */
    uint16_t wReserved;        /* 0 */
    int32_t fStream;           /* 1: read once, front to back, seeks forward only */
    uint32_t nInfoItems;       /* INFO items, for MorvanteReaderGetInfoItem */
    uint32_t nChunks;          /* chunks, for MorvanteReaderGetChunk */
    char szFormatName[32];     /* as MorvanteWaveInfo names it; terminated */
} MorvanteReaderInfo;

/*
 * MorvanteReaderOpen - open the WAVE file at pszPath to read its samples.
 * MorvanteReaderOpenMemory - the same for cbBytes bytes at pBytes: the bytes
 *     stay the caller's, are not copied, and must stay there unchanged until
 *     the reader is closed.
 * MorvanteReaderOpenIO - the same for the host's own bytes: pIO's pfnReadAt
 *     and pfnSize (pfnWriteAt is not used and may be null) are called with
 *     pUser. The record is copied; pUser must stay valid until the reader is
 *     closed. With a null pfnSize, or one that returns -1, the source is a
 *     stream: pfnReadAt is asked for offsets that only grow.
 *
 *   phReader  receives the new reader; null on any failure.
 *
 * INFO items whose id the INFO field table lacks are kept, as with
 * MORVANTE_OPEN_KEEPUNKNOWNINFO; a compressed file without "fact" asks its
 * question through the message box hook as MorvanteWaveOpen does. Returns
 * 0 or an error number: those of MorvanteWaveOpen (MORVANTE_ERR_NOTWAVE
 * also when the file cannot be opened or read), MORVANTE_ERR_BADSOURCE for
 * a format the reader does not read (MorvanteGetErrorReason says why), or
 * MORVANTE_ERR_BADPARAM (a null pointer, a MorvanteIO record too small or
 * without pfnReadAt). Clears and sets the calling thread's reason. The
 * reader belongs to the caller until MorvanteReaderClose; a file stays open
 * as long as the reader.
 */
MORVANTE_API int32_t MorvanteReaderOpen(const char *pszPath, MorvanteReader **phReader);
MORVANTE_API int32_t MorvanteReaderOpenMemory(const void *pBytes, uint64_t cbBytes,
                                              MorvanteReader **phReader);
MORVANTE_API int32_t MorvanteReaderOpenIO(const struct MorvanteIO *pIO, void *pUser,
                                          MorvanteReader **phReader);

/* Fills *pInfo (see MorvanteReaderInfo). 0, or MORVANTE_ERR_BADPARAM. */
MORVANTE_API int32_t MorvanteReaderGetInfo(const MorvanteReader *hReader,
                                           MorvanteReaderInfo *pInfo);

/*
 * The INFO items and the chunks of the reader's file, exactly as
 * MorvanteWaveGetInfoItem and MorvanteWaveGetChunk give them for a handle
 * (texts owned by the reader, valid until it is closed); for a stream, the
 * chunks up to "data". 0, MORVANTE_ERR_NOITEM past the last, or
 * MORVANTE_ERR_BADPARAM.
 */
MORVANTE_API int32_t MorvanteReaderGetInfoItem(const MorvanteReader *hReader, uint32_t iItem,
                                               MorvanteInfoItem *pItem);
MORVANTE_API int32_t MorvanteReaderGetChunk(const MorvanteReader *hReader, uint32_t iChunk,
                                            struct MorvanteChunkInfo *pChunk);

/*
 * MorvanteReaderRead - read up to nFrames frames from the position into
 * pFrames (nFrames * nChannels samples, the caller's), as 16-bit integers;
 * MorvanteReaderReadFloat - the same as floats. The position moves on by
 * the frames read. Returns the frames read: nFrames, fewer only at the end,
 * 0 at the end; or a negative error number: -MORVANTE_ERR_PLAYREAD when the
 * source could not be read (the position stays after the frames read before
 * the failure; MorvanteGetErrorReason says why), -MORVANTE_ERR_BADPARAM for
 * a null reader, or a null pFrames with nFrames not 0.
 */
MORVANTE_API int64_t MorvanteReaderRead(MorvanteReader *hReader, int16_t *pFrames,
                                        uint32_t nFrames);
MORVANTE_API int64_t MorvanteReaderReadFloat(MorvanteReader *hReader, float *pFrames,
                                             uint32_t nFrames);

/*
 * MorvanteReaderSeek - the next read starts at frame qwFrame, 0 to qwFrames
 * (qwFrames: the end), exactly: for ADPCM the block that holds it is decoded
 * from its start and the frames before it in the block are passed over.
 * Returns 0, or MORVANTE_ERR_BADPARAM (the position unchanged; the reason
 * says why) past the end, or before the position of a stream.
 * MorvanteReaderTell stores the position through pqwFrame; 0 or
 * MORVANTE_ERR_BADPARAM.
 */
MORVANTE_API int32_t MorvanteReaderSeek(MorvanteReader *hReader, uint64_t qwFrame);
MORVANTE_API int32_t MorvanteReaderTell(const MorvanteReader *hReader, uint64_t *pqwFrame);

/*
 * The damaged ADPCM blocks whose frames this reader has read (as silence),
 * each counted once however often it is read again; the first is the
 * lowest-numbered of them. cbStruct set by the caller. 0, or
 * MORVANTE_ERR_BADPARAM.
 */
MORVANTE_API int32_t MorvanteReaderGetDamage(const MorvanteReader *hReader,
                                             MorvanteDamage *pDamage);

/* Closes the reader and its source and frees all it holds; null is ignored. */
MORVANTE_API void MorvanteReaderClose(MorvanteReader *hReader);

/* ------------------------------------------------------------------------
 * Sources and destinations that are not paths: memory and a host's own I/O.
 * ------------------------------------------------------------------------ */

/*
 * MorvanteIO - a host's own bytes, read or written at an offset. A reader
 * uses pfnReadAt and pfnSize; a writer uses pfnWriteAt (and pfnReadAt when
 * it has one). pfnReadAt returns the bytes read (fewer than cb only at the
 * end) or -1; pfnWriteAt returns cb, or -1. A null pfnSize, or one that
 * returns -1, makes the source a stream: it is read once, front to back, and
 * the offsets asked for only grow. The callbacks are called on the thread
 * that called the library, while that call lasts.
 */
typedef struct MorvanteIO {
    uint32_t cbStruct; /* sizeof(MorvanteIO) */
    int64_t (*pfnReadAt)(void *pUser, uint64_t offset, void *pBuffer, uint32_t cb);
    int64_t (*pfnSize)(void *pUser);
    int64_t (*pfnWriteAt)(void *pUser, uint64_t offset, const void *pBuffer, uint32_t cb);
} MorvanteIO;

/*
 * MorvanteFree - frees memory the library handed to the caller (the bytes
 * of a memory writer, a memory conversion's output). Null is allowed.
 */
MORVANTE_API void MorvanteFree(void *p);

/* ------------------------------------------------------------------------
 * Writing samples: a WAVE file made from audio the host holds.
 * ------------------------------------------------------------------------ */

#define MORVANTE_ENCODING_PCM8 1  /* 8-bit PCM (the high byte of each sample, offset) */
#define MORVANTE_ENCODING_PCM16 2 /* 16-bit PCM */
#define MORVANTE_ENCODING_ADPCM 3 /* 4-bit block ADPCM */

/*
 * MorvanteWriteFormat - what a writer writes. nSamplesPerSec (1 to 384000
 * for ADPCM) and nChannels (1 or 2) are the caller's to set;
 * MorvanteWriteFormatInit fills the rest with the recommended choices
 * (ADPCM, MORVANTE_QUALITY_GOOD, the format's frames per block, a full last
 * block).
 */
typedef struct MorvanteWriteFormat {
    uint32_t cbStruct;         /* sizeof(MorvanteWriteFormat) */
    uint32_t nSamplesPerSec;   /* frames per second */
    uint32_t nChannels;        /* 1 or 2; frames are interleaved */
    int32_t iEncoding;         /* MORVANTE_ENCODING_* */
    int32_t iQuality;          /* ADPCM: MORVANTE_QUALITY_* */
    uint32_t dwFramesPerBlock; /* ADPCM: frames per block, 2 to the block's most; 0: the
                                  format's rule for the rate */
    int32_t fFullLastBlock;    /* ADPCM: non-zero pads the last block with silence to its
                                  full size ("fact" keeps the true count) */
    int32_t fNoReplace;        /* a file writer: an existing destination is refused
                                  (MORVANTE_ERR_DESTEXISTS) and left as it is */
} MorvanteWriteFormat;

MORVANTE_API int32_t MorvanteWriteFormatInit(MorvanteWriteFormat *pFormat);

typedef struct MorvanteWriter MorvanteWriter;

/*
 * MorvanteWriterOpen - a writer of a WAVE file at pszPath. The file is
 * written as a conversion writes its destination: into a temporary file
 * beside it, which takes its place at MorvanteWriterClose (an existing
 * file's permission bits kept, a symbolic link followed, a device written
 * into); until then, and after MorvanteWriterAbort, the destination is as
 * it was.
 * MorvanteWriterOpenMemory - a writer into memory, handed back at the close.
 * MorvanteWriterOpenIO - a writer through the host's pfnWriteAt (an offset
 * may be written again: the sizes are fixed up at the close).
 * Each returns 0 and a new writer in *phWriter, or MORVANTE_ERR_BADPARAM (a
 * null pointer, a record too small, a format that cannot be written;
 * MorvanteGetErrorReason says which), MORVANTE_ERR_DESTEXISTS,
 * MORVANTE_ERR_DESTCORRUPT (the destination cannot be prepared).
 */
MORVANTE_API int32_t MorvanteWriterOpen(const char *pszPath, const MorvanteWriteFormat *pFormat,
                                        MorvanteWriter **phWriter);
MORVANTE_API int32_t MorvanteWriterOpenMemory(const MorvanteWriteFormat *pFormat,
                                              MorvanteWriter **phWriter);
MORVANTE_API int32_t MorvanteWriterOpenIO(const MorvanteIO *pIO, void *pUser,
                                          const MorvanteWriteFormat *pFormat,
                                          MorvanteWriter **phWriter);

/*
 * MorvanteWriterSetInfo - an INFO item of the file (pszId one of the 23 ids
 * of the INFO table, such as "INAM"; an empty text leaves it out), before
 * the first samples. 0, or MORVANTE_ERR_BADPARAM (an unknown id, samples
 * already written), MORVANTE_ERR_NOMEM.
 */
MORVANTE_API int32_t MorvanteWriterSetInfo(MorvanteWriter *hWriter, const char *pszId,
                                           const char *pszText);

/*
 * MorvanteWriterWrite - nFrames interleaved frames of 16-bit samples;
 * MorvanteWriterWriteFloat - the same as floats, 1.0 being 32768, rounded
 * and clipped as a conversion reduces float samples. Return the frames
 * written (nFrames), or a negative error: -MORVANTE_ERR_DESTCORRUPT when
 * they cannot be written (a write failed, or a memory or I/O writer's file
 * would pass 4 GiB; the reason says which), -MORVANTE_ERR_BADPARAM. After an
 * error the writer only aborts. A file writer whose data passes 4 GiB goes
 * on as RF64: the bytes written so far move up to make room for its "ds64"
 * chunk, once (a file that stays below keeps a plain WAVE header). ADPCM
 * is encoded a run of blocks at a time on the threads a conversion uses,
 * into the bytes MorvanteEncodeFile writes for a 16-bit PCM file of the
 * same samples with the same choices.
 */
MORVANTE_API int64_t MorvanteWriterWrite(MorvanteWriter *hWriter, const int16_t *pFrames,
                                         uint32_t nFrames);
MORVANTE_API int64_t MorvanteWriterWriteFloat(MorvanteWriter *hWriter, const float *pFrames,
                                              uint32_t nFrames);

/*
 * MorvanteWriterClose - finishes the file (the last block, the sizes, the
 * frame count), puts it in place and frees the writer, whatever the result.
 * A memory writer hands its bytes back in *ppBytes and *pcbBytes (free them
 * with MorvanteFree); other writers take null for both. 0, or
 * MORVANTE_ERR_DESTCORRUPT (nothing reached the destination),
 * MORVANTE_ERR_DESTEXISTS (fNoReplace, and a file appeared there
 * meanwhile), MORVANTE_ERR_BADPARAM.
 * MorvanteWriterAbort - frees the writer and leaves the destination as it
 * was. Null is allowed.
 * A writer is used by one thread at a time; writers on different threads
 * are independent.
 */
MORVANTE_API int32_t MorvanteWriterClose(MorvanteWriter *hWriter, void **ppBytes,
                                         uint64_t *pcbBytes);
MORVANTE_API void MorvanteWriterAbort(MorvanteWriter *hWriter);

/*
 * MorvanteEncodeMemory, MorvanteDecodeMemory - MorvanteEncodeFile and
 * MorvanteDecodeFile from a whole WAVE file in memory (cbSrc bytes at pSrc,
 * the caller's, only read) to a whole WAVE file in memory, handed back in
 * *ppDst and *pcbDst (free it with MorvanteFree; null after a failure). The
 * options' fNoReplace does not apply. The error numbers and the per-thread
 * outcome (MorvanteGetShortSource, MorvanteGetDamage, ...) are the file
 * calls'; a source that is not a readable WAVE file is MORVANTE_ERR_OPENFAILED.
 */
MORVANTE_API int32_t MorvanteEncodeMemory(const void *pSrc, uint64_t cbSrc,
                                          const MorvanteEncodeOptions *pOpt, void **ppDst,
                                          uint64_t *pcbDst);
MORVANTE_API int32_t MorvanteDecodeMemory(const void *pSrc, uint64_t cbSrc,
                                          const MorvanteDecodeOptions *pOpt, void **ppDst,
                                          uint64_t *pcbDst);

#ifdef __cplusplus
}
#endif

#endif /* MORVANTE_H */
