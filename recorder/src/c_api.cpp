/*
 * Wraps recorder::session in an opaque handle for C callers. Create copies its arguments into the
 * session's options and makes the file, start and stop drive the session's threads, and destroy
 * frees both. Argument checks come before the handle is touched, and the session's work runs
 * inside guarded. Lines from the recorder's threads pass through a lambda that reads the handler
 * stored in the handle.
 */
#include "navo/recorder.h"

#include <iostream>
#include <mutex>

#include "c_api/guard.hpp"
#include "recorder/recorder.hpp"

struct navo_recorder_struct {
  // Where the lines go; read by the recorder's threads, set before it starts.
  std::mutex mutex;
  navo_recorder_message_fn on_message = nullptr;
  void* context = nullptr;
  // Tells a handler never set (lines go to standard error) from one set to NULL (lines are
  // dropped); on_message is null in both cases.
  bool to_stderr = true;
  std::unique_ptr<recorder::session> session;  // last: it stops before the above go
};

namespace {

using navo::c_api::fail;
using navo::c_api::guarded;
using navo::c_api::null_argument;

}  // namespace

extern "C" {

int32_t navo_recorder_create(const char* path, const char* const* names, int32_t name_count,
                             const char* const* notes, int32_t note_count, int32_t overwrite,
                             navo_recorder* out) {
  constexpr const char* where = "navo_recorder_create";
  if (out == nullptr) return null_argument(where, "out");
  *out = nullptr;
  if (path == nullptr) return null_argument(where, "path");
  if (name_count < 1 || names == nullptr) {
    return fail(NAVO_E_ARGUMENT, "navo_recorder_create: give at least one stream name");
  }
  if (note_count < 0 || (note_count > 0 && notes == nullptr)) {
    return fail(NAVO_E_ARGUMENT, "navo_recorder_create: notes is NULL or note_count negative");
  }
  return guarded(where, [&]() -> int32_t {
    recorder::options how;
    how.path = path;
    // Names and notes are copied into strings, so the caller's arrays need not outlive the call.
    for (int32_t i = 0; i < name_count; ++i) {
      if (names[i] == nullptr) return null_argument(where, "a name");
      how.filter.names.emplace_back(names[i]);
    }
    // Pair i sits at 2 * i and 2 * i + 1: with note_count 2, the second pair is notes[2] and
    // notes[3].
    for (int32_t i = 0; i < note_count; ++i) {
      if (notes[2 * i] == nullptr || notes[2 * i + 1] == nullptr)
        return null_argument(where, "a note");
      how.notes.emplace_back(notes[2 * i], notes[2 * i + 1]);
    }
    how.overwrite = overwrite != 0;
    how.command_line = "navo_recorder_create";
    auto handle = std::make_unique<navo_recorder_struct>();
    // The raw pointer stays good because the handle owns the session whose threads call this. The
    // lock is held during the handler, so a handler must not call navo_recorder_on_message on the
    // same recorder: the mutex is not recursive.
    how.on_message = [h = handle.get()](const std::string& line) {
      std::lock_guard<std::mutex> lock(h->mutex);
      if (h->on_message != nullptr) {
        h->on_message(line.c_str(), h->context);
      } else if (h->to_stderr) {
        std::cerr << "navo recorder: " << line << std::endl;
      }
    };
    // If the session throws, the unique_ptr frees the handle and *out stays NULL.
    handle->session = std::make_unique<recorder::session>(std::move(how));
    *out = handle.release();
    return NAVO_OK;
  });
}

int32_t navo_recorder_on_message(navo_recorder rec, navo_recorder_message_fn fn, void* context) {
  if (rec == nullptr) return null_argument("navo_recorder_on_message", "rec");
  std::lock_guard<std::mutex> lock(rec->mutex);
  rec->on_message = fn;
  rec->context = context;
  rec->to_stderr = false;
  return NAVO_OK;
}

int32_t navo_recorder_start(navo_recorder rec) {
  if (rec == nullptr) return null_argument("navo_recorder_start", "rec");
  return guarded("navo_recorder_start", [&]() -> int32_t {
    rec->session->start();
    return NAVO_OK;
  });
}

int32_t navo_recorder_stop(navo_recorder rec) {
  if (rec == nullptr) return null_argument("navo_recorder_stop", "rec");
  return guarded("navo_recorder_stop", [&]() -> int32_t {
    // A repeated stop returns the first one's verdict, since the session keeps its problems.
    if (rec->session->stop()) return NAVO_OK;
    std::string text = "navo_recorder_stop: " + rec->session->path() + " is incomplete";
    for (const auto& p : rec->session->problems()) text += "; " + p;
    return fail(NAVO_E_FAILURE, text);
  });
}

int32_t navo_recorder_stream_count(navo_recorder rec, uint64_t* samples) {
  if (rec == nullptr) return null_argument("navo_recorder_stream_count", "rec");
  return guarded("navo_recorder_stream_count", [&]() -> int32_t {
    const auto streams = rec->session->progress();
    if (samples != nullptr) {
      *samples = 0;
      // Streams that ended still count: two with 100 and 250 samples give 350 and a return of 2.
      for (const auto& s : streams) *samples += s.samples;
    }
    return static_cast<int32_t>(streams.size());
  });
}

// Deleting joins the session's threads, which may still send lines, so context must stay valid
// until this returns.
void navo_recorder_destroy(navo_recorder rec) {
  delete rec;
}

}  // extern "C"
