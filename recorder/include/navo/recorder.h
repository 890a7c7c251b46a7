#ifndef NAVO_RECORDER_H
#define NAVO_RECORDER_H

/*
 * The recorder's C interface, beside navo.h and under its conventions (opaque handles,
 * negative navo_result codes, navo_last_error() per thread). It lives in the recorder's
 * library (-lnavo_recorder -lnavo, or the CMake target navo::recorder). A recording started here is
 * the one `navo record` makes: every sample of the matching streams, also ones that start later or
 * come back after a restart, into one file (docs/recording-format.md).
 *
 *     const char* names[] = {"Orvessa0"};
 *     const char* notes[] = {"subject", "s01", "task", "reach"};
 *     navo_recorder rec;
 *     if (navo_recorder_create("s01.navo", names, 1, notes, 2, 0, &rec) == NAVO_OK) {
 *       navo_recorder_start(rec);
 *       ... the trial ...
 *       if (navo_recorder_stop(rec) != NAVO_OK) fprintf(stderr, "%s\n", navo_last_error());
 *       navo_recorder_destroy(rec);
 *     }
 */

#include <stdint.h>

#include "navo/navo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct navo_recorder_struct* navo_recorder;

/* Creates the recording file at path for the streams named in names[0..name_count) and
 * returns the recorder, not started, in *out. notes holds note_count key/value pairs
 * (2 * note_count strings) kept in the file as the session's notes. With overwrite 0 an
 * existing file is an error. The recorder's lines of what it does go to standard error.
 * Fails with NAVO_E_ARGUMENT (no names, a NULL string) or NAVO_E_FAILURE (the file cannot
 * be made; the message names it). */
int32_t navo_recorder_create(const char* path, const char* const* names, int32_t name_count,
                             const char* const* notes, int32_t note_count, int32_t overwrite,
                             navo_recorder* out);

/* Receives each line of what the recorder does (a stream found, lost, refused, ...), from the
 * recorder's own threads, one call at a time; line is valid during the call. */
typedef void (*navo_recorder_message_fn)(const char* line, void* context);

/* Sends the recorder's lines to fn (with context) instead of standard error; NULL drops
 * them. Call before navo_recorder_start. */
int32_t navo_recorder_on_message(navo_recorder rec, navo_recorder_message_fn fn, void* context);

/* Starts looking for the streams and recording them; a second call does nothing. */
int32_t navo_recorder_start(navo_recorder rec);

/* Stops, writes what was received and closes the file. Returns NAVO_OK when the recording is
 * complete, NAVO_E_FAILURE when a requested stream was never recorded or samples could not
 * be written (the message says which; the file holds what was recorded). */
int32_t navo_recorder_stop(navo_recorder rec);

/* Returns how many streams are being recorded, and in *samples (when not NULL) how many
 * samples they have recorded together. */
int32_t navo_recorder_stream_count(navo_recorder rec, uint64_t* samples);

/* Stops the recorder if it runs (its outcome is lost: call navo_recorder_stop first) and
 * releases it. NULL does nothing. */
void navo_recorder_destroy(navo_recorder rec);

#ifdef __cplusplus
}
#endif

#endif
