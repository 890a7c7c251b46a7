#pragma once

// Whose turn it is to read an inlet's data socket. Internal to the library.
//
// A caller waiting in pull reads the socket itself, so that a sample reaches it without a
// second thread's wake-up. The background thread reads it only while no caller does, and
// not between two pulls of a caller that keeps pulling (it would hand that caller's samples
// over through the queue, a thread hop each); it takes the socket back whenever it must
// open, close or drop it, and asks a reading caller to let go.
//
// The state is the inlet's, guarded by the inlet's mutex: a method ending in _locked
// expects it held, the others take it.

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "transport.hpp"

namespace navo::detail {

class data_socket_turns {
 public:
  // `changed` is notified whenever the socket is given up; `reader_wake` reaches a caller
  // blocked in a receive on the socket. The background thread leaves the socket to callers
  // that read it within the last `reclaim_after` seconds.
  data_socket_turns(std::mutex& mutex, std::condition_variable& changed, reader_waker& reader_wake,
                    double reclaim_after)
      : mutex_(mutex),
        changed_(changed),
        reader_wake_(reader_wake),
        reclaim_after_(reclaim_after) {}

  // ---- callers -----------------------------------------------------------------------

  // Counts a caller as pulling while it lives; made and destroyed under the lock.
  class pulling {
   public:
    explicit pulling(data_socket_turns& turns) : turns_(turns) { ++turns_.pullers_; }
    ~pulling() { --turns_.pullers_; }
    pulling(const pulling&) = delete;
    pulling& operator=(const pulling&) = delete;

   private:
    data_socket_turns& turns_;
  };

  // Returns whether a caller waits in pull.
  bool callers_pull_locked() const noexcept { return pullers_ > 0; }
  // Returns whether the socket exists and nobody reads it or waits to: a caller may take it.
  bool free_locked() const noexcept { return owner_ == owner::none && open_ && !release_wanted_; }
  // Returns whether the background thread has the socket (it may sit in a long poll).
  bool background_has_it_locked() const noexcept { return owner_ == owner::background; }
  // Gives the free socket to the calling caller, who reads it without the lock.
  void caller_takes_locked() noexcept { owner_ = owner::caller; }
  // Gives the socket up after a caller's read; `read_at` is when it last received a message
  // (local_clock()), or earlier than any for none.
  void caller_returns_locked(double read_at);

  // ---- the background thread ---------------------------------------------------------

  // Takes the socket for a poll when it is free, and either `synced` is false (the sync
  // marker is the thread's to see: callers read only a synced stream) or no caller pulls or
  // read it lately. Otherwise returns false and sets `look_again` to the seconds after which
  // to ask again: when a caller read lately but pulls no more, until the socket falls back.
  bool background_takes_locked(double now, bool synced, double& look_again) noexcept;
  // Takes the socket, waiting for a reading caller to let go.
  void claim();
  // Gives the socket up; `open` says whether it exists now.
  void release(bool open);

 private:
  enum class owner { none, background, caller };

  std::mutex& mutex_;
  std::condition_variable& changed_;
  reader_waker& reader_wake_;
  const double reclaim_after_;

  owner owner_ = owner::none;
  bool open_ = false;               // the socket exists
  bool release_wanted_ = false;     // the background thread waits for the socket
  std::size_t pullers_ = 0;         // callers inside pull()
  double caller_read_at_ = -1e300;  // when a caller last received from the socket
};

}  // namespace navo::detail
