#pragma once

// An inlet's background thread: it finds and connects to the outlet, subscribes and syncs,
// asks for the declaration, the history and clock probes, reads the data socket while no
// caller does, watches the outlet's heartbeats and connection, and recovers a restarted
// producer. Internal to the library.
//
// It owns the service socket (dealer) and everything about the outlet it follows; it opens,
// closes and drops the data socket (data_link) holding the turn, and reads it when the turn
// is its own. It never lets an exception escape: errors are reported and retried.

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "context.hpp"
#include "history_fetch.hpp"
#include "inlet/data_link.hpp"
#include "inlet/inlet_clock.hpp"
#include "inlet/stream_state.hpp"
#include "navo/history.hpp"
#include "navo/security.hpp"
#include "navo/stream_info.hpp"
#include "recovery.hpp"
#include "security/socket_security.hpp"
#include "time_sync/probe_schedule.hpp"
#include "transport.hpp"
#include "wire/service_protocol.hpp"

namespace navo::detail {

// How often a request without an answer is asked again, and a vanished stream looked for.
inline constexpr std::chrono::milliseconds request_retry{250};
inline constexpr std::chrono::milliseconds search_interval{250};

class inlet_connection {
 public:
  // Starts the thread; `give_up_after` is the silence after which the stream is lost.
  inlet_connection(const stream_info& target, const security& how, history ask, bool recover,
                   steady_clock::duration give_up_after, context_use& context, waker& wake,
                   reader_waker& reader_wake, stream_state& state, data_link& link);
  // Stops and joins the thread.
  ~inlet_connection();
  inlet_connection(const inlet_connection&) = delete;
  inlet_connection& operator=(const inlet_connection&) = delete;

 private:
  void run() noexcept;
  inlet_asks snapshot();
  bool connect();
  std::vector<stream_info> search(std::int32_t minimum);
  void update_subscription(bool open);
  void send_due_requests(const inlet_asks& asks);
  void request(const service_request_body& what);
  void poll_once(const inlet_asks& asks);
  void judge_outlet();
  void outlet_silent();
  void read_replies();
  void merge_history();
  void read_data();
  void synced(std::uint64_t proof);
  void stream_gone(const std::string& reason);
  void refused(const std::string& reason);
  void disconnect();
  void wait_for_wake(std::optional<steady_clock::duration> wait);

  stream_info target_;
  const steady_clock::duration give_up_after_;
  successor_search recovery_;
  context_use& context_;
  waker& waker_;
  reader_waker& reader_wake_;
  stream_state& state_;
  data_link& link_;
  inlet_guard guard_;
  history_fetch fetch_;  // asking each outlet for the history the caller wants
  probe_schedule probes_;
  std::optional<zmq::socket_t> dealer_;
  std::vector<zmq::pollitem_t> poll_items_;  // poll_once's, kept to keep their storage
  bool was_open_ = false;                    // the stream was open when its outlet went away
  bool closed_by_caller_ = false;            // the caller closed the stream, which may open again
  // When the declaration and the sync were last asked for, on this connection.
  std::optional<steady_time> info_sent_, sync_sent_;
  std::thread thread_;  // last: started once everything above is made
};

}  // namespace navo::detail
