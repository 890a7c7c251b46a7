/* The C interface used from C: every channel format both ways, the error codes and their
 * messages. One program, one CTest entry per case: c_api_test CASE. */

#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <navo/navo.h>
#include <navo/recorder.h>

/* Defined in header_cxx.cpp: the header used from C++. */
int cxx_declares(const char* name);

/* Raised by both macros and turned into the exit status by main. A failed check counts and carries
   on, so one run can report several mismatches. It is a plain int without a lock, so checks belong
   on the main thread; fail_on_other_thread makes none. */
static int failures = 0;

/* The condition is evaluated once, so calls with effects can stand inside it. The last error is
   printed as a hint and may have nothing to do with the condition, for example when two values are
   merely compared. The do/while (0) makes the macro one statement, so it can be the body of a for
   without braces. */
#define CHECK(cond)                                                                              \
  do {                                                                                           \
    if (!(cond)) {                                                                               \
      fprintf(stderr, "%s:%d: CHECK(%s) failed; last error %s: %s\n", __FILE__, __LINE__, #cond, \
              navo_result_name(navo_last_error_code()), navo_last_error());                      \
      ++failures;                                                                                \
    }                                                                                            \
  } while (0)

/* The call runs once, into rc_, and the message is read after it, so the text compared is the one
   this call left. Code and whole message must both match: a reworded message in the library fails
   here even if the code is right. */
#define CHECK_FAILS(call, code, message)                                                         \
  do {                                                                                           \
    int32_t rc_ = (call);                                                                        \
    if (rc_ != (code) || strcmp(navo_last_error(), (message)) != 0) {                            \
      fprintf(stderr, "%s:%d: %s gave %s \"%s\", wanted %s \"%s\"\n", __FILE__, __LINE__, #call, \
              navo_result_name(rc_), navo_last_error(), navo_result_name(code), (message));      \
      ++failures;                                                                                \
    }                                                                                            \
  } while (0)

/* In process 4711 the first name for the prefix c-api is c-api-4711-1. The process id keeps
   programs running side by side from finding each other's streams, the counter does the same for
   cases within one run. snprintf cuts what does not fit, and the counter at the end would go
   first, so the buffer needs room for it. */
static void unique_name(char* out, size_t size, const char* prefix) {
  static int counter = 0;
  snprintf(out, size, "%s-%ld-%d", prefix, (long)getpid(), ++counter);
}

/* An outlet and an inlet on it, connected. */
typedef struct {
  navo_outlet outlet;
  /* Stays NULL unless open_pair got as far as creating it, which is what the cases test before
     they use the pair. */
  navo_inlet inlet;
} pair_t;

/* Returns 1 once both ends report the connection: the inlet has opened its stream and the outlet
   counts one consumer. Callers push straight afterwards, and a sample sent before the inlet was
   subscribed might not reach it. */
static int open_pair(pair_t* pair, int32_t channels, double rate, int32_t format,
                     const char* source_id) {
  char name[64];
  navo_streaminfo info = NULL;
  navo_streaminfo found[2] = {NULL, NULL};
  unique_name(name, sizeof name, "c-api");
  /* Cleared before the first return, because callers look at inlet whatever the result was. */
  pair->outlet = NULL;
  pair->inlet = NULL;
  if (navo_streaminfo_create(name, "Test", channels, rate, format, source_id, &info) != NAVO_OK)
    return 0;
  navo_outlet_create(info, 0, 360, &pair->outlet);
  /* The outlet does not need the caller's declaration any more. Releasing it before the outlet is
     tested covers the failing path too. */
  navo_streaminfo_destroy(info);
  if (pair->outlet == NULL || navo_outlet_channel_count(pair->outlet) != channels) return 0;
  /* There is room for two results though one is expected, so a second stream under this name can
     show as a count of 2 and fail the comparison. */
  if (navo_find_streams_by("name", name, 1, 10.0, found, 2) != 1) return 0;
  navo_inlet_create(found[0], 360, 1, &pair->inlet);
  navo_streaminfo_destroy(found[0]);
  if (pair->inlet == NULL) return 0;
  return navo_inlet_open_stream(pair->inlet, 10.0) == NAVO_OK &&
         navo_outlet_wait_for_consumers(pair->outlet, 10.0) == 1;
}

/* The inlet goes first, so it does not see its stream end. stream_ends destroys the outlet itself
   and hands over NULL in its place. */
static void close_pair(pair_t* pair) {
  navo_inlet_destroy(pair->inlet);
  navo_outlet_destroy(pair->outlet);
}

/* Each numeric format: two samples by push_sample, three by push_chunk with their own stamps,
 * then one pull_sample and one pull_chunk that must give all of them back exactly. The values
 * sit at the ends of each type's range. */
#define NUMERIC_ROUND_TRIP(suffix, type, format, low, high)                                        \
  static void round_trip_##suffix(void) {                                                          \
    enum { channels = 3, samples = 5 };                                                            \
    const type pushed[samples][channels] = {                                                       \
        {low, 0, high}, {high, 1, low}, {2, low, 3}, {high, high, 0}, {low, low, 1}};              \
    const double stamps[samples] = {10.5, 11.25, 12.0, 12.125, 13.0};                              \
    type first[channels];                                                                          \
    type rest[samples * channels];                                                                 \
    double rest_stamps[samples];                                                                   \
    double stamp = -1.0;                                                                           \
    pair_t p;                                                                                      \
    int i;                                                                                         \
    CHECK(open_pair(&p, channels, 100.0, format, "c-api-source"));                                 \
    if (p.inlet == NULL) return;                                                                   \
    CHECK(navo_outlet_push_sample_##suffix(p.outlet, pushed[0], channels, stamps[0], 1) ==         \
          NAVO_OK);                                                                                \
    CHECK(navo_outlet_push_sample_##suffix(p.outlet, pushed[1], channels, stamps[1], 1) ==         \
          NAVO_OK);                                                                                \
    CHECK(navo_outlet_push_chunk_##suffix(p.outlet, pushed[2], 3 * channels, stamps + 2, 0.0,      \
                                          1) == NAVO_OK);                                          \
    CHECK(navo_inlet_pull_sample_##suffix(p.inlet, first, channels, 10.0, &stamp) == 1);           \
    CHECK(stamp == stamps[0]);                                                                     \
    CHECK(memcmp(first, pushed[0], sizeof first) == 0);                                            \
    /* The rest may arrive in several messages: pull until four are in. */                         \
    {                                                                                              \
      int got = 0;                                                                                 \
      while (got < samples - 1) {                                                                  \
        int32_t n = navo_inlet_pull_chunk_##suffix(                                                \
            p.inlet, rest + got * channels, (size_t)(samples - got) * channels, rest_stamps + got, \
            (size_t)(samples - got), 10.0);                                                        \
        CHECK(n > 0);                                                                              \
        if (n <= 0) break;                                                                         \
        got += n;                                                                                  \
      }                                                                                            \
      CHECK(got == samples - 1);                                                                   \
    }                                                                                              \
    CHECK(memcmp(rest, pushed[1], sizeof(type) * (samples - 1) * channels) == 0);                  \
    for (i = 0; i < samples - 1; ++i) CHECK(rest_stamps[i] == stamps[i + 1]);                      \
    close_pair(&p);                                                                                \
  }

/* The floating-point rows pair the most negative finite value with a tiny positive one: the
   smallest normal float, and for double the smallest subnormal. A path that narrows the type or
   flushes tiny values to zero would show, since memcmp compares bits. INT64_MAX has no exact
   double, so a detour through double would show as well. In each function sample 0 comes back by
   pull_sample and samples 1 to 4 by pull_chunk, where got counts samples and the value offset is
   therefore got * 3. */
NUMERIC_ROUND_TRIP(f, float, NAVO_FLOAT32, -3.4028235e38f, 1.17549435e-38f)
NUMERIC_ROUND_TRIP(d, double, NAVO_DOUBLE64, -1.7976931348623157e308, 4.9406564584124654e-324)
NUMERIC_ROUND_TRIP(i32, int32_t, NAVO_INT32, INT32_MIN, INT32_MAX)
NUMERIC_ROUND_TRIP(i16, int16_t, NAVO_INT16, INT16_MIN, INT16_MAX)
NUMERIC_ROUND_TRIP(i8, int8_t, NAVO_INT8, INT8_MIN, INT8_MAX)
NUMERIC_ROUND_TRIP(i64, int64_t, NAVO_INT64, INT64_MIN, INT64_MAX)

static void round_trip_all_numeric(void) {
  /* Each function opens a pair of its own, and one that cannot get its pair returns early without
     keeping the later formats from running. */
  round_trip_f();
  round_trip_d();
  round_trip_i32();
  round_trip_i16();
  round_trip_i8();
  round_trip_i64();
}

static void round_trip_text(void) {
  /* An empty string, text outside ASCII, and a long value beside a one-letter one: lengths differ
     within each sample, so they have to travel with each value. */
  const char* const pushed[2][2] = {{"", "Grüße"}, {"a fairly long value, longer than small", "x"}};
  char* pulled[4] = {NULL, NULL, NULL, NULL};
  double stamps[2] = {0.0, 0.0};
  pair_t p;
  int i;
  CHECK(open_pair(&p, 2, NAVO_IRREGULAR_RATE, NAVO_STRING, NULL));
  if (p.inlet == NULL) return;
  CHECK(navo_outlet_push_sample_str(p.outlet, pushed[0], 2, 1.5, 1) == NAVO_OK);
  /* With an irregular rate there is no interval for spacing stamps, so the chunk holds a single
     sample, which takes 2.5 itself. */
  CHECK(navo_outlet_push_chunk_str(p.outlet, pushed[1], 2, NULL, 2.5, 1) == NAVO_OK);
  CHECK(navo_inlet_pull_sample_str(p.inlet, pulled, 2, 10.0, &stamps[0]) == 1);
  /* The offsets place the second sample behind the first, so the loop below can walk four strings
     as one array. */
  CHECK(navo_inlet_pull_chunk_str(p.inlet, pulled + 2, 2, stamps + 1, 1, 10.0) == 1);
  CHECK(stamps[0] == 1.5 && stamps[1] == 2.5);
  /* String i belongs to sample i / 2, channel i % 2; i = 2 is the long value, pushed[1][0]. Pulled
     strings belong to the caller, who releases each with navo_free. */
  for (i = 0; i < 4; ++i) {
    CHECK(pulled[i] != NULL && strcmp(pulled[i], pushed[i / 2][i % 2]) == 0);
    navo_free(pulled[i]);
  }
  /* Text and numbers do not mix, either way. */
  {
    /* Two values for two channels: the count is right, so the type is what gets refused. */
    float numbers[2] = {1.0f, 2.0f};
    CHECK_FAILS(navo_outlet_push_sample_f(p.outlet, numbers, 2, 0.0, 1), NAVO_E_ARGUMENT,
                "navo: push_sample: text and numbers do not mix; the stream's format is string");
    CHECK_FAILS(navo_inlet_pull_sample_f(p.inlet, numbers, 2, 0.0, NULL), NAVO_E_ARGUMENT,
                "navo: pull_sample: text and numbers do not mix; the stream's format is string");
  }
  close_pair(&p);
}

/* A chunk without stamps of its own: the last sample gets the stamp, the earlier ones are
 * spaced back by the nominal interval. Numbers convert to the stream's format. */
static void chunk_stamps_spaced_back(void) {
  /* Six doubles make three samples of two channels. They are whole numbers, so converting to int32
     leaves nothing to round. */
  const double values[3 * 2] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  int32_t pulled[3 * 2];
  double stamps[3];
  pair_t p;
  int got = 0;
  CHECK(open_pair(&p, 2, 4.0, NAVO_INT32, NULL));
  if (p.inlet == NULL) return;
  CHECK(navo_outlet_push_chunk_d(p.outlet, values, 6, NULL, 100.0, 1) == NAVO_OK);
  /* One pull may return part of the chunk, so the loop runs until three samples are in. got counts
     samples, hence the factor 2: with got = 1 the next call writes from value 2 on and offers room
     for 4 values and 2 stamps. */
  while (got < 3) {
    int32_t n = navo_inlet_pull_chunk_i32(p.inlet, pulled + 2 * got, (size_t)(6 - 2 * got),
                                          stamps + got, (size_t)(3 - got), 10.0);
    CHECK(n > 0);
    if (n <= 0) break;
    got += n;
  }
  /* At 4 samples a second the interval is 0.25: the last sample has 100.0, the ones before it
     99.75 and 99.5. These numbers are exact in binary, so comparing with == is sound. */
  CHECK(stamps[0] == 99.5 && stamps[1] == 99.75 && stamps[2] == 100.0);
  CHECK(pulled[0] == 1 && pulled[5] == 6);
  close_pair(&p);
}

static void bad_declarations(void) {
  /* Neither NULL nor a real handle: a marker value that lets the check after the first refused
     call tell that the call itself wrote NULL. */
  navo_streaminfo info = (navo_streaminfo)1;
  CHECK_FAILS(navo_streaminfo_create("", "EEG", 8, 250.0, NAVO_FLOAT32, NULL, &info),
              NAVO_E_ARGUMENT, "navo: stream_info: name must not be empty");
  CHECK(info == NULL);
  CHECK_FAILS(navo_streaminfo_create("S", "EEG", 0, 250.0, NAVO_FLOAT32, NULL, &info),
              NAVO_E_ARGUMENT, "navo: stream_info: channel_count must be 1 to 16777216, got 0");
  /* The upper limit itself is accepted; the calls around this one refuse 0 and a number far above
     it. */
  CHECK(navo_streaminfo_create("S", "EEG", NAVO_MAX_CHANNEL_COUNT, 250.0, NAVO_FLOAT32, NULL,
                               &info) == NAVO_OK);
  navo_streaminfo_destroy(info);
  CHECK_FAILS(navo_streaminfo_create("S", "EEG", 2000000000, 250.0, NAVO_FLOAT32, NULL, &info),
              NAVO_E_ARGUMENT,
              "navo: stream_info: channel_count must be 1 to 16777216, got 2000000000");
  CHECK_FAILS(navo_streaminfo_create("S", "EEG", 1, -1.0, NAVO_FLOAT32, NULL, &info),
              NAVO_E_ARGUMENT,
              "navo: stream_info: nominal_srate must be finite and not negative, got -1");
  CHECK_FAILS(navo_streaminfo_create("S", "EEG", 1, 1.0, 99, NULL, &info), NAVO_E_ARGUMENT,
              "navo: stream_info: channel_format 99 is unknown");
  /* NULL is caught in the C function, whose own name opens the message. The empty name at the top
     is refused under the name stream_info instead. */
  CHECK_FAILS(navo_streaminfo_create(NULL, "EEG", 1, 1.0, NAVO_FLOAT32, NULL, &info),
              NAVO_E_ARGUMENT, "navo_streaminfo_create: name is NULL");
  CHECK_FAILS(navo_streaminfo_from_xml("<info>", &info), NAVO_E_ARGUMENT,
              "navo: stream_info::from_xml: malformed XML at offset 5: Start-end tags mismatch");
  /* Asking for the name of no declaration gives an empty string and not a null pointer, so the
     result can be printed or compared directly. */
  CHECK(navo_streaminfo_name(NULL)[0] == '\0');
}

static void wrong_lengths(void) {
  /* Four values against three channels: one too many for one sample, two too few for two. */
  const float four[4] = {1, 2, 3, 4};
  float buffer[3];
  double stamps[1];
  pair_t p;
  CHECK(open_pair(&p, 3, 10.0, NAVO_FLOAT32, NULL));
  if (p.inlet == NULL) return;
  CHECK_FAILS(navo_outlet_push_sample_f(p.outlet, four, 4, 0.0, 1), NAVO_E_ARGUMENT,
              "navo: push_sample: 4 values do not make whole samples of 3 channels");
  CHECK_FAILS(navo_outlet_push_sample_f(p.outlet, four, 2, 0.0, 1), NAVO_E_ARGUMENT,
              "navo: push_sample: 2 values do not make whole samples of 3 channels");
  /* The chunk call gives the same text as the single-sample call, push_sample included. */
  CHECK_FAILS(navo_outlet_push_chunk_f(p.outlet, four, 4, NULL, 0.0, 1), NAVO_E_ARGUMENT,
              "navo: push_sample: 4 values do not make whole samples of 3 channels");
  CHECK_FAILS(navo_inlet_pull_sample_f(p.inlet, buffer, 2, 0.0, NULL), NAVO_E_ARGUMENT,
              "navo_inlet_pull_sample_f: the buffer holds 2 values, the stream has 3");
  /* The value buffer would hold a sample; the refusal is about a stamp buffer that is given but
     has room for 0. Passing NULL with 0, as timeouts does, is accepted and means that no stamps
     are wanted. */
  CHECK_FAILS(
      navo_inlet_pull_chunk_f(p.inlet, buffer, 3, stamps, 0, 0.0), NAVO_E_ARGUMENT,
      "navo_inlet_pull_chunk_f: the buffer holds 3 values and 0 stamps; a sample has 3 channels");
  CHECK_FAILS(navo_outlet_push_sample_f(NULL, four, 3, 0.0, 1), NAVO_E_ARGUMENT,
              "navo_outlet_push_sample_f: outlet is NULL");
  /* Nothing of the refused pushes was sent. */
  CHECK(navo_inlet_pull_sample_f(p.inlet, buffer, 3, 0.2, NULL) == 0);
  close_pair(&p);
}

static void timeouts(void) {
  navo_streaminfo nowhere = NULL;
  navo_inlet inlet = NULL;
  /* A marker value again, so that the NULL found after the failed info call must have been written
     by it. */
  navo_streaminfo full = (navo_streaminfo)1;
  double offset = 0.0;
  float value;
  double stamp = -1.0;
  pair_t p;
  /* A declaration no producer answers for. */
  CHECK(navo_streaminfo_create("nobody", "Test", 1, 1.0, NAVO_FLOAT32, NULL, &nowhere) == 0);
  /* An inlet can be created with no producer there. The calls that need an answer are the ones
     that fail, each after its own 0.2 seconds and with its own message. */
  CHECK(navo_inlet_create(nowhere, 360, 1, &inlet) == NAVO_OK);
  CHECK_FAILS(navo_inlet_info(inlet, 0.2, &full), NAVO_E_TIMEOUT,
              "navo: stream_inlet::info: no answer within the timeout");
  CHECK(full == NULL);
  CHECK_FAILS(navo_inlet_open_stream(inlet, 0.2), NAVO_E_TIMEOUT,
              "navo: stream_inlet::open_stream: not connected within the timeout");
  CHECK_FAILS(navo_inlet_time_correction(inlet, 0.2, &offset), NAVO_E_TIMEOUT,
              "navo: stream_inlet::time_correction: no estimate within the timeout");
  navo_inlet_destroy(inlet);
  navo_streaminfo_destroy(nowhere);
  /* A pull that finds nothing is not an error. */
  CHECK(open_pair(&p, 1, 10.0, NAVO_FLOAT32, NULL));
  if (p.inlet == NULL) return;
  CHECK(navo_inlet_pull_sample_f(p.inlet, &value, 1, 0.1, &stamp) == 0);
  /* stamp started at -1, so the pull wrote this 0.0, the stamp that stands for no sample. */
  CHECK(stamp == 0.0);
  CHECK(navo_inlet_pull_chunk_f(p.inlet, &value, 1, NULL, 0, 0.1) == 0);
  /* NaN and negative timeouts do not wait (NaN once waited for ever). */
  CHECK(navo_inlet_pull_sample_f(p.inlet, &value, 1, NAN, &stamp) == 0);
  CHECK(navo_inlet_pull_sample_f(p.inlet, &value, 1, -1.0, &stamp) == 0);
  CHECK(navo_inlet_pull_chunk_f(p.inlet, &value, 1, NULL, 0, NAN) == 0);
  CHECK(navo_outlet_wait_for_consumers(p.outlet, NAN) == 1); /* one is there already */
  /* nowhere serves here as a result array of one; the handle it held was released above. */
  CHECK(navo_find_streams_by("name", "nobody-at-all", 1, NAN, &nowhere, 1) == 0);
  close_pair(&p);
}

/* The outlet goes away: the samples still buffered are pulled, then the end is reported. */
static void stream_ends(void) {
  const float values[2] = {1.0f, 2.0f};
  /* Room for four where two are sent, so a surplus sample would show in got. */
  float pulled[4];
  pair_t p;
  int got = 0;
  int32_t n = 0;
  CHECK(open_pair(&p, 1, 10.0, NAVO_FLOAT32, NULL));
  if (p.inlet == NULL) return;
  CHECK(navo_outlet_push_chunk_f(p.outlet, values, 2, NULL, 0.0, 1) == NAVO_OK);
  /* Nothing has been pulled yet when the outlet goes, so both samples have to outlive it. */
  navo_outlet_destroy(p.outlet);
  /* Without this, close_pair would destroy the same outlet a second time. */
  p.outlet = NULL;
  /* n keeps the result that ended the loop. Positive counts add up in got, 0 would mean that the
     time ran out, and a negative value is an error code, here expected to be the one for a lost
     stream. */
  while ((n = navo_inlet_pull_chunk_f(p.inlet, pulled + got, (size_t)(4 - got), NULL, 0, 10.0)) > 0)
    got += n;
  CHECK(got == 2);
  CHECK(pulled[0] == 1.0f && pulled[1] == 2.0f);
  CHECK(n == NAVO_E_LOST);
  /* The comparison stops after the prefix, whose length is the last argument: 18 characters here,
     19 for pull_sample below. What follows it is left open. */
  CHECK(strncmp(navo_last_error(), "navo: pull_chunk: ", 18) == 0);
  /* The end is lasting: another pull, through the other function, reports it again. A buffer of 4
     for a one-channel stream is no error, unlike one that is too small. */
  CHECK(navo_inlet_pull_sample_f(p.inlet, pulled, 4, 1.0, NULL) == NAVO_E_LOST);
  CHECK(strncmp(navo_last_error(), "navo: pull_sample: ", 19) == 0);
  CHECK(navo_inlet_ended(p.inlet) == 1);
  close_pair(&p);
}

/* A description built in C travels to the consumer and is walked there. */
static void description(void) {
  char name[64];
  navo_streaminfo info = NULL, copy = NULL, found = NULL, full = NULL;
  navo_outlet outlet = NULL;
  navo_inlet inlet = NULL;
  /* Elements are not released on their own. They are used while the declaration they came from is
     alive: channels with info, channel with full. */
  navo_xml channels, channel;
  char* xml;
  unique_name(name, sizeof name, "c-api-desc");
  CHECK(navo_streaminfo_create(name, "Mocap", 2, 30.0, NAVO_FLOAT32, "cam", &info) == NAVO_OK);
  channels = navo_xml_append_child(navo_streaminfo_desc(info), "channels");
  /* navo_xml_append_child returns the new element, so a channel is made and given its label in one
     statement. */
  navo_xml_append_child_value(navo_xml_append_child(channels, "channel"), "label", "Head_X");
  navo_xml_append_child_value(navo_xml_append_child(channels, "channel"), "label", "Head_Y");
  /* No element in gives no element out, and its name reads as empty. Lookups can therefore be
     nested, as in the walk below, without a test at each step. */
  CHECK(navo_xml_append_child(NULL, "x") == NULL);
  CHECK(strcmp(navo_xml_name(NULL), "") == 0);

  xml = navo_streaminfo_as_xml(info);
  CHECK(xml != NULL && navo_streaminfo_from_xml(xml, &copy) == NAVO_OK);
  /* The text was allocated for the caller. It can go as soon as it is parsed, since copy does not
     depend on it. */
  navo_free(xml);
  CHECK(strcmp(navo_streaminfo_name(copy), name) == 0);
  CHECK(navo_streaminfo_matches(copy, "source_id", "cam") == 1);
  /* A property that declarations do not have counts as no match, not as an error. */
  CHECK(navo_streaminfo_matches(copy, "colour", "cam") == 0);
  navo_streaminfo_destroy(copy);

  /* The description is complete before the outlet is made from it. */
  CHECK(navo_outlet_create(info, 0, 360, &outlet) == NAVO_OK);
  CHECK(navo_find_streams_by("name", name, 1, 10.0, &found, 1) == 1);
  CHECK(navo_inlet_create(found, 360, 0, &inlet) == NAVO_OK);
  /* full is a separate declaration fetched through the inlet and has to be destroyed as well as
     found. */
  CHECK(navo_inlet_info(inlet, 10.0, &full) == NAVO_OK);
  CHECK(strcmp(navo_streaminfo_type(full), "Mocap") == 0 &&
        navo_streaminfo_nominal_srate(full) == 30.0);
  /* The uid ties the steps together: the declaration found, the one fetched and the outlet the
     inlet says it follows must name the same one. */
  CHECK(strcmp(navo_streaminfo_uid(full), navo_streaminfo_uid(found)) == 0);
  {
    /* This uid is an allocated copy to be released with navo_free, unlike the result of
       navo_streaminfo_uid, which is not freed. */
    char* followed = navo_inlet_outlet_uid(inlet);
    CHECK(followed != NULL && strcmp(followed, navo_streaminfo_uid(found)) == 0);
    navo_free(followed);
  }
  channel = navo_xml_first_child(navo_xml_child(navo_streaminfo_desc(full), "channels"));
  CHECK(strcmp(navo_xml_child_value(channel, "label"), "Head_X") == 0);
  channel = navo_xml_next_sibling(channel);
  CHECK(strcmp(navo_xml_value(navo_xml_child(channel, "label")), "Head_Y") == 0);
  /* Two channels were appended, so the second has no successor; NULL ends the walk. */
  CHECK(navo_xml_next_sibling(channel) == NULL);
  CHECK(strcmp(navo_xml_name(navo_xml_parent(channel)), "channels") == 0);
  navo_inlet_destroy(inlet);
  navo_outlet_destroy(outlet);
  navo_streaminfo_destroy(full);
  navo_streaminfo_destroy(found);
  navo_streaminfo_destroy(info);
}

/* An outlet keeping 5 one-sample messages of 10 pushed; an inlet asking for everything kept
 * gets 5 to 9 and says 5 were missed; bad history arguments are refused. */
static void history(void) {
  char name[64];
  navo_streaminfo info = NULL;
  navo_streaminfo found[2] = {NULL, NULL};
  navo_outlet outlet = NULL;
  navo_inlet inlet = NULL;
  float value = 0.0f;
  double stamp = 0.0;
  int k;
  /* header, stamp and one float */
  const int64_t message = 24 + 8 + 4;
  unique_name(name, sizeof name, "c-history");
  CHECK(navo_streaminfo_create(name, "Test", 1, 100.0, NAVO_FLOAT32, "", &info) == NAVO_OK);
  CHECK_FAILS(navo_outlet_create_with_history(info, 0, 360, nan(""), -1, &outlet), NAVO_E_ARGUMENT,
              "navo: stream_outlet: the history's seconds must "
              "be finite and not negative, got nan");
  /* The byte limit decides here: a message is 24 + 8 + 4 = 36 bytes, so 180 bytes hold five. -1.0
     is accepted for the seconds, where NaN was refused above. */
  CHECK(navo_outlet_create_with_history(info, 0, 360, -1.0, 5 * message, &outlet) == NAVO_OK);
  /* The ten samples go out before the inlet exists, so whatever it receives comes from the
     history. Value k has stamp 100 + k, so each sample tells which push it was. */
  for (k = 0; k < 10; ++k) {
    value = (float)k;
    CHECK(navo_outlet_push_sample_f(outlet, &value, 1, 100.0 + k, 1) == NAVO_OK);
  }
  CHECK(navo_find_streams_by("name", name, 1, 10.0, found, 2) == 1);
  CHECK_FAILS(navo_inlet_create_with_history(found[0], 360, 1, 7, 0.0, &inlet), NAVO_E_ARGUMENT,
              "navo: stream_inlet: history must be "
              "NAVO_HISTORY_NONE, NAVO_HISTORY_ALL or NAVO_HISTORY_SINCE, got 7");
  /* The refused mode must leave no inlet behind, and the next call reuses the variable. */
  CHECK(inlet == NULL);
  CHECK(navo_inlet_create_with_history(found[0], 360, 1, NAVO_HISTORY_ALL, 0.0, &inlet) == NAVO_OK);
  /* Counting starts at 5 because samples 0 to 4 made room for the later ones. */
  for (k = 5; k < 10; ++k) {
    CHECK(navo_inlet_pull_sample_f(inlet, &value, 1, 10.0, &stamp) == 1);
    CHECK(value == (float)k && stamp == 100.0 + k);
  }
  /* Ten pushed less five kept. The total of lost samples includes those missed before the first
     one, and nothing was lost after it, so both counts are 5. */
  CHECK(navo_inlet_missed_before_first(inlet) == 5);
  CHECK(navo_inlet_lost_samples(inlet) == 5);
  /* Without an inlet the answer is negative, which cannot be taken for a count. */
  CHECK(navo_inlet_missed_before_first(NULL) < 0);
  navo_inlet_destroy(inlet);
  navo_outlet_destroy(outlet);
  navo_streaminfo_destroy(found[0]);
  navo_streaminfo_destroy(info);
}

/* strstr returning line itself means that the line begins with the text; a mention further in does
   not count. context is the int that the caller registered with the callback, found_lines in
   recorder. */
static void count_line(const char* line, void* context) {
  if (strstr(line, "found '") == line) ++*(int*)context;
}

/* The recorder's C calls: a recording with notes, and one of a name nothing publishes. */
static void recorder(void) {
  char name[64], missing[64], dir[256], path[300], other[300];
  const char* tmp = getenv("TMPDIR");
  navo_streaminfo info = NULL;
  navo_outlet outlet = NULL;
  navo_recorder rec = NULL;
  /* Notes are names and values in turn. The count given to navo_recorder_create is 2, the number
     of pairs, not of strings. */
  const char* notes[] = {"subject", "s01", "task", "reach"};
  const char* names[1];
  const char* missing_names[1];
  uint64_t samples = 0;
  float value = 0.0f;
  int k;
  int found_lines = 0;
  unique_name(name, sizeof name, "c-recorder");
  unique_name(missing, sizeof missing, "c-recorder-missing");
  snprintf(dir, sizeof dir, "%s/navo-c-recorder-XXXXXX", tmp != NULL ? tmp : "/tmp");
  /* mkdtemp replaces the X's inside dir, so path and other can be put together only after this
     call. */
  CHECK(mkdtemp(dir) != NULL);
  snprintf(path, sizeof path, "%s/trial.navo", dir);
  snprintf(other, sizeof other, "%s/missing.navo", dir);
  names[0] = name;
  missing_names[0] = missing;

  CHECK(navo_streaminfo_create(name, "Test", 1, 100.0, NAVO_FLOAT32, "", &info) == NAVO_OK);
  CHECK(navo_outlet_create(info, 0, 360, &outlet) == NAVO_OK);
  CHECK_FAILS(navo_recorder_create(path, names, 0, NULL, 0, 0, &rec), NAVO_E_ARGUMENT,
              "navo_recorder_create: give at least one stream name");
  CHECK(navo_recorder_create(path, names, 1, notes, 2, 0, &rec) == NAVO_OK);
  /* Registered before the start, so that the line about the found stream cannot slip by. */
  CHECK(navo_recorder_on_message(rec, count_line, &found_lines) == NAVO_OK);
  CHECK(navo_recorder_start(rec) == NAVO_OK);
  /* The recorder subscribes on its own time. Samples pushed before that might be missing from the
     recording, and the wait for 20 would then run out. */
  CHECK(navo_outlet_wait_for_consumers(outlet, 30.0) == 1);
  for (k = 0; k < 20; ++k) {
    value = (float)k;
    CHECK(navo_outlet_push_sample_f(outlet, &value, 1, 0.0, 1) == NAVO_OK);
  }
  /* Samples reach the recorder in the background, so the count is polled: at most 600 pauses of 50
     ms, 30 seconds in all. The inner test saves the pause once the 20 are in. */
  for (k = 0; k < 600 && samples < 20; ++k) {
    CHECK(navo_recorder_stream_count(rec, &samples) >= 0);
    if (samples < 20) {
      const struct timespec pause = {0, 50000000};
      nanosleep(&pause, NULL);
    }
  }
  CHECK(samples == 20);
  CHECK(navo_recorder_stop(rec) == NAVO_OK);
  /* Read after the stop, when the one stream must have been announced once. */
  CHECK(found_lines == 1);
  navo_recorder_destroy(rec);
  /* Clears the destroyed handle, so that it cannot be mistaken for something the next create
     returned. */
  rec = NULL;
  /* The first recording has left its file at path, and the refusal comes at creation, before
     anything is started. */
  CHECK(navo_recorder_create(path, names, 1, NULL, 0, 0, &rec) == NAVO_E_FAILURE && rec == NULL);
  CHECK(strstr(navo_last_error(), "exists; give --force to replace it") != NULL);

  CHECK(navo_recorder_create(other, missing_names, 1, NULL, 0, 0, &rec) == NAVO_OK);
  CHECK(navo_recorder_on_message(rec, NULL, NULL) == NAVO_OK);
  CHECK(navo_recorder_start(rec) == NAVO_OK);
  /* Starting without a stream succeeds; that nothing was recorded comes out at the stop. */
  CHECK(navo_recorder_stop(rec) == NAVO_E_FAILURE);
  CHECK(strstr(navo_last_error(), "was recorded (none was found)") != NULL);
  navo_recorder_destroy(rec);
  navo_recorder_destroy(NULL);

  navo_outlet_destroy(outlet);
  navo_streaminfo_destroy(info);
  /* The files go first, because rmdir removes a directory only when it is empty. The results are
     ignored, as a file may not be there. */
  remove(path);
  remove(other);
  rmdir(dir);
}

static void* fail_on_other_thread(void* unused) {
  (void)unused;
  /* Fails on purpose with a message other than the main thread's, so an error slot shared between
     threads would be seen to change. */
  navo_outlet_push_sample_f(NULL, NULL, 0, 0.0, 1);
  return NULL;
}

/* Each thread has its own last error; the header serves C++ as well. */
static void last_error_per_thread(void) {
  pthread_t thread;
  navo_streaminfo info = NULL;
  /* The result is not looked at here; the error this call leaves behind is what must still stand
     after the other thread has failed. */
  navo_streaminfo_create("", "x", 1, 1.0, NAVO_FLOAT32, NULL, &info);
  CHECK(pthread_create(&thread, NULL, fail_on_other_thread, NULL) == 0);
  /* Joining before the checks makes sure the other failure has happened; otherwise they could pass
     without having tested anything. */
  pthread_join(thread, NULL);
  CHECK(navo_last_error_code() == NAVO_E_ARGUMENT);
  CHECK(strcmp(navo_last_error(), "navo: stream_info: name must not be empty") == 0);
  CHECK(cxx_declares("from-cxx") == 1);
  CHECK(strcmp(navo_result_name(NAVO_E_LOST), "NAVO_E_LOST") == 0);
  CHECK(navo_local_clock() > 0.0);
}

typedef struct {
  /* Compared exactly with the first program argument, so renaming a case means changing whoever
     passes that name. */
  const char* name;
  void (*run)(void);
} case_t;

/* main knows the cases by this table alone: a new one has to be entered here, or it runs neither
   by name nor in a run without arguments. */
static const case_t cases[] = {
    {"round_trip_numeric", round_trip_all_numeric},
    {"round_trip_text", round_trip_text},
    {"chunk_stamps_spaced_back", chunk_stamps_spaced_back},
    {"bad_declarations", bad_declarations},
    {"wrong_lengths", wrong_lengths},
    {"timeouts", timeouts},
    {"stream_ends", stream_ends},
    {"description", description},
    {"last_error_per_thread", last_error_per_thread},
    {"history", history},
    {"recorder", recorder},
};

int main(int argc, char** argv) {
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    if (argc < 2 || strcmp(argv[1], cases[i].name) == 0) {
      cases[i].run();
      /* Leaves i at the case that ran. With an unknown name the loop runs out instead and i equals
         the number of cases, which is what the test after it looks for. */
      if (argc >= 2) break;
    }
  }
  if (argc >= 2 && i == sizeof cases / sizeof cases[0]) {
    fprintf(stderr, "no case %s\n", argv[1]);
    /* An unknown name must not pass as a case without failures. Its status 2 differs from the 1
       for failed checks. */
    return 2;
  }
  if (failures == 0) printf("passed\n");
  return failures == 0 ? 0 : 1;
}
