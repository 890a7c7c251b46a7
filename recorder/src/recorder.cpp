#include "recorder/recorder.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "navo/clock.hpp"
#include "navo/common.hpp"
#include "navo/discovery.hpp"
#include "navo/error.hpp"
#include "navo/inlet.hpp"
#include "recorded_stream.hpp"
#include "recording/writer.hpp"

namespace recorder {

namespace {

using detail::make_stream;
using detail::message_fn;
using detail::recorded_stream;

// How long one discovery round asks, and how long the search rests between rounds.
constexpr double search_wait_seconds = 0.5;
constexpr double search_rest_seconds = 1.0;
// How long a stream has to answer with its declaration before the try counts as failed;
// asked in short steps so that stop() never waits for it.
constexpr double connect_seconds = 5.0;
constexpr double connect_step_seconds = 0.25;
// The receiving thread takes what every inlet holds, then rests this long: waking once per
// batch rather than once per sample is most of what keeps many 1 kHz streams cheap to
// record. Each inlet buffers far more than this meanwhile.
constexpr auto pull_rest = std::chrono::milliseconds(20);
// At most this many samples of one stream in a row, so that a fast stream cannot starve the
// others within a round.
constexpr std::size_t pull_batch = 2048;
// Batches are committed this often: a killed recorder loses at most this much with the
// journal beside the file, and each commit copies the journal into the file, so that the
// file alone lacks about as much more.
constexpr double commit_seconds = 0.25;
// A requested name still unmatched is reported after this long, then this often.
constexpr double first_looking_seconds = 3.0;
constexpr double looking_every_seconds = 30.0;

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The identity by which a restarted producer is recognised, as the inlet recovers it.
std::string identity(const navo::stream_info& s) {
  return s.source_id() + '\x1f' + s.name() + '\x1f' + s.type();
}

std::string describe(const navo::stream_info& s) {
  return "'" + s.name() + "' (" + s.hostname() + ", " + s.uid() + ")";
}

recording::stream_fields fields_of(const navo::stream_info& info) {
  recording::stream_fields f;
  f.name = info.name();
  f.type = info.type();
  f.channel_count = info.channel_count();
  f.nominal_srate = info.nominal_srate();
  f.channel_format = navo::format_name(info.channel_format());
  f.source_id = info.source_id();
  f.uid = info.uid();
  f.hostname = info.hostname();
  f.declaration_xml = info.as_xml();
  f.is_private = info.is_private();
  return f;
}

std::string rate_text(double nominal_srate) {
  if (nominal_srate <= 0) return "an irregular rate";
  char text[48];
  std::snprintf(text, sizeof text, "%g Hz", nominal_srate);
  return text;
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

// Names the calling thread, as `top -H` and /proc show it (at most 15 characters).
void name_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
}

// Sleeps up to seconds, or less once stop is set.
void rest(const std::atomic<bool>& stop, double seconds) {
  const double until = navo::local_clock() + seconds;
  while (!stop.load() && navo::local_clock() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool stream_filter::matches(const navo::stream_info& info) const {
  return all || contains(names, info.name()) || contains(types, info.type()) ||
         contains(source_ids, info.source_id());
}

std::string refusal_text(const std::string& who, const navo::stream_info& found,
                         const std::exception& lost) {
  if (found.is_private()) {
    // The library's own prefix is left out: the message is part of one of ours.
    std::string why = lost.what();
    if (why.rfind("navo: ", 0) == 0) why.erase(0, 6);
    return "stream " + who + " is private and did not let this consumer in (" + why + ")";
  }
  return "stream " + who + " ended before it answered";
}

struct session::impl {
  explicit impl(options how)
      : opts(std::move(how)),
        started(navo::local_clock()),
        writer(opts.path, opts.overwrite,
               recording::session_fields{host_name(), navo::library_version(), opts.command_line,
                                         started, opts.notes}) {}

  options opts;
  double started;
  recording::writer writer;

  mutable std::mutex mutex;  // guards everything below but the threads' flags
  std::vector<std::shared_ptr<recorded_stream>> streams;
  std::set<std::string> busy_uids;                    // being connected to, or recorded
  std::map<std::string, std::string> last_failure;    // by uid: the reason last said
  std::map<std::string, std::string> reason_by_name;  // the latest reason a name was not recorded
  std::vector<std::string> problems;
  std::string write_failure;  // the reason writing fails now, "" while it works

  std::mutex say_mutex;
  std::atomic<bool> started_flag{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> stop_search{false};
  std::atomic<bool> drain{false};
  std::atomic<bool> stop_commits{false};
  std::thread search_thread;
  std::thread receive_thread;
  std::thread commit_thread;
  struct connector {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<connector> connectors;  // search thread only, until stop() joins them

  void say(const std::string& line) {
    if (!opts.on_message) return;
    std::lock_guard<std::mutex> lock(say_mutex);
    try {
      opts.on_message(line);
    } catch (...) {
      // A handler that fails loses its line, not the recording.
    }
  }

  bool recorded_name(const std::string& name) const {
    for (const auto& s : streams) {
      if (s->name == name) return true;
    }
    return false;
  }

  void search() {
    double next_looking = started + first_looking_seconds;
    while (!stop_search.load()) {
      std::vector<navo::stream_info> found;
      try {
        found = navo::find_streams(search_wait_seconds);
      } catch (const std::exception& e) {
        say(std::string("cannot look for streams: ") + e.what());
      }
      for (const auto& f : found) {
        if (stop_search.load()) break;
        if (!opts.filter.matches(f)) continue;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (busy_uids.count(f.uid()) != 0) continue;
          bool recovered_by_inlet = false;
          for (const auto& s : streams) {
            if (s->recovers && !s->finished.load() && s->identity == identity(f))
              recovered_by_inlet = true;
          }
          if (recovered_by_inlet) continue;
          busy_uids.insert(f.uid());
        }
        // Each stream is connected to on a thread of its own, so that one that does not
        // answer never holds up the others.
        auto done = std::make_shared<std::atomic<bool>>(false);
        connectors.push_back({std::thread([this, f, done] {
                                name_thread("rec connect");
                                connect(f);
                                done->store(true);
                              }),
                              done});
      }
      reap_connectors(false);
      if (const double now = navo::local_clock(); now >= next_looking) {
        next_looking = now + looking_every_seconds;
        std::vector<std::string> lines;
        {
          std::lock_guard<std::mutex> lock(mutex);
          for (const auto& name : opts.filter.names) {
            if (recorded_name(name)) continue;
            std::string line = "still looking for '" + name + "'";
            if (const auto r = reason_by_name.find(name); r != reason_by_name.end()) {
              line += " (last try: " + r->second + ")";
            }
            lines.push_back(line);
          }
        }
        for (const auto& l : lines) say(l);
      }
      rest(stop_search, search_rest_seconds);
    }
    reap_connectors(true);
  }

  void reap_connectors(bool all) {
    for (auto it = connectors.begin(); it != connectors.end();) {
      if (all || it->done->load()) {
        it->thread.join();
        it = connectors.erase(it);
      } else {
        ++it;
      }
    }
  }

  void connect_failed(const navo::stream_info& found, const std::string& why) {
    bool tell = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      busy_uids.erase(found.uid());  // the next search tries again
      reason_by_name[found.name()] = why;
      auto& last = last_failure[found.uid()];
      tell = last != why;
      last = why;
    }
    // Said once per stream and reason, tried again quietly at every search.
    if (tell) say(why + "; trying again");
  }

  void connect(const navo::stream_info& found) {
    std::unique_ptr<navo::stream_inlet> inlet;
    std::optional<navo::stream_info> answered_info;
    try {
      // Everything the outlet still keeps: a stream found late, or started after the
      // recorder, is recorded from its first sample (within the outlet's history bound).
      inlet = std::make_unique<navo::stream_inlet>(found, 360, true, navo::history::all());
      const double until = navo::local_clock() + connect_seconds;
      while (!answered_info) {
        if (stop_search.load()) {
          std::lock_guard<std::mutex> lock(mutex);
          busy_uids.erase(found.uid());
          return;
        }
        try {
          answered_info = inlet->info(connect_step_seconds);
        } catch (const navo::timeout_error&) {
          if (navo::local_clock() >= until) {
            connect_failed(found,
                           "cannot record " + describe(found) + ": it did not answer within 5 s");
            return;
          }
        }
      }
    } catch (const navo::lost_error& e) {
      connect_failed(found, "cannot record: " + refusal_text(describe(found), found, e));
      return;
    } catch (const std::exception& e) {
      connect_failed(found, "cannot record " + describe(found) + ": " + e.what());
      return;
    }
    const navo::stream_info& full = *answered_info;
    // The clock offsets start being measured now, not at the first poll.
    try {
      (void)inlet->time_correction_estimate(0.0);
    } catch (const navo::error&) {
    }
    auto s = make_stream(full.channel_format());
    s->name = full.name();
    s->host = full.hostname();
    s->uid = full.uid();
    s->type = full.type();
    s->source_id = full.source_id();
    s->identity = identity(full);
    s->recovers = !full.source_id().empty();
    s->is_private = full.is_private() || found.is_private();
    s->inlet = std::move(inlet);
    try {
      auto fields = fields_of(full);
      fields.is_private = s->is_private;
      s->id = writer.add_stream(fields);
      writer.add_event(s->id, navo::local_clock(), recording::event_kind::found, 0, 0, full.uid());
    } catch (const std::exception& e) {
      note_write_failure(e.what());
      connect_failed(found, "cannot record " + describe(found) + ": " + e.what());
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      streams.push_back(s);
      reason_by_name.erase(full.name());
    }
    say("found " + describe(full) + ", " + (s->is_private ? "private" : "open") + ", " +
        std::to_string(full.channel_count()) + " channels at " + rate_text(full.nominal_srate()));
  }

  std::vector<std::shared_ptr<recorded_stream>> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return streams;
  }

  void receive() {
    const message_fn tell = [this](const std::string& l) { say(l); };
    while (!drain.load()) {
      std::size_t got = 0;
      const double now = navo::local_clock();
      for (const auto& s : snapshot()) {
        if (s->finished.load()) continue;
        got += s->pull_some(writer, pull_batch, tell);
        s->check_state(writer, now, tell);
      }
      if (got == 0) std::this_thread::sleep_for(pull_rest);
    }
    // What each inlet holds at the stop is the recording's end; what arrives while it is
    // written is not waited for.
    for (const auto& s : snapshot()) {
      if (s->finished.load()) continue;
      std::size_t left = s->inlet->samples_available();
      while (left > 0) {
        const std::size_t got = s->pull_some(writer, std::min(left, pull_batch), tell);
        if (got == 0) break;
        left -= got;
      }
      s->check_state(writer, navo::local_clock(), tell, true);
    }
  }

  void note_write_failure(const std::string& why) {
    bool tell = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      tell = write_failure.empty();
      write_failure = why;
    }
    if (tell) {
      say("cannot write the recording: " + why +
          "; samples received meanwhile are counted, and recorded as lost once writing works "
          "again");
    }
  }

  void commit_once() {
    try {
      writer.commit(navo::local_clock());
    } catch (const std::exception& e) {
      note_write_failure(e.what());
      return;
    }
    bool recovered = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      recovered = !write_failure.empty();
      write_failure.clear();
    }
    if (recovered) {
      say("writing again; " + std::to_string(writer.unwritten_samples()) +
          " samples could not be written so far, each recorded as lost");
    }
  }

  void commits() {
    while (!stop_commits.load()) {
      rest(stop_commits, commit_seconds);
      if (stop_commits.load()) break;
      commit_once();
    }
  }

  void start() {
    if (started_flag.exchange(true)) return;
    commit_thread = std::thread([this] {
      name_thread("rec commit");
      commits();
    });
    receive_thread = std::thread([this] {
      name_thread("rec receive");
      receive();
    });
    search_thread = std::thread([this] {
      name_thread("rec search");
      search();
    });
  }

  bool stop() {
    if (stopped.exchange(true)) return problems.empty();
    stop_search.store(true);
    if (search_thread.joinable()) search_thread.join();
    drain.store(true);
    if (receive_thread.joinable()) receive_thread.join();
    stop_commits.store(true);
    if (commit_thread.joinable()) commit_thread.join();
    std::vector<std::string> found;
    try {
      writer.close(navo::local_clock());
    } catch (const std::exception& e) {
      found.push_back(e.what());
    }
    // The inlets go before the file's account is drawn up; nothing records after this.
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& s : streams) s->inlet.reset();
    if (const auto n = writer.unwritten_samples(); n > 0) {
      const auto unrecorded = writer.unrecorded_losses();
      found.push_back(std::to_string(n) + " samples received could not be written" +
                      (unrecorded > 0 ? " (" + std::to_string(unrecorded) +
                                            " of them without an account in the file: it is left "
                                            "not cleanly ended)"
                                      : "; the file records them as lost"));
    }
    const auto why = [&](const std::string& name) {
      const auto r = reason_by_name.find(name);
      return r == reason_by_name.end() ? std::string() : ": " + r->second;
    };
    for (const auto& name : opts.filter.names) {
      if (!recorded_name(name)) {
        std::string line = "no stream named '" + name + "' was recorded";
        found.push_back(line + (why(name).empty() ? " (none was found)" : why(name)));
      }
    }
    const auto none_with = [&](const char* what, const std::vector<std::string>& values,
                               auto field) {
      for (const auto& v : values) {
        const bool any = std::any_of(streams.begin(), streams.end(),
                                     [&](const auto& s) { return field(*s) == v; });
        if (!any)
          found.push_back(std::string("no stream of ") + what + " '" + v + "' was recorded");
      }
    };
    none_with("type", opts.filter.types, [](const recorded_stream& s) { return s.type; });
    none_with("source id", opts.filter.source_ids,
              [](const recorded_stream& s) { return s.source_id; });
    if (opts.filter.all && streams.empty()) found.push_back("no stream was found to record");
    problems = std::move(found);
    return problems.empty();
  }
};

session::session(options how) {
  if (how.filter.empty())
    throw std::invalid_argument("say what to record: names, types, source ids or all");
  impl_ = std::make_unique<impl>(std::move(how));
}

session::~session() {
  try {
    stop();
  } catch (...) {
    // The file holds what was committed; a caller that cares calls stop() itself.
  }
}

void session::start() {
  impl_->start();
}
bool session::stop() {
  return impl_->stop();
}

std::vector<stream_progress> session::progress() const {
  std::vector<stream_progress> out;
  for (const auto& s : impl_->snapshot()) {
    stream_progress p;
    p.name = s->name;
    p.host = s->host;
    p.uid = s->current_uid();
    p.is_private = s->is_private;
    p.samples = s->samples.load();
    p.lost = s->lost.load();
    p.recoveries = s->recoveries.load();
    p.first_stamp = s->first_stamp.load();
    p.last_stamp = s->last_stamp.load();
    p.connected = s->connected.load();
    out.push_back(std::move(p));
  }
  return out;
}

std::uintmax_t session::recording_bytes() const {
  return impl_->writer.recording_bytes();
}

double session::elapsed() const {
  return impl_->started_flag.load() ? navo::local_clock() - impl_->started : 0.0;
}

std::vector<std::string> session::problems() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<std::string> out = impl_->problems;
  if (!impl_->stopped.load() && !impl_->write_failure.empty()) {
    out.push_back("cannot write the recording: " + impl_->write_failure);
  }
  return out;
}

const std::string& session::path() const {
  return impl_->opts.path;
}

}  // namespace recorder
