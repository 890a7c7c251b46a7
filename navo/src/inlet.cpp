#include "navo/inlet.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "context.hpp"
#include "data_socket_turns.hpp"
#include "discovery/discovery.hpp"
#include "endpoints.hpp"
#include "find_streams_impl.hpp"
#include "history_fetch.hpp"
#include "liveness.hpp"
#include "navo/clock.hpp"
#include "navo/error.hpp"
#include "recovery.hpp"
#include "sample_queue.hpp"
#include "security/socket_security.hpp"
#include "stream_info_impl.hpp"
#include "time_sync/probe_schedule.hpp"
#include "transport.hpp"
#include "wire/bytes.hpp"
#include "wire/sample_codec.hpp"

namespace navo {

namespace detail {

namespace {

// How often a request without an answer is asked again, and a vanished stream looked for.
constexpr double request_retry = 0.25;
constexpr double search_interval = 0.25;
// While callers pull, the background thread leaves the data socket to them, and drains it
// into the queue again once no caller has read it for this long: for a regular stream
// before ZeroMQ's queue (as long as the inlet's) can be half full, at most a heartbeat; for
// an irregular one this long.
constexpr double reclaim_interval = 0.1;

double reclaim_after(std::size_t capacity, double nominal_srate) {
  if (nominal_srate <= 0.0) return reclaim_interval;
  return std::min(heartbeat_interval, static_cast<double>(capacity) / (2.0 * nominal_srate));
}

// Waits on cv until pred holds or `timeout` seconds pass; forever waits without a deadline.
template <class Pred>
bool wait_seconds(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  double timeout, Pred pred) {
  timeout = wait_limit(timeout);
  if (timeout >= forever) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_for(lock, std::chrono::duration<double>(timeout), pred);
}

}  // namespace

class inlet_impl {
 public:
  inlet_impl(const stream_info& info, const security& how, std::int32_t max_buffered,
             bool recover, history ask)
      : target_(info),
        format_(info.channel_format()),
        channels_(info.channel_count()),
        give_up_after_(std::max(silence_limit, static_cast<double>(max_buffered))),
        recovery_(info, recover && !info.source_id().empty()),
        waker_(context_),
        reader_wake_(context_),
        guard_(context_.context(), how),
        fetch_(ask),
        queue_(buffered_samples(max_buffered, info.nominal_srate())),
        followed_uid_(info.uid()),
        turns_(mutex_, cv_, reader_wake_,
               reclaim_after(queue_.capacity(), info.nominal_srate())) {
    thread_ = std::thread([this] { run(); });
  }

  ~inlet_impl() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    waker_.wake();
    thread_.join();
  }

  stream_info info(double timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!full_info_) {
      want_info_ = true;
      waker_.wake();
      await_locked(lock, timeout, [this] { return full_info_.has_value(); },
                   "stream_inlet::info", "no answer");
    }
    return *full_info_;
  }

  void open_stream(double timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    request_open_locked();
    // With history asked, open once it came too (or the outlet could not give it).
    await_locked(lock, timeout, [this] { return synced_ && !queue_.holding(); },
                 "stream_inlet::open_stream", "not connected");
  }

  void close_stream() {
    std::lock_guard<std::mutex> lock(mutex_);
    want_open_ = false;
    synced_ = false;
    queue_.clear();
    waker_.wake();
  }

  time_estimate estimate(double timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!want_time_) {
      want_time_ = true;
      waker_.wake();
    }
    await_locked(lock, timeout, [this] { return correction_.has_value(); },
                 "stream_inlet::time_correction", "no estimate");
    return *correction_;
  }

  double pull(value_kind kind, void* out, std::size_t capacity, double timeout) {
    if (!compatible(kind, format_)) {
      throw std::invalid_argument(std::string("navo: pull_sample: text and numbers do not mix; "
                                              "the stream's format is ") +
                                  format_name(format_));
    }
    if (capacity < static_cast<std::size_t>(channels_)) {
      throw std::invalid_argument("navo: pull_sample: the buffer holds " +
                                  std::to_string(capacity) + " values, the stream has " +
                                  std::to_string(channels_));
    }
    direct_target direct{kind, out};
    std::unique_lock<std::mutex> lock(mutex_);
    request_open_locked();
    if (!await_sample_locked(lock, timeout, direct)) return 0.0;
    if (direct.filled) return direct.timestamp;
    if (queue_.empty()) throw lost_error("navo: pull_sample: " + lost_reason_);
    received_sample sample = queue_.pop();
    lock.unlock();
    convert_sample(sample, format_, channels_, kind, out);
    return sample.timestamp;
  }

  const context_use& context() const noexcept { return context_; }

  // Counts what waits in the data socket too, when it is free: while a caller reads the
  // socket itself, the background thread leaves what arrives there.
  std::size_t samples_available() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (socket_free_locked()) read_as_caller_locked(lock, 0.0, nullptr);
    return queue_.size();
  }
  std::uint64_t lost_samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.lost();
  }
  std::uint64_t missed_before_first() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return missed_before_first_;
  }
  bool ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  std::uint64_t recoveries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recoveries_;
  }
  std::string outlet_uid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return followed_uid_;
  }

 private:
  // The buffer of a caller in pull(). A caller that reads the socket itself while the queue
  // is empty decodes a message of one sample straight into it, without queueing a copy.
  struct direct_target {
    value_kind kind;
    void* out;
    bool filled = false;
    double timestamp = 0.0;
    double read_at = 0.0;  // when the caller last received a message, by local_clock()
  };

  // Waits until a sample is queued or the stream is lost, reading the data socket meanwhile
  // when it is free; returns false when the timeout passed first.
  bool await_sample_locked(std::unique_lock<std::mutex>& lock, double timeout,
                           direct_target& direct) {
    using clock = std::chrono::steady_clock;
    timeout = wait_limit(timeout);
    const bool bounded = timeout < forever;
    const clock::time_point deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(
                           std::chrono::duration<double>(bounded ? timeout : 0.0));
    const data_socket_turns::pulling pulling(turns_);
    for (bool first = true;; first = false) {
      if (direct.filled || !queue_.empty() || lost_) return true;
      double left = forever;
      if (bounded) {
        left = first ? timeout : std::chrono::duration<double>(deadline - clock::now()).count();
        if (left <= 0.0) {
          // A pull that does not wait still takes what the socket holds, when it is free.
          if (!first || !socket_free_locked()) return false;
          read_as_caller_locked(lock, 0.0, &direct);
          return direct.filled || !queue_.empty() || lost_;
        }
      }
      if (socket_free_locked()) {
        read_as_caller_locked(lock, left, &direct);
        continue;
      }
      // The background thread may sit in a long poll of the socket: ask it to let go.
      if (turns_.background_has_it_locked() && synced_) waker_.wake();
      if (bounded) {
        cv_.wait_until(lock, deadline);
      } else {
        cv_.wait(lock);
      }
    }
  }

  // Whether a caller may read the data socket now.
  bool socket_free_locked() const {
    return turns_.free_locked() && synced_ && !queue_.holding() && gone_reason_.empty();
  }

  // Reads the data socket in a caller's thread, which holds `lock` and found the socket
  // free: waits up to `seconds` for one message, or, given no time, takes what is there.
  void read_as_caller_locked(std::unique_lock<std::mutex>& lock, double seconds,
                             direct_target* direct) {
    turns_.caller_takes_locked();
    lock.unlock();
    if (seconds > 0.0) {
      read_as_caller(seconds, *direct);
    } else {
      drain_as_caller(direct);
    }
    lock.lock();
    turns_.caller_returns_locked(direct != nullptr ? direct->read_at : -1e300);
  }

  // Takes what the data socket (owned by this caller) holds without waiting, into the
  // caller's buffer where it can and the queue otherwise, until it is empty, the outlet said
  // goodbye, or as many messages as the queue holds samples were read.
  void drain_as_caller(direct_target* direct) {
    for (std::size_t n = 0; n < queue_.capacity(); ++n) {
      zmq::message_t message;
      if (!sub_->recv(message, zmq::recv_flags::dontwait)) return;
      const bool was_filled = direct != nullptr && direct->filled;
      const bool ends = handle_message(message, false, direct);
      // A sample that filled the buffer ends a waiting read, not this one; a goodbye does.
      if (ends && (direct == nullptr || direct->filled == was_filled)) return;
    }
  }

  // Receives one message from the data socket (owned by this caller), waiting up to
  // `seconds`, and handles it; pull's loop then looks whether a sample came. The wait is
  // ZeroMQ's own blocking receive, so a sample costs what it costs a plain ZeroMQ consumer;
  // the background thread asks for the socket back with an empty message (reader_waker).
  // The time running out, a signal to the caller's thread and that request all end it.
  void read_as_caller(double seconds, direct_target& direct) {
    int ms = -1;
    if (seconds < forever) ms = static_cast<int>(std::ceil(std::max(seconds, 0.0) * 1000));
    if (ms != sub_timeout_ms_) {  // the same timeout pull after pull is set once
      sub_->set(zmq::sockopt::rcvtimeo, ms);
      sub_timeout_ms_ = ms;
    }
    zmq::message_t message;
    if (zmq_msg_recv(message.handle(), sub_->handle(), 0) < 0) return;
    (void)handle_message(message, false, &direct);
  }

  // Waits until ready() holds. Throws timeout_error ("navo: OPERATION: MISSING within the
  // timeout") when the timeout passes first, lost_error when the stream was lost instead.
  template <class Ready>
  void await_locked(std::unique_lock<std::mutex>& lock, double timeout, Ready ready,
                    const char* operation, const char* missing) {
    if (!wait_seconds(cv_, lock, timeout, [&] { return ready() || lost_; })) {
      throw timeout_error(std::string("navo: ") + operation + ": " + missing +
                          " within the timeout");
    }
    if (!ready()) throw lost_error(std::string("navo: ") + operation + ": " + lost_reason_);
  }

  void request_open_locked() {
    if (!want_open_) {
      want_open_ = true;
      waker_.wake();
    }
  }

  // ---- background thread ------------------------------------------------------------

  struct wants {
    bool stop, open, info, time, lost;
  };

  wants snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {stop_, want_open_, want_info_ && !full_info_, want_time_, lost_};
  }

  void run() noexcept {
    while (true) {
      try {
        const wants w = snapshot();
        if (w.stop) break;
        if (w.lost) {
          wait_for_wake(forever);
          continue;
        }
        if (!dealer_ && (w.open || w.info || w.time)) {
          if (!connect()) {
            // Not found (yet): the stream may appear later, or come back after a restart.
            wait_for_wake(search_interval);
            continue;
          }
        }
        if (dealer_) {
          update_subscription(w.open);
          send_due_requests(w);
        }
        poll_once(w);
      } catch (const std::exception& e) {
        report_background_error("inlet", e);
        wait_for_wake(search_interval);
      }
    }
    disconnect();
  }

  // Finds an outlet to talk to when the endpoint is not known, or the successor of one that
  // went away (recovery.hpp says which qualifies), then connects to it.
  bool connect() {
    stream_info_impl& t = detail_access::impl(target_);
    const bool searching = recovery_.searching();
    if (t.data_port == 0 || t.service_port == 0 || t.address.empty() || searching) {
      std::vector<stream_info> found = search(searching ? 0 : 1);
      if (found.empty()) return false;
      if (searching) {
        successor_choice choice = recovery_.choose(found);
        if (choice.verdict == successor_verdict::wait) return false;
        if (choice.verdict == successor_verdict::ambiguous) {
          std::lock_guard<std::mutex> lock(mutex_);
          lost_ = true;
          lost_reason_ = "several outlets could continue the stream (" +
                         describe_candidates(choice.qualified) + "); none was taken";
          cv_.notify_all();
          return false;
        }
        found = std::move(choice.qualified);
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted and named together: a caller that sees the recovery sees whom it took.
        ++recoveries_;
        followed_uid_ = found.front().uid();
        ended_ = false;
        full_info_.reset();
      }
      // The same outlet back after a silence goes on with its sequence numbers, so what it
      // sent meanwhile counts as lost. A new outlet numbers its samples from 0: when the
      // stream was open, every one it sent before this inlet synced counts as lost too.
      if (found.front().uid() != target_.uid()) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          queue_.follow_new_outlet(was_open_);
        }
        probes_.follow_new_outlet();
      }
      target_ = std::move(found.front());
      recovery_.took_successor();
    }
    const stream_info_impl& now = detail_access::impl(target_);
    recovery_.follow(now.uid);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      followed_uid_ = now.uid;
    }
    key_ = stream_key(now.uid);
    if (const std::string why = guard_.prepare(now); !why.empty()) {
      refused(why);
      return false;
    }
    dealer_.emplace(open_socket(context_, zmq::socket_type::dealer));
    dealer_->set(zmq::sockopt::linger, 0);
    dealer_->set(zmq::sockopt::maxmsgsize,
                 static_cast<std::int64_t>(max_message_bytes));
    guard_.secure(*dealer_);
    guard_.watch(*dealer_);
    dealer_->connect(connect_endpoint(now, outlet_socket::service));
    info_sent_ = sync_sent_ = -1e9;
    probes_.drop_burst();
    return true;
  }

  // Returns the outlets with the stream's identity: once `minimum` answered, or all that
  // answered within the search interval (minimum 0).
  std::vector<stream_info> search(std::int32_t minimum) {
    const stream_info_impl& t = detail_access::impl(target_);
    const bool by_source = !t.source_id.empty();
    return find_matching(by_source ? "source_id" : "name", by_source ? t.source_id : t.name,
                         minimum, search_interval, [this](const stream_info& s) {
                           return sibling_watch::same_identity(s, target_);
                         });
  }

  void update_subscription(bool open) {
    if (open && !sub_) {
      turns_.claim();
      const stream_info_impl& t = detail_access::impl(target_);
      sub_.emplace(open_socket(context_, zmq::socket_type::sub));
      sub_->set(zmq::sockopt::linger, 0);
      sub_->set(zmq::sockopt::rcvhwm, static_cast<int>(queue_.capacity()));
      sub_->set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(max_message_bytes));
      sub_->set(zmq::sockopt::subscribe, "");
      liveness_.emplace(context_, *sub_, local_clock());
      guard_.secure(*sub_);
      // A stream the caller closed and opens again starts from now, as the close said.
      const bool asks = !closed_by_caller_ && fetch_.begin(t.version);
      closed_by_caller_ = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (asks) queue_.hold();
        if (!asks) first_history_ = false;
      }
      last_heard_ = local_clock();
      sub_->connect(connect_endpoint(t, outlet_socket::data));
      sub_timeout_ms_ = -1;  // a new socket waits without a limit
      reader_wake_.attach(*sub_);
      token_ = random_u64();
      sync_sent_ = -1e9;
      turns_.release(true);
    } else if (!open && sub_) {
      turns_.claim();
      liveness_.reset();  // it stops watching the socket, so it goes while the socket is ours
      sub_.reset();
      fetch_.reset();
      closed_by_caller_ = true;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.forget_numbering();  // what is pushed while closed is not a loss
      }
      turns_.release(false);
    }
  }

  void send_due_requests(const wants& w) {
    const double now = local_clock();
    if (w.info && now - info_sent_ >= request_retry) {
      send_request(request_info, std::string());
      info_sent_ = now;
    }
    bool synced;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      synced = synced_;
    }
    if (sub_ && !synced && now - sync_sent_ >= request_retry) {
      std::string token;
      put_le(token, token_);
      send_request(request_sync, token);
      sync_sent_ = now;
    }
    if (fetch_.pending()) {
      if (const std::optional<std::string> asked = fetch_.due(now)) {
        send_request(request_history, *asked);
      } else if (fetch_.gave_up(now)) {
        // An outlet that does not answer keeps no history for us: go on as without it.
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.release_held();
        first_history_ = false;
        cv_.notify_all();
      }
    }
    if (w.time && probes_.due(now)) {
      std::string t0;
      put_le(t0, now);
      send_request(request_time, t0);
      probes_.sent(now);
    }
  }

  // Sends a request, its payload led by the stream's key: an outlet that is not the one we
  // look for (its port reused) ignores it.
  void send_request(const char* request, const std::string& payload) {
    std::string keyed;
    put_le(keyed, key_);
    keyed += payload;
    std::array<zmq::const_buffer, 2> frames = {zmq::buffer(std::string_view(request)),
                                               zmq::buffer(keyed)};
    (void)zmq::send_multipart(*dealer_, frames, zmq::send_flags::dontwait);
  }

  void poll_once(const wants& w) {
    const double now = local_clock();
    bool own_sub = false;
    double reclaim_wait = 0.0;  // until it looks again whether callers stopped
    if (sub_) {
      std::lock_guard<std::mutex> lock(mutex_);
      // While the history is awaited the live samples are the thread's to read and hold.
      own_sub = turns_.background_takes_locked(now, synced_ && !queue_.holding(), reclaim_wait);
    }
    std::vector<zmq::pollitem_t>& items = poll_items_;
    items.assign(1, {waker_.receiver().handle(), 0, ZMQ_POLLIN, 0});
    if (dealer_) items.push_back({dealer_->handle(), 0, ZMQ_POLLIN, 0});
    if (sub_) items.push_back({liveness_->events().handle(), 0, ZMQ_POLLIN, 0});
    if (own_sub) items.push_back({sub_->handle(), 0, ZMQ_POLLIN, 0});
    const std::size_t sub_item = items.size() - 1;
    if (void* monitor = guard_.monitor_handle()) items.push_back({monitor, 0, ZMQ_POLLIN, 0});

    // Sleep until something arrives or the next thing falls due; an idle inlet only wakes
    // for the outlet's heartbeat.
    double wait = silence_limit;
    if (w.info || (sub_ && !is_synced())) wait = request_retry;
    if (w.time) wait = std::min(wait, probes_.wait(now));
    if (sub_) wait = std::min(wait, silence_limit - liveness_->silence(now));
    if (silent_) wait = std::min(wait, search_interval);
    if (fetch_.pending() && !fetch_.awaiting_marker()) wait = std::min(wait, fetch_.wait(now));
    if (sub_ && !own_sub) wait = std::min(wait, reclaim_wait);
    wait = std::max(wait, 0.001);
    zmq::poll(items, std::chrono::milliseconds(static_cast<long>(wait * 1000)));
    if (sub_) liveness_->woke(now + wait, local_clock());
    const bool readable = own_sub && (items[sub_item].revents & ZMQ_POLLIN);

    if (items[0].revents & ZMQ_POLLIN) waker_.drain();
    if (dealer_ && (items[1].revents & ZMQ_POLLIN)) read_replies();
    if (sub_) liveness_->read_events();
    if (guard_.monitor_handle() != nullptr && (items.back().revents & ZMQ_POLLIN)) {
      if (const std::string why = guard_.refusal(); !why.empty()) {
        refused(why);
        return;
      }
    }
    // Whatever the socket holds is read before the outlet is judged: a closed connection
    // takes the socket back from a reading caller first.
    if (sub_ && liveness_->disconnected() && !own_sub) {
      turns_.claim();
      own_sub = true;
    }
    if (own_sub && sub_ && (readable || liveness_->disconnected())) read_data();
    if (own_sub) turns_.release(sub_.has_value());
    if (const std::optional<clock_estimate> estimate = probes_.finish(local_clock())) {
      std::lock_guard<std::mutex> lock(mutex_);
      correction_ = time_estimate{estimate->correction, estimate->round_trip,
                                  estimate->uncertainty, local_clock()};
      cv_.notify_all();
    }
    std::string gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gone.swap(gone_reason_);
    }
    if (!gone.empty()) {
      stream_gone(gone);
    } else if (sub_ && liveness_->disconnected()) {
      stream_gone("the outlet closed the connection");
    } else if (sub_ && liveness_->silence(local_clock()) > silence_limit) {
      outlet_silent();
    }
  }

  // The outlet has not been heard from for the silence limit. The inlet says so (ended())
  // but keeps the connection and what it holds: a link cut shorter than the buffer loses
  // nothing. It looks for a restarted producer meanwhile, and gives the stream up only
  // after a silence as long as its buffer.
  void outlet_silent() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ended_) {
        ended_ = true;
        cv_.notify_all();
      }
    }
    silent_ = true;
    if (liveness_->silence(local_clock()) > give_up_after_) {
      stream_gone("the outlet has gone silent");
      return;
    }
    if (!recovery_.look_while_silent(local_clock(), last_heard_, search_interval)) return;
    // A successor by the recovery rule ends the wait; the old outlet back, or nobody, does not.
    const successor_choice choice = recovery_.choose(search(0));
    const bool same = choice.verdict == successor_verdict::take &&
                      choice.qualified.front().uid() == target_.uid();
    if (choice.verdict != successor_verdict::wait && !same) {
      stream_gone("the producer was restarted");
    }
  }

  bool caller_waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return turns_.callers_pull_locked() && synced_ && !queue_.holding();
  }

  bool is_synced() {
    std::lock_guard<std::mutex> lock(mutex_);
    return synced_;
  }

  void read_replies() {
    for (;;) {
      std::vector<zmq::message_t> frames;
      if (!zmq::recv_multipart(*dealer_, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
        return;
      }
      if (frames.size() != 2) continue;
      const std::string request = frames[0].to_string();
      const zmq::message_t& payload = frames[1];
      if (request == request_info) {
        auto impl = std::make_unique<stream_info_impl>();
        if (!parse_info(payload.data<char>(), payload.size(), *impl).ok) continue;
        const stream_info_impl& t = detail_access::impl(target_);
        if (impl->uid != t.uid) continue;  // a stale answer from an earlier outlet
        impl->address = t.address;
        std::lock_guard<std::mutex> lock(mutex_);
        full_info_ = detail_access::make(std::move(impl));
        cv_.notify_all();
      } else if (request == request_history) {
        if (fetch_.take(payload.data(), payload.size(), local_clock())) merge_history();
      } else if (request == request_time && payload.size() == 24) {
        const auto* p = payload.data<unsigned char>();
        probes_.answered(get_le<double>(p), get_le<double>(p + 8), get_le<double>(p + 16),
                         local_clock());
      }
      // sync answers need no handling: the marker on the data socket is what counts.
    }
  }

  // The whole history came: it goes before the live samples held meanwhile. On the first
  // connection the count of samples starts at the first one asked for, so what the outlet
  // no longer kept counts as lost, and as missed before the first sample.
  void merge_history() {
    std::size_t dropped = 0;
    std::vector<received_sample> kept = fetch_.samples(key_, format_, channels_, dropped);
    dropped_messages_ += dropped;
    const history_state state = fetch_.state();
    const history ask = fetch_.ask();
    fetch_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.holding()) return;  // the caller closed the stream meanwhile
    const bool fresh = !queue_.numbered();
    std::optional<std::uint64_t> count_from;
    if (fresh) {
      std::uint64_t from = state.asked_from;
      if (ask.what() == history::mode::since) {
        // The outlet sends whole messages: samples in them stamped before the time asked
        // for are passed over, and not counted as missed either.
        const auto early = [&](const received_sample& s) { return s.timestamp < ask.from(); };
        for (const received_sample& s : kept) {
          if (early(s)) from = std::max(from, s.seq + 1);
        }
        kept.erase(std::remove_if(kept.begin(), kept.end(), early), kept.end());
      }
      count_from = from;
    }
    const std::uint64_t missed = queue_.merge_history(std::move(kept), count_from);
    if (first_history_ && fresh) missed_before_first_ = missed;
    first_history_ = false;
    cv_.notify_all();
  }

  // Reads the waiting data messages into the queue, in the background thread, until the
  // socket is empty, the outlet said goodbye, or a caller waits for the socket.
  void read_data() {
    for (;;) {
      zmq::message_t message;
      if (!sub_) return;
      if (!sub_->recv(message, zmq::recv_flags::dontwait)) return;
      if (handle_message(message, true, nullptr)) return;
      // A caller waits to read: the socket is handed over rather than drained for it. Not
      // once the connection closed: what it holds is read before the outlet is judged gone.
      if (liveness_ && !liveness_->disconnected() && caller_waits()) return;
    }
  }

  // Handles one message of the data socket, read by the background thread or by a caller
  // (`direct`: its buffer, for a lone sample that comes next); returns true when it ends a
  // read: that sample went into the caller's buffer, or the outlet said goodbye. An empty
  // message is a reader_waker's, not the outlet's, and is passed over.
  bool handle_message(zmq::message_t& message, bool background, direct_target* direct) {
    if (message.size() == 0) return false;
    const double heard = local_clock();
    // The outlet's goodbye does not count as hearing it alive for the recovery rule: read
    // late, it would make a successor started meanwhile look like a sibling.
    const bool goodbye = message.data<unsigned char>()[0] ==
                         static_cast<unsigned char>(message_kind::end_of_stream);
    if (!goodbye) last_heard_ = heard;
    liveness_->heard(heard);
    if (direct != nullptr) direct->read_at = heard;
    if (silent_.exchange(false)) {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = false;
    }
    if (direct != nullptr && !direct->filled) {
      if (const std::optional<sample_view> one =
              single_sample(message.data(), message.size(), key_, format_, channels_)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.hand_out_directly(one->seq)) {
          convert_values(one->values, format_, channels_, direct->kind, direct->out);
          direct->filled = true;
          direct->timestamp = one->timestamp;
          return true;
        }
      }
    }
    parsed_message m =
        parse_message(message.data(), message.size(), key_, format_, channels_);
    if (!m.ok) {
      ++dropped_messages_;
      return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (m.kind == message_kind::samples) {
      for (received_sample& s : m.samples) queue_.push(std::move(s));
      cv_.notify_all();
    } else {
      queue_.next_is(m.seq);
      if (background && m.kind == message_kind::sync && m.token == token_ && !synced_) {
        synced_ = true;
        // Every sample from the marker on comes live; the history brings what came before
        // the first live one.
        if (fetch_.awaiting_marker()) {
          fetch_.marker_seen(queue_.resume_seq(), queue_.held_from(m.seq));
        }
        cv_.notify_all();
        lock.unlock();
        // The notice names this inlet's data connection and repeats the marker's proof,
        // which only a subscribed connection can have seen.
        liveness_->read_events();
        std::string notice;
        put_le(notice, token_);
        put_le(notice, m.proof);
        if (const auto inode = liveness_->local_inode()) {
          put_le(notice, *inode);
        } else {
          put_le(notice, liveness_->local_port().value_or(0));
        }
        send_request(request_subscribed, notice);
      } else if (m.kind == message_kind::end_of_stream) {
        if (!background) {
          gone_reason_ = "the outlet ended the stream";
          lock.unlock();
          waker_.wake();
          return true;
        }
        lock.unlock();
        stream_gone("the outlet ended the stream");
        return true;
      }
    }
    return false;
  }

  void stream_gone(const std::string& reason) {
    was_open_ = sub_.has_value();
    silent_ = false;
    recovery_.lost(last_heard_);
    disconnect();
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    synced_ = false;
    if (!recovery_.enabled()) {
      lost_ = true;
      lost_reason_ = reason;
    }
    cv_.notify_all();
  }

  // The outlet will not let this consumer in: retrying cannot help, so the stream is lost
  // with the reason, whether or not the inlet recovers.
  void refused(const std::string& reason) {
    disconnect();
    std::lock_guard<std::mutex> lock(mutex_);
    synced_ = false;
    lost_ = true;
    lost_reason_ = reason;
    cv_.notify_all();
  }

  void disconnect() {
    guard_.unwatch();
    if (fetch_.pending()) {
      // The connection went before its history came: what was held goes on as received.
      fetch_.reset();
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.release_held();
    }
    if (sub_) {
      turns_.claim();
      liveness_.reset();
      sub_.reset();
      turns_.release(false);
    }
    dealer_.reset();
    probes_.drop_burst();
  }

  void wait_for_wake(double seconds) {
    zmq::pollitem_t item{waker_.receiver().handle(), 0, ZMQ_POLLIN, 0};
    zmq::poll(&item, 1, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    if (item.revents & ZMQ_POLLIN) waker_.drain();
  }

  // Fixed at construction.
  stream_info target_;  // background thread only once running
  const channel_format_t format_;
  const std::int32_t channels_;
  const double give_up_after_;  // seconds of silence after which the stream is lost
  successor_search recovery_;  // background thread only once running

  context_use context_;
  waker waker_;
  reader_waker reader_wake_;  // asks a caller reading the data socket to let go
  inlet_guard guard_;  // background thread only once running
  std::thread thread_;

  // Background thread only.
  history_fetch fetch_;  // asking each outlet for the history the caller wants
  std::vector<zmq::pollitem_t> poll_items_;  // poll_once's, kept to keep their storage
  std::optional<zmq::socket_t> dealer_;
  std::optional<zmq::socket_t> sub_;
  int sub_timeout_ms_ = -1;  // sub_'s receive timeout, as last set; used by sub_'s owner
  std::optional<outlet_liveness> liveness_;  // while sub_ exists
  // When the outlet was last heard from, for the recovery rule; also set by a caller reading
  // the data socket.
  std::atomic<double> last_heard_{0.0};
  probe_schedule probes_;
  std::atomic<bool> silent_{false};  // the outlet went silent; its connection is kept
  bool was_open_ = false;  // the stream was open when its outlet went away
  bool closed_by_caller_ = false;  // the caller closed the stream, which may open again
  double info_sent_ = 0.0;
  double sync_sent_ = 0.0;
  std::uint64_t token_ = 0;
  std::uint64_t key_ = 0;  // of the outlet connected to
  std::atomic<std::uint64_t> dropped_messages_{0};

  // Shared, under mutex_.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  sample_queue queue_;
  std::uint64_t missed_before_first_ = 0;
  bool first_history_ = true;  // no sample was delivered yet, so a history may set the above
  std::uint64_t recoveries_ = 0;
  std::string followed_uid_;
  bool stop_ = false;
  bool want_open_ = false;
  bool want_info_ = false;
  bool want_time_ = false;
  bool synced_ = false;
  bool ended_ = false;
  bool lost_ = false;  // ended for good: nothing to recover by
  std::string lost_reason_;
  std::optional<stream_info> full_info_;
  std::optional<time_estimate> correction_;
  std::string gone_reason_;      // a caller saw the end; the background thread acts on it
  data_socket_turns turns_;      // who reads the data socket
};

}  // namespace detail

stream_inlet::stream_inlet(const stream_info& info, std::int32_t max_buffered, bool recover,
                           history ask)
    : stream_inlet(info, security::from_settings(), max_buffered, recover, ask) {}

stream_inlet::stream_inlet(const stream_info& info, const security& how,
                           std::int32_t max_buffered, bool recover, history ask) {
  if (max_buffered < 1) {
    throw std::invalid_argument("navo: stream_inlet: max_buffered must be at least 1, got " +
                                std::to_string(max_buffered));
  }
  channel_count_ = info.channel_count();
  if (ask.what() == history::mode::since && !std::isfinite(ask.from())) {
    throw std::invalid_argument("navo: stream_inlet: the history's start must be finite");
  }
  impl_ = std::make_unique<detail::inlet_impl>(info, how, max_buffered, recover, ask);
}

stream_inlet::stream_inlet(stream_inlet&&) noexcept = default;
stream_inlet& stream_inlet::operator=(stream_inlet&&) noexcept = default;

stream_inlet::~stream_inlet() {
  // In a child forked after the inlet was made, its threads and sockets are the parent's:
  // they are left alone, never joined or closed from here.
  if (impl_ && impl_->context().inherited()) (void)impl_.release();
}

stream_info stream_inlet::info(double timeout) {
  impl_->context().check_not_inherited("this inlet");
  return impl_->info(timeout);
}
void stream_inlet::open_stream(double timeout) {
  impl_->context().check_not_inherited("this inlet");
  impl_->open_stream(timeout);
}
void stream_inlet::close_stream() { impl_->close_stream(); }
double stream_inlet::time_correction(double timeout) {
  return time_correction_estimate(timeout).correction;
}
time_estimate stream_inlet::time_correction_estimate(double timeout) {
  impl_->context().check_not_inherited("this inlet");
  return impl_->estimate(timeout);
}
double stream_inlet::pull(detail::value_kind kind, void* out, std::size_t capacity,
                          double timeout) {
  impl_->context().check_not_inherited("this inlet");
  return impl_->pull(kind, out, capacity, timeout);
}
std::size_t stream_inlet::samples_available() const { return impl_->samples_available(); }
std::uint64_t stream_inlet::lost_samples() const { return impl_->lost_samples(); }
std::uint64_t stream_inlet::missed_before_first() const { return impl_->missed_before_first(); }
bool stream_inlet::ended() const { return impl_->ended(); }
std::uint64_t stream_inlet::recoveries() const { return impl_->recoveries(); }
std::string stream_inlet::outlet_uid() const { return impl_->outlet_uid(); }

}  // namespace navo
