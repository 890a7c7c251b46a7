#include "inlet/connection.hpp"

#include <algorithm>
#include <exception>

#include "endpoints.hpp"
#include "find_streams_impl.hpp"
#include "inlet/service_requests.hpp"
#include "navo/clock.hpp"
#include "stream_info_impl.hpp"
#include "stream_property.hpp"

namespace navo::detail {

namespace {

constexpr steady_clock::duration silence_after = steady_duration(silence_limit);

}  // namespace

inlet_connection::inlet_connection(const stream_info& target, const security& how, history ask,
                                   bool recover, steady_clock::duration give_up_after,
                                   context_use& context, waker& wake, reader_waker& reader_wake,
                                   stream_state& state, data_link& link)
    : target_(target),
      give_up_after_(give_up_after),
      recovery_(target, recover && !target.source_id().empty()),
      context_(context),
      waker_(wake),
      reader_wake_(reader_wake),
      state_(state),
      link_(link),
      guard_(context.context(), how),
      fetch_(ask) {
  thread_ = std::thread([this] { run(); });
}

inlet_connection::~inlet_connection() {
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.asks.stop = true;
  }
  waker_.wake();
  thread_.join();
}

inlet_asks inlet_connection::snapshot() {
  std::lock_guard<std::mutex> lock(state_.mutex);
  // Closed and opened again before this thread dropped the subscription: it is kept, and
  // synced again.
  if (state_.asks.open && link_.sub && state_.phase == stream_phase::closed) {
    state_.phase = stream_phase::syncing;
  }
  inlet_asks asks = state_.asks;
  asks.info = asks.info && !state_.full_info;
  return asks;
}

void inlet_connection::run() noexcept {
  while (true) {
    try {
      const inlet_asks asks = snapshot();
      if (asks.stop) break;
      bool lost;
      {
        std::lock_guard<std::mutex> lock(state_.mutex);
        lost = state_.lost_locked();
      }
      if (lost) {
        wait_for_wake(std::nullopt);
        continue;
      }
      if (!dealer_ && (asks.open || asks.info || asks.time)) {
        if (!connect()) {
          // Not found (yet): the stream may appear later, or come back after a restart.
          wait_for_wake(search_interval);
          continue;
        }
      }
      if (dealer_) {
        update_subscription(asks.open);
        send_due_requests(asks);
      }
      poll_once(asks);
    } catch (const std::exception& e) {
      report_background_error("inlet", e);
      wait_for_wake(search_interval);
    }
  }
  disconnect();
}

// Finds an outlet to talk to when the endpoint is not known, or the successor of one that
// went away (recovery.hpp says which qualifies), then connects to it.
bool inlet_connection::connect() {
  stream_info_impl& t = detail_access::impl(target_);
  const bool searching = recovery_.searching();
  if (t.data_port == 0 || t.service_port == 0 || t.address.empty() || searching) {
    std::vector<stream_info> found = search(searching ? 0 : 1);
    if (found.empty()) return false;
    if (searching) {
      successor_choice choice = recovery_.choose(found);
      if (choice.verdict == successor_verdict::wait) return false;
      if (choice.verdict == successor_verdict::ambiguous) {
        std::lock_guard<std::mutex> lock(state_.mutex);
        state_.lose_locked(stream_phase::lost, "several outlets could continue the stream (" +
                                                   describe_candidates(choice.qualified) +
                                                   "); none was taken");
        return false;
      }
      found = std::move(choice.qualified);
      std::lock_guard<std::mutex> lock(state_.mutex);
      // Counted and named together: a caller that sees the recovery sees whom it took.
      ++state_.recoveries;
      state_.followed_uid = found.front().uid();
      state_.phase = stream_phase::closed;  // ended() no more; subscribed again when asked
      state_.full_info.reset();
    }
    // The same outlet back after a silence goes on with its sequence numbers, so what it
    // sent meanwhile counts as lost. A new outlet numbers its samples from 0: when the
    // stream was open, every one it sent before this inlet synced counts as lost too.
    if (found.front().uid() != target_.uid()) {
      {
        std::lock_guard<std::mutex> lock(state_.mutex);
        state_.queue.follow_new_outlet(was_open_);
      }
      probes_.follow_new_outlet();
    }
    target_ = std::move(found.front());
    recovery_.took_successor();
  }
  const stream_info_impl& now = detail_access::impl(target_);
  recovery_.follow(now.uid);
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.followed_uid = now.uid;
  }
  link_.key = stream_key(now.uid);
  if (const std::string why = guard_.prepare(now); !why.empty()) {
    refused(why);
    return false;
  }
  dealer_.emplace(open_socket(context_, zmq::socket_type::dealer));
  dealer_->set(zmq::sockopt::linger, 0);
  dealer_->set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(max_message_bytes));
  guard_.secure(*dealer_);
  guard_.watch(*dealer_);
  dealer_->connect(connect_endpoint(now, outlet_socket::service));
  info_sent_.reset();
  sync_sent_.reset();
  probes_.drop_burst();
  return true;
}

// Returns the outlets with the stream's identity: once `minimum` answered, or all that
// answered within the search interval (minimum 0).
std::vector<stream_info> inlet_connection::search(std::int32_t minimum) {
  const stream_info_impl& t = detail_access::impl(target_);
  const bool by_source = !t.source_id.empty();
  return find_matching(
      by_source ? stream_property::source_id : stream_property::name,
      by_source ? t.source_id : t.name, minimum, search_interval,
      [this](const stream_info& s) { return sibling_watch::same_identity(s, target_); });
}

void inlet_connection::update_subscription(bool open) {
  if (open && !link_.sub) {
    state_.turns.claim();
    const stream_info_impl& t = detail_access::impl(target_);
    link_.sub.emplace(open_socket(context_, zmq::socket_type::sub));
    zmq::socket_t& sub = *link_.sub;
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::rcvhwm, static_cast<int>(state_.queue.capacity()));
    sub.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(max_message_bytes));
    sub.set(zmq::sockopt::subscribe, "");
    link_.liveness.emplace(context_, sub, steady_clock::now());
    guard_.secure(sub);
    // A stream the caller closed and opens again starts from now, as the close said.
    const bool asks = !closed_by_caller_ && fetch_.begin(t.version);
    closed_by_caller_ = false;
    {
      std::lock_guard<std::mutex> lock(state_.mutex);
      if (asks) state_.queue.hold();
      if (!asks) state_.first_history = false;
      if (state_.phase == stream_phase::closed) state_.phase = stream_phase::syncing;
    }
    link_.last_heard = steady_clock::now();
    sub.connect(connect_endpoint(t, outlet_socket::data));
    link_.forget_receive_limit();
    reader_wake_.attach(sub);
    link_.token = random_u64();
    sync_sent_.reset();
    state_.turns.release(true);
  } else if (!open && link_.sub) {
    state_.turns.claim();
    link_.liveness.reset();  // it stops watching the socket, so it goes while the socket is ours
    link_.sub.reset();
    fetch_.reset();
    closed_by_caller_ = true;
    {
      std::lock_guard<std::mutex> lock(state_.mutex);
      state_.queue.forget_numbering();  // what is pushed while closed is not a loss
    }
    state_.turns.release(false);
  }
}

void inlet_connection::send_due_requests(const inlet_asks& asks) {
  const steady_time now = steady_clock::now();
  const auto due = [&](const std::optional<steady_time>& sent) {
    return !sent || now - *sent >= request_retry;
  };
  if (asks.info && due(info_sent_)) {
    request(info_request{});
    info_sent_ = now;
  }
  bool synced;
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    synced = state_.synced_locked();
  }
  if (link_.sub && !synced && due(sync_sent_)) {
    request(sync_request{link_.token});
    sync_sent_ = now;
  }
  if (fetch_.pending()) {
    if (const std::optional<history_request> asked = fetch_.due(now)) {
      request(*asked);
    } else if (fetch_.gave_up(now)) {
      // An outlet that does not answer keeps no history for us: go on as without it.
      std::lock_guard<std::mutex> lock(state_.mutex);
      state_.queue.release_held();
      state_.first_history = false;
      state_.changed.notify_all();
    }
  }
  if (asks.time && probes_.due(now)) {
    request(time_request{local_seconds(now)});
    probes_.sent(now);
  }
}

void inlet_connection::request(const service_request_body& what) {
  send_request(*dealer_, link_.key, what);
}

void inlet_connection::poll_once(const inlet_asks& asks) {
  const steady_time now = steady_clock::now();
  bool own_sub = false;
  bool synced = false;
  steady_clock::duration reclaim_wait{};  // until it looks again whether callers stopped
  if (link_.sub) {
    std::lock_guard<std::mutex> lock(state_.mutex);
    synced = state_.synced_locked();
    // While the history is awaited the live samples are the thread's to read and hold.
    own_sub =
        state_.turns.background_takes_locked(now, synced && !state_.queue.holding(), reclaim_wait);
  }
  std::vector<zmq::pollitem_t>& items = poll_items_;
  items.assign(1, {waker_.receiver().handle(), 0, ZMQ_POLLIN, 0});
  if (dealer_) items.push_back({dealer_->handle(), 0, ZMQ_POLLIN, 0});
  if (link_.sub) items.push_back({link_.liveness->events().handle(), 0, ZMQ_POLLIN, 0});
  if (own_sub) items.push_back({link_.sub->handle(), 0, ZMQ_POLLIN, 0});
  const std::size_t sub_item = items.size() - 1;
  if (void* monitor = guard_.monitor_handle()) items.push_back({monitor, 0, ZMQ_POLLIN, 0});

  // Sleep until something arrives or the next thing falls due; an idle inlet only wakes
  // for the outlet's heartbeat.
  steady_clock::duration wait = silence_after;
  const auto at_most = [&](steady_clock::duration d) { wait = std::min(wait, d); };
  if (asks.info || (link_.sub && !synced)) at_most(request_retry);
  if (asks.time) at_most(probes_.wait(now));
  if (link_.sub) at_most(silence_after - link_.liveness->silence(now));
  if (link_.silent) at_most(search_interval);
  if (fetch_.pending() && !fetch_.awaiting_marker()) at_most(fetch_.wait(now));
  if (link_.sub && !own_sub) at_most(reclaim_wait);
  const auto wait_ms =
      std::max(std::chrono::ceil<std::chrono::milliseconds>(wait), std::chrono::milliseconds(1));
  zmq::poll(items, wait_ms);
  if (link_.sub) link_.liveness->woke(now + wait_ms, steady_clock::now());
  const bool readable = own_sub && (items[sub_item].revents & ZMQ_POLLIN);

  if (items[0].revents & ZMQ_POLLIN) waker_.drain();
  if (dealer_ && (items[1].revents & ZMQ_POLLIN)) read_replies();
  if (link_.sub) link_.liveness->read_events();
  if (guard_.monitor_handle() != nullptr && (items.back().revents & ZMQ_POLLIN)) {
    if (const std::string why = guard_.refusal(); !why.empty()) {
      if (own_sub) state_.turns.release(true);
      refused(why);
      return;
    }
  }
  // Whatever the socket holds is read before the outlet is judged: a closed connection, or
  // a silence that no reader has broken, takes the socket back from a caller first.
  if (link_.sub && !own_sub &&
      (link_.liveness->disconnected() ||
       link_.liveness->silence(steady_clock::now()) > silence_after)) {
    state_.turns.claim();
    own_sub = true;
  }
  const bool silent_now = link_.sub && link_.liveness->silence(steady_clock::now()) > silence_after;
  if (own_sub && link_.sub && (readable || link_.liveness->disconnected() || silent_now)) {
    read_data();
  }
  if (own_sub) state_.turns.release(link_.sub.has_value());
  if (const std::optional<clock_estimate> estimate = probes_.finish(steady_clock::now())) {
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.correction = time_estimate{estimate->correction, estimate->round_trip,
                                      estimate->uncertainty, local_clock()};
    state_.changed.notify_all();
  }
  judge_outlet();
}

// Acts on what tells that the outlet went: a goodbye a caller read, the connection closed,
// or a silence beyond the limit.
void inlet_connection::judge_outlet() {
  std::string gone;
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    gone.swap(state_.gone_reason);
  }
  if (!gone.empty()) {
    stream_gone(gone);
  } else if (link_.sub && link_.liveness->disconnected()) {
    stream_gone("the outlet closed the connection");
  } else if (link_.sub && link_.liveness->silence(steady_clock::now()) > silence_after) {
    outlet_silent();
  }
}

// The outlet has not been heard from for the silence limit. The inlet says so (ended())
// but keeps the connection and what it holds: a link cut shorter than the buffer loses
// nothing. It looks for a restarted producer meanwhile, and gives the stream up only
// after a silence as long as its buffer.
void inlet_connection::outlet_silent() {
  link_.silent = true;
  const steady_time now = steady_clock::now();
  if (link_.liveness->silence(now) > give_up_after_) {
    stream_gone("the outlet has gone silent");
    return;
  }
  if (!recovery_.look_while_silent(now, link_.last_heard, search_interval)) {
    return;
  }
  // A successor by the recovery rule ends the wait; the old outlet back, or nobody, does not.
  const successor_choice choice = recovery_.choose(search(0));
  const bool same =
      choice.verdict == successor_verdict::take && choice.qualified.front().uid() == target_.uid();
  if (choice.verdict != successor_verdict::wait && !same) {
    stream_gone("the producer was restarted");
  }
}

void inlet_connection::read_replies() {
  std::vector<zmq::message_t> frames;
  while (const std::optional<service_answer> answer = receive_answer(*dealer_, frames)) {
    if (const auto* info = std::get_if<info_answer>(&*answer)) {
      auto impl = std::make_unique<stream_info_impl>();
      if (!parse_info(info->xml.data(), info->xml.size(), *impl)) continue;
      const stream_info_impl& t = detail_access::impl(target_);
      if (impl->uid != t.uid) continue;  // a stale answer from an earlier outlet
      impl->address = t.address;
      std::lock_guard<std::mutex> lock(state_.mutex);
      state_.full_info = detail_access::make(std::move(impl));
      state_.changed.notify_all();
    } else if (const auto* part = std::get_if<history_answer>(&*answer)) {
      if (fetch_.take(part->data, part->size, steady_clock::now())) merge_history();
    } else if (const auto* probe = std::get_if<time_answer>(&*answer)) {
      probes_.answered(probe->sent, probe->received, probe->answered, local_clock());
    }
    // sync answers need no handling: the marker on the data socket is what counts.
  }
}

// The whole history came: it goes before the live samples held meanwhile. On the first
// connection the count of samples starts at the first one asked for, so what the outlet
// no longer kept counts as lost, and as missed before the first sample.
void inlet_connection::merge_history() {
  std::size_t dropped = 0;
  std::vector<received_sample> kept =
      fetch_.samples(link_.key, link_.format(), link_.channels(), dropped);
  link_.dropped_messages += dropped;
  const history_state asked = fetch_.state();
  const history ask = fetch_.ask();
  fetch_.reset();
  std::lock_guard<std::mutex> lock(state_.mutex);
  if (!state_.queue.holding()) return;  // the caller closed the stream meanwhile
  const bool fresh = !state_.queue.numbered();
  std::optional<std::uint64_t> count_from;
  if (fresh) {
    std::uint64_t from = asked.asked_from;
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
  const std::uint64_t missed = state_.queue.merge_history(std::move(kept), count_from);
  if (state_.first_history && fresh) state_.missed_before_first = missed;
  state_.first_history = false;
  state_.changed.notify_all();
}

// Reads the waiting data messages into the queue, in the background thread, until the
// socket is empty, the outlet said goodbye, or a caller waits for the socket.
void inlet_connection::read_data() {
  taken_message m;
  for (;;) {
    if (!link_.sub) return;
    if (!link_.sub->recv(m.raw, zmq::recv_flags::dontwait)) return;
    link_.take(m, false);
    std::unique_lock<std::mutex> lock(state_.mutex);
    const message_effect effect = link_.apply_locked(state_, m, nullptr);
    if (effect == message_effect::marker && m.parsed.token == link_.token &&
        state_.phase == stream_phase::syncing) {
      state_.phase = stream_phase::open;
      // Every sample from the marker on comes live; the history brings what came before
      // the first live one.
      if (fetch_.awaiting_marker()) {
        fetch_.marker_seen(state_.queue.resume_seq(), state_.queue.held_from(m.parsed.seq));
      }
      state_.changed.notify_all();
      lock.unlock();
      synced(m.parsed.proof);
      lock.lock();
    } else if (effect == message_effect::goodbye) {
      lock.unlock();
      stream_gone("the outlet ended the stream");
      return;
    }
    // A caller waits to read: the socket is handed over rather than drained for it. Not
    // once the connection closed: what it holds is read before the outlet is judged gone.
    if (!link_.liveness->disconnected() && state_.turns.callers_pull_locked() &&
        state_.synced_locked() && !state_.queue.holding()) {
      return;
    }
  }
}

// The sync marker came: the notice names this inlet's data connection and repeats the
// marker's proof, which only a subscribed connection can have seen.
void inlet_connection::synced(std::uint64_t proof) {
  link_.liveness->read_events();
  subscribed_notice notice{link_.token, proof};
  if (const auto inode = link_.liveness->local_inode()) {
    notice.local = true;
    notice.inode = *inode;
  } else {
    notice.port = link_.liveness->local_port().value_or(0);
  }
  request(notice);
}

void inlet_connection::stream_gone(const std::string& reason) {
  was_open_ = link_.sub.has_value();
  link_.silent = false;
  recovery_.lost(link_.last_heard);
  disconnect();
  std::lock_guard<std::mutex> lock(state_.mutex);
  if (state_.lost_locked()) return;
  if (recovery_.enabled()) {
    state_.phase = stream_phase::gone;
    state_.changed.notify_all();
  } else {
    state_.lose_locked(stream_phase::lost, reason);
  }
}

// The outlet will not let this consumer in: retrying cannot help, so the stream is lost
// with the reason, whether or not the inlet recovers.
void inlet_connection::refused(const std::string& reason) {
  disconnect();
  std::lock_guard<std::mutex> lock(state_.mutex);
  state_.lose_locked(stream_phase::refused, reason);
}

void inlet_connection::disconnect() {
  guard_.unwatch();
  if (fetch_.pending()) {
    // The connection went before its history came: what was held goes on as received.
    fetch_.reset();
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.queue.release_held();
  }
  if (link_.sub) {
    state_.turns.claim();
    link_.liveness.reset();
    link_.sub.reset();
    state_.turns.release(false);
  }
  dealer_.reset();
  probes_.drop_burst();
}

void inlet_connection::wait_for_wake(std::optional<steady_clock::duration> wait) {
  zmq::pollitem_t item{waker_.receiver().handle(), 0, ZMQ_POLLIN, 0};
  // Without a limit: -1, ZeroMQ's wait without end.
  const auto ms = wait ? std::chrono::duration_cast<std::chrono::milliseconds>(*wait)
                       : std::chrono::milliseconds(-1);
  zmq::poll(&item, 1, ms);
  if (item.revents & ZMQ_POLLIN) waker_.drain();
}

}  // namespace navo::detail
