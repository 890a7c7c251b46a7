#include "viewer/page_session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/post.hpp>

#include "format.hpp"
#include "navo/clock.hpp"
#include "navo/common.hpp"
#include "viewer/messages.hpp"
#include "viewer/recording_source.hpp"

namespace navo_cli::viewer {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using json = nlohmann::json;

namespace {

// How long a page may leave a ping unanswered before it is dropped.
constexpr auto websocket_idle = std::chrono::seconds(20);
// The largest message a page sends is a watch or plot with a uid; anything much larger is
// not ours.
constexpr std::size_t max_page_message = 16 * 1024;
// Control messages waiting for the socket. Same-key messages replace each other, so only
// pongs and errors can pile up, and those beyond this are dropped (the page pings again).
constexpr std::size_t max_pending_control = 16 + 4 * 8;
// Puller threads one page may hold for its watch: the watch and one replaced watch still
// winding down. A watch asked for beyond that waits until one has returned; a later watch
// replaces it.
constexpr int max_pullers_per_page = 2;
// Streams one page may plot at once, and plot pullers it may have running (stopped ones
// take a moment to return).
constexpr std::size_t max_plots_per_page = 8;
constexpr int max_plot_pullers_per_page = 16;

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

page_session::page_session(net::ip::tcp::socket&& socket, server_state& server)
    : ws_(std::move(socket)), server_(server) {}

void page_session::start(http_request req) {
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = websocket_idle;
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  ws_.read_message_max(max_page_message);
  ws_.async_accept(req, beast::bind_front_handler(&page_session::on_accept, shared_from_this()));
}

void page_session::send_control(const std::string& key, std::string text, bool coalesce) {
  if (!open_) return;
  if (coalesce) {
    control_.erase(std::remove_if(control_.begin(), control_.end(),
                                  [&key](const auto& m) { return m.first == key; }),
                   control_.end());
  } else if (control_.size() >= max_pending_control) {
    return;
  }
  control_.emplace_back(key, std::move(text));
  pump();
}

void page_session::close() {
  if (!open_) return;
  open_ = false;
  watch_.reset();
  plots_.clear();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

void page_session::on_accept(beast::error_code ec) {
  if (ec) return;
  open_ = true;
  server_.sessions_.push_back(weak_from_this());
  send_control("hello",
               dump({{"kind", "hello"},
                     {"server_clock", navo::local_clock()},
                     {"stream_type", server_.options_.stream_type},
                     {"version", navo::library_version()}}),
               true);
  if (server_.recording_) send_control("recording", server_.recording_->recording_message(), true);
  if (!server_.streams_message_.empty()) send_control("streams", server_.streams_message_, true);
  do_read();
}

void page_session::do_read() {
  ws_.async_read(in_, beast::bind_front_handler(&page_session::on_read, shared_from_this()));
}

void page_session::on_read(beast::error_code ec, std::size_t) {
  if (ec) {
    // The page closed, went away or stopped answering pings: let go of its streams.
    open_ = false;
    watch_.reset();
    plots_.clear();
    plots_ready_.clear();
    control_.clear();
    return;
  }
  const std::string text = beast::buffers_to_string(in_.data());
  in_.consume(in_.size());
  handle(text);
  do_read();
}

void page_session::handle(const std::string& text) {
  const json message = json::parse(text, nullptr, false);
  const std::string op = message.is_object() && message.contains("op") && message["op"].is_string()
                             ? message["op"].get<std::string>()
                             : std::string();
  const bool has_uid = message.is_object() && message.contains("uid") && message["uid"].is_string();
  const auto error = [this](const std::string& what) {
    send_control("error", dump({{"kind", "error"}, {"message", what}}), false);
  };
  if (server_.recording_ && handle_recorded(op, message)) return;
  if (op == "watch" && has_uid) {
    watch(message["uid"].get<std::string>());
  } else if (op == "unwatch") {
    unwatch();
  } else if (op == "ready") {
    page_ready_ = true;
    pump();
  } else if (op == "ping") {
    send_control("pong",
                 dump({{"kind", "pong"},
                       {"id", message.value("id", json())},
                       {"server_clock", navo::local_clock()}}),
                 false);
  } else if (op == "plot" && has_uid && message.contains("bucket") &&
             message["bucket"].is_number()) {
    const auto uid = message["uid"].get<std::string>();
    const double bucket = message["bucket"].get<double>();
    if (!(bucket > 0.0)) {
      error("plot: bucket must be more than 0 seconds");
    } else if (auto it = plots_.find(uid); it != plots_.end()) {
      it->second.watch->set_bucket(bucket);
    } else if (plots_.size() >= max_plots_per_page) {
      error("plot: a page plots at most " + std::to_string(max_plots_per_page) +
            " streams at once");
    } else if (plot_pullers_ >= max_plot_pullers_per_page) {
      error("plot: too many plotted streams are still stopping; try again in a moment");
    } else {
      start_plot(uid, bucket);
    }
  } else if (op == "unplot" && has_uid) {
    stop_plot(message["uid"].get<std::string>());
  } else {
    error("unknown message: " + text.substr(0, 200));
  }
}

bool page_session::handle_recorded(const std::string& op, const json& message) {
  const recording_source& rec = *server_.recording_;
  const bool has_uid = message.contains("uid") && message["uid"].is_string();
  const auto number = [&message](const char* key) {
    return message.contains(key) && message[key].is_number()
               ? message[key].get<double>()
               : std::numeric_limits<double>::quiet_NaN();
  };
  const auto error = [this](const std::string& what) {
    send_control("error", dump({{"kind", "error"}, {"message", what}}), false);
  };
  if ((op == "watch" || op == "plot") && has_uid) {
    const auto uid = message["uid"].get<std::string>();
    const std::string declaration = rec.declaration_message(uid);
    if (declaration.empty()) {
      error(op + ": the recording has no stream with uid " + uid);
      return true;
    }
    const std::string suffix = op == "plot" ? " plot " + uid : "";
    send_control("declaration" + suffix, declaration, true);
    send_control("state" + suffix,
                 dump({{"kind", "state"},
                       {"uid", uid},
                       {"state", "recorded"},
                       {"final", true},
                       {"message", ""}}),
                 true);
    return true;
  }
  if (op == "seek" && has_uid) {
    const double t = number("t");
    std::string text =
        std::isfinite(t) ? rec.sample_message(message["uid"].get<std::string>(), t, ++samples_sent_)
                         : "";
    if (text.empty()) {
      error("seek: needs the uid of a recorded stream of numbers and a time t");
    } else {
      // A page scrubbing fast gets the newest moment it asked for, not every one.
      send_control("seek", std::move(text), true);
    }
    return true;
  }
  if (op == "range" && has_uid) {
    const double from = number("from"), to = number("to"), bucket = number("bucket");
    const auto uid = message["uid"].get<std::string>();
    std::string text = std::isfinite(from) && to >= from && bucket > 0.0
                           ? rec.range_message(uid, from, to, bucket)
                           : "";
    if (text.empty()) {
      error("range: needs the uid of a recorded stream, from <= to and a bucket above 0");
    } else {
      send_control("range " + uid, std::move(text), true);
    }
    return true;
  }
  return op == "ready" || op == "unwatch" || op == "unplot";
}

void page_session::unwatch() {
  watch_.reset();
  pending_watch_.reset();
  ++generation_;
  // Whatever the old stream still had queued no longer applies.
  control_.erase(
      std::remove_if(control_.begin(), control_.end(),
                     [](const auto& m) { return m.first == "declaration" || m.first == "state"; }),
      control_.end());
}

bool page_session::current(bool for_plot, const std::string& uid, std::uint64_t generation) const {
  if (!for_plot) return generation_ == generation;
  const auto it = plots_.find(uid);
  return it != plots_.end() && it->second.generation == generation;
}

watch_callbacks page_session::callbacks_for(const std::string& uid, const std::string& key_suffix,
                                            bool for_plot, std::uint64_t generation) {
  const auto weak = weak_from_this();
  auto executor = server_.io_.get_executor();
  // Each callback runs on the puller's thread and hands its work to the io thread; the
  // generation check drops what a replaced or stopped puller still sends.
  const auto on_io = [weak, generation, executor, for_plot, uid](auto work) {
    net::post(executor, [weak, generation, for_plot, uid, work = std::move(work)]() {
      if (auto self = weak.lock(); self && self->current(for_plot, uid, generation)) work(*self);
    });
  };
  watch_callbacks callbacks;
  callbacks.on_declaration = [on_io, key_suffix](std::string text) {
    on_io([text = std::move(text), key_suffix](page_session& s) {
      s.send_control("declaration" + key_suffix, text, true);
    });
  };
  callbacks.on_state = [on_io, uid, key_suffix, weak, executor](std::string state, bool final,
                                                                std::string message) {
    if (state == "refused") {
      // The console hears of it as well: whoever runs the viewer may hold the allow-list.
      net::post(executor, [weak, message] {
        if (auto self = weak.lock()) self->server_.report(message);
      });
    }
    auto text = dump({{"kind", "state"},
                      {"uid", uid},
                      {"state", state},
                      {"final", final},
                      {"message", message}});
    on_io([text = std::move(text), key_suffix](page_session& s) {
      s.send_control("state" + key_suffix, text, true);
    });
  };
  if (for_plot) {
    callbacks.on_frame = [on_io, uid] {
      on_io([uid](page_session& s) {
        if (std::find(s.plots_ready_.begin(), s.plots_ready_.end(), uid) == s.plots_ready_.end()) {
          s.plots_ready_.push_back(uid);
        }
        s.pump();
      });
    };
  } else {
    callbacks.on_frame = [on_io] { on_io([](page_session& s) { s.pump(); }); };
  }
  // Whatever is current by then, the thread is done (it ends right after this): count it,
  // start what waited.
  callbacks.on_finished = [weak, executor, for_plot] {
    net::post(executor, [weak, for_plot]() {
      auto self = weak.lock();
      if (!self) return;
      if (for_plot) {
        --self->plot_pullers_;
      } else {
        self->on_puller_finished();
      }
    });
  };
  return callbacks;
}

void page_session::watch(const std::string& uid) {
  unwatch();
  page_ready_ = true;
  if (pullers_ >= max_pullers_per_page) {
    // Every watch so far starts a thread that takes a moment to stop; a page that switches
    // faster than they stop waits for one instead of piling them up.
    pending_watch_ = uid;
    return;
  }
  ++pullers_;
  watch_ = std::make_unique<stream_watch>(server_.threads_, uid, server_.known_stream(uid),
                                          callbacks_for(uid, "", false, generation_));
}

void page_session::on_puller_finished() {
  --pullers_;
  if (!pending_watch_ || !open_) return;
  const std::string uid = std::move(*pending_watch_);
  pending_watch_.reset();
  watch(uid);
}

void page_session::start_plot(const std::string& uid, double bucket) {
  plot& p = plots_[uid];
  p.generation = ++plot_generation_;
  ++plot_pullers_;
  p.watch = std::make_unique<series_watch>(server_.threads_, uid, server_.known_stream(uid), bucket,
                                           callbacks_for(uid, " plot " + uid, true, p.generation));
}

void page_session::stop_plot(const std::string& uid) {
  plots_.erase(uid);
  plots_ready_.erase(std::remove(plots_ready_.begin(), plots_ready_.end(), uid),
                     plots_ready_.end());
  const std::string suffix = " plot " + uid;
  control_.erase(std::remove_if(control_.begin(), control_.end(),
                                [&suffix](const auto& m) {
                                  return m.first == "declaration" + suffix ||
                                         m.first == "state" + suffix;
                                }),
                 control_.end());
}

// Starts the next write, if the socket is free and there is something the page may have:
// control messages first, then the newest sample when the page has asked for one, then the
// plotted streams' columns in turn.
void page_session::pump() {
  if (writing_ || !open_) return;
  out_.clear();
  if (!control_.empty()) {
    out_ = std::move(control_.front().second);
    control_.pop_front();
  } else if (page_ready_ && watch_) {
    if (auto frame = watch_->take_frame()) {
      out_ = sample_message(watch_->uid(), ++samples_sent_, *frame);
      page_ready_ = false;
    }
  }
  while (out_.empty() && !plots_ready_.empty()) {
    const std::string uid = std::move(plots_ready_.front());
    plots_ready_.pop_front();
    const auto it = plots_.find(uid);
    if (it == plots_.end()) continue;
    if (auto batch = it->second.watch->take()) out_ = series_message(uid, *batch);
  }
  if (out_.empty()) return;
  writing_ = true;
  ws_.text(true);
  ws_.async_write(net::buffer(out_),
                  beast::bind_front_handler(&page_session::on_write, shared_from_this()));
}

void page_session::on_write(beast::error_code ec, std::size_t) {
  writing_ = false;
  if (ec) {
    close();
    return;
  }
  pump();
}

}  // namespace navo_cli::viewer
