#ifndef NAVO_NAVO_H
#define NAVO_NAVO_H

/*
 * navo's C interface: the whole consumer and producer side of the library for C and for any
 * language that calls C. It lives in the same shared library as the C++ interface (link
 * -lnavo) and compiles as C99 and as C++.
 *
 * Conventions every call follows:
 *
 * - Handles are opaque pointers. A handle made by a *_create, *_copy, *_from_xml, *_info or
 *   navo_find_streams* call belongs to the caller, who releases it with the matching
 *   *_destroy. Destroying NULL does nothing. A handle may be used from one thread at a time;
 *   different handles may be used from different threads at once.
 * - Calls that can fail return int32_t: 0 (NAVO_OK) or a non-negative count on success, a
 *   negative navo_result on failure. navo_last_error() then gives the library's one-line
 *   message. No C++ exception and no abort ever crosses this interface.
 * - A timeout is in seconds; NAVO_FOREVER (or more) never ends, and a NaN or negative one
 *   does not wait. Where a call "waits", it returns as soon as its condition holds.
 * - Strings are NUL-terminated UTF-8. A const char* the library returns stays valid as long
 *   as the handle it came from; a char* it returns belongs to the caller (navo_free()).
 * - Element counts (the length of a caller's buffer) are counted in values, not bytes.
 *
 * A producer:
 *
 *     navo_streaminfo info;
 *     navo_streaminfo_create("MyStream", "EEG", 8, 250.0, NAVO_FLOAT32, "amp-42", &info);
 *     navo_outlet outlet;
 *     navo_outlet_create(info, 0, 360, &outlet);
 *     float sample[8] = {0};
 *     navo_outlet_push_sample_f(outlet, sample, 8, 0.0, 1);
 *
 * A consumer:
 *
 *     navo_streaminfo found[1];
 *     if (navo_find_streams_by("name", "MyStream", 1, 5.0, found, 1) == 1) {
 *       navo_inlet inlet;
 *       navo_inlet_create(found[0], 360, 1, &inlet);
 *       float sample[8];
 *       double stamp;
 *       int32_t got = navo_inlet_pull_sample_f(inlet, sample, 8, 1.0, &stamp);
 *       ...
 *     }
 */

#include <stddef.h>
#include <stdint.h>

#include "navo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results -------------------------------------------------------------------------- */

/* What a failing call returns. */
typedef enum navo_result {
  NAVO_OK = 0,
  NAVO_E_TIMEOUT = -1,  /* no answer within the timeout */
  NAVO_E_LOST = -2,     /* the stream has ended and cannot be recovered */
  NAVO_E_ARGUMENT = -3, /* an argument is invalid (a NULL handle, a wrong length, ...) */
  NAVO_E_CONFIG = -4,   /* a setting (environment or settings file) holds an unusable value */
  NAVO_E_NOMEM = -5,    /* out of memory */
  NAVO_E_FAILURE = -6   /* any other failure of the library, such as sockets not opening */
} navo_result;

/* Returns the message of the last call on this thread that failed, or "" when none has; the
 * text stays valid until the next failing call on this thread. */
NAVO_API const char* navo_last_error(void);

/* Returns the code of the last call on this thread that failed, or NAVO_OK. */
NAVO_API int32_t navo_last_error_code(void);

/* Returns the name of a result code ("NAVO_E_TIMEOUT", ...), or "unknown". */
NAVO_API const char* navo_result_name(int32_t code);

/* Releases a char* the library handed to the caller; NULL does nothing. */
NAVO_API void navo_free(void* memory);

/* ---- constants and the clock ---------------------------------------------------------- */

/* The value format of every channel of a stream. */
typedef enum navo_channel_format {
  NAVO_FLOAT32 = 1,  /* float */
  NAVO_DOUBLE64 = 2, /* double */
  NAVO_STRING = 3,   /* variable-length UTF-8 text */
  NAVO_INT32 = 4,    /* int32_t */
  NAVO_INT16 = 5,    /* int16_t */
  NAVO_INT8 = 6,     /* int8_t */
  NAVO_INT64 = 7     /* int64_t */
} navo_channel_format;

/* A timeout that never ends. */
#define NAVO_FOREVER 32000000.0
/* The most channels a stream may have (2^24). */
#define NAVO_MAX_CHANNEL_COUNT 16777216
/* A nominal rate of 0 declares an irregular stream. */
#define NAVO_IRREGULAR_RATE 0.0

/* Returns this process's monotonic clock in seconds; every time stamp is on this clock. */
NAVO_API double navo_local_clock(void);
/* Returns the library's release version, "MAJOR.MINOR.PATCH". */
NAVO_API const char* navo_library_version(void);
/* Returns the wire protocol version the library speaks (major * 100 + minor). */
NAVO_API int32_t navo_protocol_version(void);
/* Returns the format's name as a declaration spells it ("float32", ...), or "" if invalid. */
NAVO_API const char* navo_format_name(int32_t channel_format);
/* Returns the width in bytes of one value of the format, or 0 for text and invalid formats. */
NAVO_API int32_t navo_format_width(int32_t channel_format);

/* ---- declarations --------------------------------------------------------------------- */

/* The declaration of a stream, with its description document. */
typedef struct navo_streaminfo_struct* navo_streaminfo;

/* Declares a stream into *out. source_id may be NULL (no stable identity).
 * NAVO_E_ARGUMENT, naming the field, for an empty name, a channel count below 1, a negative or
 * non-finite rate or an unknown format; *out is then NULL. */
NAVO_API int32_t navo_streaminfo_create(const char* name, const char* type, int32_t channel_count,
                                        double nominal_srate, int32_t channel_format,
                                        const char* source_id, navo_streaminfo* out);
/* Makes a deep, independent copy into *out. */
NAVO_API int32_t navo_streaminfo_copy(navo_streaminfo info, navo_streaminfo* out);
/* Parses a document made by navo_streaminfo_as_xml() into *out; NAVO_E_ARGUMENT says what is
 * wrong with it. */
NAVO_API int32_t navo_streaminfo_from_xml(const char* xml, navo_streaminfo* out);
/* Releases a declaration; handles to its description elements become invalid. */
NAVO_API void navo_streaminfo_destroy(navo_streaminfo info);

/* The read accessors. On a NULL handle the text ones return "" and the others 0. */
NAVO_API const char* navo_streaminfo_name(navo_streaminfo info);
NAVO_API const char* navo_streaminfo_type(navo_streaminfo info);
NAVO_API int32_t navo_streaminfo_channel_count(navo_streaminfo info);
/* Returns the declared rate in samples per second, or 0 for an irregular stream. */
NAVO_API double navo_streaminfo_nominal_srate(navo_streaminfo info);
/* Returns a navo_channel_format value. */
NAVO_API int32_t navo_streaminfo_channel_format(navo_streaminfo info);
/* Returns the producer's stable identity ("" when it gave none). */
NAVO_API const char* navo_streaminfo_source_id(navo_streaminfo info);
/* Returns the id that tells this stream apart from every other; each outlet gets a fresh one. */
NAVO_API const char* navo_streaminfo_uid(navo_streaminfo info);
/* Returns the name of the host the stream was declared on. */
NAVO_API const char* navo_streaminfo_hostname(navo_streaminfo info);
/* Returns when the stream was declared, on the producer's clock. */
NAVO_API double navo_streaminfo_created_at(navo_streaminfo info);
/* Returns the protocol version the producer speaks. */
NAVO_API int32_t navo_streaminfo_version(navo_streaminfo info);
/* Returns the width in bytes of one value (0 for text). */
NAVO_API int32_t navo_streaminfo_channel_bytes(navo_streaminfo info);

/* Returns the whole declaration, description included, as one XML document the caller
 * releases with navo_free(); NULL on failure (see navo_last_error()). */
NAVO_API char* navo_streaminfo_as_xml(navo_streaminfo info);
/* Returns 1 when the property ("name", "type", "source_id", "hostname" or "uid") equals
 * value, 0 when not or for another property, NAVO_E_ARGUMENT for a NULL argument. */
NAVO_API int32_t navo_streaminfo_matches(navo_streaminfo info, const char* property,
                                         const char* value);

/* ---- description documents ------------------------------------------------------------ */

/* One element of a description document, owned by its declaration. NULL is the empty element:
 * reads on it return "" or NULL, appends on it do nothing and return NULL. No need to release
 * an element; it is valid as long as the declaration it came from. */
typedef struct navo_xml_struct* navo_xml;

/* Returns the root of the declaration's description document (NULL for a NULL handle). */
NAVO_API navo_xml navo_streaminfo_desc(navo_streaminfo info);

/* Return the element's name, the text it holds, or the text held by its first child of that
 * name; "" when there is none. */
NAVO_API const char* navo_xml_name(navo_xml element);
NAVO_API const char* navo_xml_value(navo_xml element);
NAVO_API const char* navo_xml_child_value(navo_xml element, const char* name);

/* Return the related element, or NULL when there is none. */
NAVO_API navo_xml navo_xml_child(navo_xml element, const char* name);
NAVO_API navo_xml navo_xml_first_child(navo_xml element);
NAVO_API navo_xml navo_xml_last_child(navo_xml element);
NAVO_API navo_xml navo_xml_next_sibling(navo_xml element);
NAVO_API navo_xml navo_xml_next_sibling_named(navo_xml element, const char* name);
NAVO_API navo_xml navo_xml_previous_sibling(navo_xml element);
NAVO_API navo_xml navo_xml_parent(navo_xml element);

/* Appends an empty child element and returns it (NULL on NULL). */
NAVO_API navo_xml navo_xml_append_child(navo_xml element, const char* name);
/* Appends a child holding a text value and returns element, so chained calls add siblings. */
NAVO_API navo_xml navo_xml_append_child_value(navo_xml element, const char* name,
                                              const char* value);
/* Replaces the text the element holds; NAVO_E_ARGUMENT on NULL. */
NAVO_API int32_t navo_xml_set_value(navo_xml element, const char* value);

/* ---- finding streams ------------------------------------------------------------------ */

/* Asks for wait_time seconds for every visible stream and writes up to buffer_elements new
 * declarations (without description documents) into buffer; returns how many it wrote.
 * NAVO_E_CONFIG when the discovery settings are invalid. */
NAVO_API int32_t navo_find_streams(double wait_time, navo_streaminfo* buffer,
                                   int32_t buffer_elements);
/* Writes the streams whose property ("name", "type", "source_id", "hostname" or "uid") equals
 * value, as soon as `minimum` were found or when the timeout passes (possibly none); returns
 * how many it wrote (at most buffer_elements). NAVO_E_ARGUMENT for another property. */
NAVO_API int32_t navo_find_streams_by(const char* property, const char* value, int32_t minimum,
                                      double timeout, navo_streaminfo* buffer,
                                      int32_t buffer_elements);

/* ---- producing ------------------------------------------------------------------------ */

/* Publishes one stream; destroying it ends the stream for its consumers. */
typedef struct navo_outlet_struct* navo_outlet;

/* Opens the stream declared by info into *out. chunk_size: how many samples may wait for a
 * push without push-through (0: one sample per message). max_buffered: seconds of samples
 * kept for each consumer that falls behind (360 is the usual value).
 * NAVO_E_ARGUMENT for a negative chunk_size or a max_buffered below 1, NAVO_E_FAILURE when
 * the sockets cannot be opened. */
NAVO_API int32_t navo_outlet_create(navo_streaminfo info, int32_t chunk_size, int32_t max_buffered,
                                    navo_outlet* out);
/* As navo_outlet_create, keeping the samples pushed within the last history_seconds, as long
 * as they take at most history_bytes, for consumers that connect later and ask for them. A
 * negative bound takes the process's setting (NAVO_HISTORY_SECONDS, NAVO_HISTORY_BYTES); 0
 * keeps nothing. navo_outlet_create keeps what the settings say. NAVO_E_ARGUMENT also for a
 * non-finite history_seconds. */
NAVO_API int32_t navo_outlet_create_with_history(navo_streaminfo info, int32_t chunk_size,
                                                 int32_t max_buffered, double history_seconds,
                                                 int64_t history_bytes, navo_outlet* out);
NAVO_API void navo_outlet_destroy(navo_outlet outlet);

/* Push one sample of data_elements values, which must equal the channel count. timestamp 0.0
 * stamps navo_local_clock() now; pushthrough 0 lets it wait until a chunk fills.
 * NAVO_E_ARGUMENT, sending nothing, for a wrong length or text pushed into a numeric stream
 * (or numbers into a text stream). Numbers convert to the stream's format. */
NAVO_API int32_t navo_outlet_push_sample_f(navo_outlet outlet, const float* data,
                                           size_t data_elements, double timestamp,
                                           int32_t pushthrough);
NAVO_API int32_t navo_outlet_push_sample_d(navo_outlet outlet, const double* data,
                                           size_t data_elements, double timestamp,
                                           int32_t pushthrough);
NAVO_API int32_t navo_outlet_push_sample_i32(navo_outlet outlet, const int32_t* data,
                                             size_t data_elements, double timestamp,
                                             int32_t pushthrough);
NAVO_API int32_t navo_outlet_push_sample_i16(navo_outlet outlet, const int16_t* data,
                                             size_t data_elements, double timestamp,
                                             int32_t pushthrough);
NAVO_API int32_t navo_outlet_push_sample_i8(navo_outlet outlet, const int8_t* data,
                                            size_t data_elements, double timestamp,
                                            int32_t pushthrough);
NAVO_API int32_t navo_outlet_push_sample_i64(navo_outlet outlet, const int64_t* data,
                                             size_t data_elements, double timestamp,
                                             int32_t pushthrough);
NAVO_API int32_t navo_outlet_push_sample_str(navo_outlet outlet, const char* const* data,
                                             size_t data_elements, double timestamp,
                                             int32_t pushthrough);

/* Push samples laid out one after another: data_elements must be a whole number of samples.
 * timestamp is the last sample's; earlier ones are spaced back by 1 / nominal rate (an
 * irregular stream gives all the same stamp). timestamps, when not NULL, instead holds one
 * stamp per sample (0.0: now). Nothing is sent when an argument is wrong. */
NAVO_API int32_t navo_outlet_push_chunk_f(navo_outlet outlet, const float* data,
                                          size_t data_elements, const double* timestamps,
                                          double timestamp, int32_t pushthrough);
NAVO_API int32_t navo_outlet_push_chunk_d(navo_outlet outlet, const double* data,
                                          size_t data_elements, const double* timestamps,
                                          double timestamp, int32_t pushthrough);
NAVO_API int32_t navo_outlet_push_chunk_i32(navo_outlet outlet, const int32_t* data,
                                            size_t data_elements, const double* timestamps,
                                            double timestamp, int32_t pushthrough);
NAVO_API int32_t navo_outlet_push_chunk_i16(navo_outlet outlet, const int16_t* data,
                                            size_t data_elements, const double* timestamps,
                                            double timestamp, int32_t pushthrough);
NAVO_API int32_t navo_outlet_push_chunk_i8(navo_outlet outlet, const int8_t* data,
                                           size_t data_elements, const double* timestamps,
                                           double timestamp, int32_t pushthrough);
NAVO_API int32_t navo_outlet_push_chunk_i64(navo_outlet outlet, const int64_t* data,
                                            size_t data_elements, const double* timestamps,
                                            double timestamp, int32_t pushthrough);
NAVO_API int32_t navo_outlet_push_chunk_str(navo_outlet outlet, const char* const* data,
                                            size_t data_elements, const double* timestamps,
                                            double timestamp, int32_t pushthrough);

/* Returns 1 while at least one consumer is connected, else 0. */
NAVO_API int32_t navo_outlet_have_consumers(navo_outlet outlet);
/* Waits until a consumer is connected and subscribed; returns 1, or 0 when the timeout
 * passes first. */
NAVO_API int32_t navo_outlet_wait_for_consumers(navo_outlet outlet, double timeout);
/* Returns the stream's channel count (0 for NULL). */
NAVO_API int32_t navo_outlet_channel_count(navo_outlet outlet);
/* Writes a copy of the declaration as published (with uid, host and creation time) into
 * *out. */
NAVO_API int32_t navo_outlet_info(navo_outlet outlet, navo_streaminfo* out);

/* ---- consuming ------------------------------------------------------------------------ */

/* Receives one stream found by navo_find_streams*. */
typedef struct navo_inlet_struct* navo_inlet;

/* Makes an inlet for the stream info declares into *out. max_buffered: seconds of samples
 * kept that have not been pulled (360 is the usual value); older ones are dropped and
 * counted as lost. recover 1: reconnect by itself to a restarted producer with the same
 * source id. NAVO_E_ARGUMENT for a max_buffered below 1. */
NAVO_API int32_t navo_inlet_create(navo_streaminfo info, int32_t max_buffered, int32_t recover,
                                   navo_inlet* out);

/* What an inlet asks its outlet for from before it connected (navo_inlet_create_with_history). */
#define NAVO_HISTORY_NONE 0  /* nothing: samples from the moment it connected */
#define NAVO_HISTORY_ALL 1   /* everything the outlet still keeps */
#define NAVO_HISTORY_SINCE 2 /* the kept samples stamped at `since` or later */

/* As navo_inlet_create, asking each outlet it connects to for its kept samples as history
 * says (NAVO_HISTORY_*; since is read for NAVO_HISTORY_SINCE only): they arrive before the
 * live samples, in order, without a repeat or a gap. NAVO_E_ARGUMENT also for another
 * history value or a non-finite since. */
NAVO_API int32_t navo_inlet_create_with_history(navo_streaminfo info, int32_t max_buffered,
                                                int32_t recover, int32_t history, double since,
                                                navo_inlet* out);
NAVO_API void navo_inlet_destroy(navo_inlet inlet);

/* Writes the full declaration with its description document into *out.
 * NAVO_E_TIMEOUT when no answer came in time, NAVO_E_LOST when the stream is lost. */
NAVO_API int32_t navo_inlet_info(navo_inlet inlet, double timeout, navo_streaminfo* out);
/* Subscribes and waits until every sample pushed from now on will reach this inlet (a pull
 * opens the stream by itself). NAVO_E_TIMEOUT or NAVO_E_LOST. */
NAVO_API int32_t navo_inlet_open_stream(navo_inlet inlet, double timeout);
/* Unsubscribes; samples not yet pulled are dropped. */
NAVO_API int32_t navo_inlet_close_stream(navo_inlet inlet);
/* Writes into *offset what, added to the outlet's stamps, gives navo_local_clock().
 * NAVO_E_TIMEOUT or NAVO_E_LOST. */
NAVO_API int32_t navo_inlet_time_correction(navo_inlet inlet, double timeout, double* offset);

/* Pull the next sample into buffer (buffer_elements at least the channel count) and its stamp
 * on the outlet's clock into *timestamp (which may be NULL). Return 1 for a sample, 0 when the
 * timeout passed without one (*timestamp is then 0.0), NAVO_E_LOST once the stream has ended,
 * every sample was pulled and it cannot be recovered, NAVO_E_ARGUMENT for a short buffer or
 * text and numbers mixed. Numbers convert to the buffer's type as by a C cast.
 * Each text value is a new string the caller releases with navo_free(). */
NAVO_API int32_t navo_inlet_pull_sample_f(navo_inlet inlet, float* buffer, size_t buffer_elements,
                                          double timeout, double* timestamp);
NAVO_API int32_t navo_inlet_pull_sample_d(navo_inlet inlet, double* buffer, size_t buffer_elements,
                                          double timeout, double* timestamp);
NAVO_API int32_t navo_inlet_pull_sample_i32(navo_inlet inlet, int32_t* buffer,
                                            size_t buffer_elements, double timeout,
                                            double* timestamp);
NAVO_API int32_t navo_inlet_pull_sample_i16(navo_inlet inlet, int16_t* buffer,
                                            size_t buffer_elements, double timeout,
                                            double* timestamp);
NAVO_API int32_t navo_inlet_pull_sample_i8(navo_inlet inlet, int8_t* buffer, size_t buffer_elements,
                                           double timeout, double* timestamp);
NAVO_API int32_t navo_inlet_pull_sample_i64(navo_inlet inlet, int64_t* buffer,
                                            size_t buffer_elements, double timeout,
                                            double* timestamp);
NAVO_API int32_t navo_inlet_pull_sample_str(navo_inlet inlet, char** buffer, size_t buffer_elements,
                                            double timeout, double* timestamp);

/* Pull as many samples as wait, up to what fits in both buffers: buffer_elements / channel
 * count samples, laid out one after another, and timestamp_elements stamps (timestamps may be
 * NULL: then only the data buffer limits). Wait up to timeout for the first sample only.
 * Return how many samples were written (0 when the timeout passed), NAVO_E_LOST once the
 * stream has ended and every sample was pulled, NAVO_E_ARGUMENT for a buffer shorter than
 * one sample. Text values are new strings the caller releases with navo_free(). */
NAVO_API int32_t navo_inlet_pull_chunk_f(navo_inlet inlet, float* buffer, size_t buffer_elements,
                                         double* timestamps, size_t timestamp_elements,
                                         double timeout);
NAVO_API int32_t navo_inlet_pull_chunk_d(navo_inlet inlet, double* buffer, size_t buffer_elements,
                                         double* timestamps, size_t timestamp_elements,
                                         double timeout);
NAVO_API int32_t navo_inlet_pull_chunk_i32(navo_inlet inlet, int32_t* buffer,
                                           size_t buffer_elements, double* timestamps,
                                           size_t timestamp_elements, double timeout);
NAVO_API int32_t navo_inlet_pull_chunk_i16(navo_inlet inlet, int16_t* buffer,
                                           size_t buffer_elements, double* timestamps,
                                           size_t timestamp_elements, double timeout);
NAVO_API int32_t navo_inlet_pull_chunk_i8(navo_inlet inlet, int8_t* buffer, size_t buffer_elements,
                                          double* timestamps, size_t timestamp_elements,
                                          double timeout);
NAVO_API int32_t navo_inlet_pull_chunk_i64(navo_inlet inlet, int64_t* buffer,
                                           size_t buffer_elements, double* timestamps,
                                           size_t timestamp_elements, double timeout);
NAVO_API int32_t navo_inlet_pull_chunk_str(navo_inlet inlet, char** buffer, size_t buffer_elements,
                                           double* timestamps, size_t timestamp_elements,
                                           double timeout);

/* Returns how many received samples wait to be pulled (negative for a NULL handle). */
NAVO_API int64_t navo_inlet_samples_available(navo_inlet inlet);
/* Returns how many samples this inlet missed since it was made (negative for NULL). */
NAVO_API int64_t navo_inlet_lost_samples(navo_inlet inlet);
/* Returns how many of those the outlet had numbered before the first sample received from it
 * and no longer kept when asked for its history (negative for NULL; 0 without history). */
NAVO_API int64_t navo_inlet_missed_before_first(navo_inlet inlet);
/* Returns 1 when the outlet ended the stream and no replacement has been found yet, else 0. */
NAVO_API int32_t navo_inlet_ended(navo_inlet inlet);
/* Returns how many times the inlet reconnected to a restarted producer (negative for NULL). */
NAVO_API int64_t navo_inlet_recoveries(navo_inlet inlet);
/* Returns the uid of the outlet the inlet follows now (after a recovery, the new outlet's) as
 * a string the caller releases with navo_free(); NULL on failure. */
NAVO_API char* navo_inlet_outlet_uid(navo_inlet inlet);
/* Returns the stream's channel count (0 for NULL). */
NAVO_API int32_t navo_inlet_channel_count(navo_inlet inlet);

#ifdef __cplusplus
}
#endif

#endif /* NAVO_NAVO_H */
