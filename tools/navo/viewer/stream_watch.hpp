#pragma once

// One stream the viewer draws: a background thread pulls every sample and keeps only the
// newest, so however slowly a page takes them, nothing queues up.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "background.hpp"
#include "navo/inlet.hpp"
#include "navo/stream_info.hpp"

namespace navo_cli {

// The newest sample of a watched stream and the figures the page shows beside it.
struct watch_frame {
  std::vector<float> values;
  double timestamp = 0.0;  // on the producer's clock
  std::optional<double>
      local_timestamp;         // on this process's local_clock(), once the offset is known
  std::uint64_t received = 0;  // samples pulled since the watch began
  std::uint64_t lost = 0;      // samples the inlet missed
  std::optional<double> rate;  // samples a second as received, once measured
};

// What the watch reports, each call made from its thread.
struct watch_callbacks {
  // The full declaration, once: a JSON object the page reads (the description as a tree).
  std::function<void(std::string declaration_json)> on_declaration;
  // "connecting", "live", "ended" or "refused" (a private stream that does not let this
  // consumer in; the message says why); final when the stream cannot come back.
  std::function<void(std::string state, bool final, std::string message)> on_state;
  // A new frame waits in take_frame(); not called again until it has been taken.
  std::function<void()> on_frame;
  // The thread is about to return (stopped, ended or failed); the last call it makes.
  std::function<void()> on_finished;
};

// What every watcher of the page does around its own pulling: finding the stream, opening an
// inlet with recovery and reporting its declaration and state, and telling a stream that
// ended from a private one that did not let this consumer in. Used on the watcher's thread.
class watched_stream {
 public:
  watched_stream(std::string uid, std::optional<navo::stream_info> info, watch_callbacks callbacks);

  // Runs body, then on_finished however it leaves. A lost stream sets the final state:
  // "refused" with the reason when it is private and never answered, else "ended".
  void run(const std::function<void()>& body);
  // Looks the stream up by uid unless its declaration is known; false when stop came first.
  bool find(const std::atomic<bool>& stop);
  // Returns an open inlet, its declaration sent and the state "live"; nothing when stop
  // came first. Throws navo::lost_error as the inlet does.
  std::unique_ptr<navo::stream_inlet> open(const std::atomic<bool>& stop);

  // The declaration from discovery; valid after find() returned true.
  const navo::stream_info& info() const { return *info_; }

 private:
  std::string uid_;
  std::optional<navo::stream_info> info_;
  watch_callbacks cb_;
  bool answered_ = false;
};

class stream_watch {
 public:
  // Starts pulling the stream with this uid on a thread from threads. info is the stream's
  // declaration from discovery, when known; without it the thread looks the uid up.
  stream_watch(background_threads& threads, std::string uid, std::optional<navo::stream_info> info,
               watch_callbacks callbacks);
  stream_watch(const stream_watch&) = delete;
  stream_watch& operator=(const stream_watch&) = delete;
  // Asks the thread to stop without waiting for it (background_threads joins it).
  ~stream_watch();

  // Returns the newest frame if one arrived since the last call, or nothing.
  std::optional<watch_frame> take_frame();

  const std::string& uid() const { return uid_; }

  struct shared_state;

 private:
  std::string uid_;
  std::shared_ptr<shared_state> state_;
  background_threads::stop_flag stop_;
};

// Returns the declaration as the page reads it: its fields and "desc", the description
// document as nested {"name", "value", "children"} objects (see description_json).
std::string declaration_json(const navo::stream_info& info);

}  // namespace navo_cli
