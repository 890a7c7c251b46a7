/*
 * Answers a page's requests from a recorded file. The constructor reads the streams, clock offsets
 * and events once and prepares the two messages that do not change; samples are read from the file
 * on each request. A sample's stamp is on its stream's own clock, while the page speaks in
 * recorder time: time_of maps the first to the second and stamp_at estimates the way back. Sample
 * reads therefore start a little early by the estimate and then filter each row by its mapped
 * time. Requests that cannot be answered return an empty string, which the session reports as an
 * error.
 */
#include "viewer/recording_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "format.hpp"
#include "navo/stream_info.hpp"
#include "recording/values.hpp"
#include "viewer/messages.hpp"
#include "viewer/series_watch.hpp"
#include "viewer/stream_watch.hpp"

namespace navo_cli::viewer {

using json = nlohmann::json;

namespace {

// A look at time t starts this much earlier than the clock's inverse says, so an offset that
// moved between two estimates cannot make it miss the sample.
constexpr double seek_margin_seconds = 0.5;
// The longest stretch one range request reads, and the most rows, so a page cannot make the
// server read a whole day of a fast stream at once.
constexpr double max_range_seconds = 600.0;
// Rows are counted from where the scan starts, so those skipped before the asked range use up the
// limit too.
constexpr std::int64_t max_range_rows = 4'000'000;
constexpr std::size_t max_event_text = 256;

// The replace handler substitutes bytes that are not valid UTF-8; the default one would throw on a
// stream name or detail holding them.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Returns the sample's numbers as doubles, or false when the blob does not fit the stream.
bool numbers_of(const recording::stream_record& s, std::string_view blob,
                std::vector<double>& out) {
  const auto n = static_cast<std::size_t>(s.channel_count);
  const int width = recording::value_width(s.channel_format);
  // The size must match exactly: 3 channels of float32 need 12 bytes, no more and no fewer. A
  // format without a positive width is refused as well, and out is then left as it was.
  if (width <= 0 || blob.size() != n * static_cast<std::size_t>(width)) return false;
  out.resize(n);
  const char* p = blob.data();
  // A format with a width but not named below is read as int64, so any new format needs its own
  // branch. Integers beyond 2^53 are rounded by the conversion to double.
  for (std::size_t i = 0; i < n; ++i, p += width) {
    const std::string& f = s.channel_format;
    if (f == "float32")
      out[i] = static_cast<double>(recording::load_le<float>(p));
    else if (f == "double64")
      out[i] = recording::load_le<double>(p);
    else if (f == "int8")
      out[i] = recording::load_le<std::int8_t>(p);
    else if (f == "int16")
      out[i] = recording::load_le<std::int16_t>(p);
    else if (f == "int32")
      out[i] = recording::load_le<std::int32_t>(p);
    else
      out[i] = static_cast<double>(recording::load_le<std::int64_t>(p));
  }
  return true;
}

}  // namespace

double recording_source::stream::time_of(double stamp) const {
  const double t = clock.to_recorder(stamp);
  // When the clock map gives NaN, the stamp itself serves as recorder time.
  return std::isnan(t) ? stamp : t;
}

double recording_source::stream::stamp_at(double t) const {
  // The correction changes slowly: two rounds put the stamp within its change over it.
  double stamp = t;
  // Each round subtracts the correction found at the last guess. With a constant correction of 5
  // and t = 105, the first round gives 105 - (110 - 105) = 100 and the second stays at 100.
  for (int i = 0; i < 2; ++i) stamp = t - (time_of(stamp) - stamp);
  return stamp;
}

recording_source::recording_source(const std::string& path) : path_(path), reader_(path) {
  // Starting from opposite infinities lets the first stream with samples set both ends.
  double start = std::numeric_limits<double>::infinity();
  double end = -std::numeric_limits<double>::infinity();
  auto listed = json::array();
  auto events = json::array();
  for (const auto& r : reader_.streams()) {
    // The entry points at the reader's own record, so reader_ and its list of streams must stay in
    // place while streams_ is in use.
    auto [it, fresh] =
        streams_.emplace(r.uid, stream{&r, recording::clock_map(reader_.clock_offsets(r.id))});
    if (!fresh) continue;  // two streams under one uid: the first is shown
    const stream& s = it->second;
    // A stream without samples has no stamps to map; it is still listed but does not move the
    // span.
    if (r.sample_count > 0) {
      start = std::min(start, s.time_of(r.first_stamp));
      end = std::max(end, s.time_of(r.last_stamp));
    }
    const navo::stream_info info = navo::stream_info::from_xml(r.declaration_xml);
    json entry = declaration_fields(info);
    // Set after the declared fields, so the uid under which the file lists the stream wins.
    entry["uid"] = r.uid;
    entry["samples"] = r.sample_count;
    listed.push_back(entry);
    for (const auto& e : reader_.events(r.id)) {
      // An event's time goes out as stored, without passing through time_of.
      events.push_back({{"at", e.at},
                        {"uid", r.uid},
                        {"stream", r.name},
                        {"kind", e.kind},
                        {"position", e.position},
                        {"count", e.count},
                        {"detail", e.detail}});
    }
  }
  // If no stream has samples, start is still above end. The span then shrinks to the moment the
  // recorder's clock started, as JSON cannot hold infinities.
  if (!(start <= end)) start = end = reader_.session().recorder_clock_start;
  const auto& session = reader_.session();
  recording_message_ = dump({{"kind", "recording"},
                             {"file", path},
                             {"started_utc", session.started_utc},
                             {"ended_utc", session.ended_utc},
                             {"host", session.host},
                             {"recorder_clock_start", session.recorder_clock_start},
                             {"start", start},
                             {"end", end},
                             {"events", std::move(events)}});
  streams_message_ = dump({{"kind", "streams"}, {"streams", std::move(listed)}});
}

const recording_source::stream* recording_source::find(const std::string& uid) const {
  const auto it = streams_.find(uid);
  return it == streams_.end() ? nullptr : &it->second;
}

std::string recording_source::declaration_message(const std::string& uid) const {
  const stream* s = find(uid);
  if (!s) return "";
  std::string text = declaration_json(navo::stream_info::from_xml(s->record->declaration_xml));
  // The page knows the stream by the uid the file lists it under.
  json fields = json::parse(text);
  fields["uid"] = uid;
  return dump(fields);
}

std::string recording_source::sample_message(const std::string& uid, double t,
                                             std::uint64_t seq) const {
  const stream* s = find(uid);
  // Text streams have no numbers to show at a moment, so they get the same empty answer as an
  // unknown uid.
  if (!s || s->record->channel_format == "string") return "";
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<watch_frame> at;
  std::vector<double> values;
  // Each usable row up to t replaces the one before, so the last one stays. With t = 10 and rows
  // at 9.8, 9.9 and 10.1, the row at 9.9 is kept and the one at 10.1 ends the scan.
  reader_.for_each_sample_from(s->record->id, s->stamp_at(t) - seek_margin_seconds,
                               [&](const recording::sample_row& row) {
                                 const double time = s->time_of(row.stamp);
                                 if (time > t) return false;
                                 // A row that does not fit the stream is skipped, leaving the
                                 // previous good one in place.
                                 if (!numbers_of(*s->record, row.values, values)) return true;
                                 watch_frame f;
                                 f.values.assign(values.begin(), values.end());
                                 f.timestamp = row.stamp;
                                 f.local_timestamp = time;
                                 // Positions count from 0, so the row at position 0 is the first
                                 // received.
                                 f.received = static_cast<std::uint64_t>(row.position + 1);
                                 at = std::move(f);
                                 return true;
                               });
  // Before the stream's first sample nobody is there: an empty sample says so.
  if (!at) {
    at.emplace();
    at->timestamp = 0.0;
  }
  return viewer::sample_message(uid, seq, *at);
}

std::string recording_source::range_message(const std::string& uid, double from, double to,
                                            double bucket) const {
  const stream* s = find(uid);
  if (!s) return "";
  // A longer request is shortened, not refused: from 100 to 1000 becomes 100 to 700. The shortened
  // end is what the message reports, so the page can tell how far the answer reaches.
  to = std::min(to, from + max_range_seconds);
  const bool text = s->record->channel_format == "string";
  column_decimator columns(static_cast<std::size_t>(s->record->channel_count), bucket);
  series_batch batch;
  // Taken back from the decimator so that the message states the width the columns were really
  // built with.
  batch.bucket = columns.bucket();
  batch.from = from;
  batch.to = to;
  std::vector<double> values;
  std::vector<std::string> texts;
  std::int64_t rows = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  reader_.for_each_sample_from(
      s->record->id, s->stamp_at(from) - seek_margin_seconds,
      [&](const recording::sample_row& row) {
        const double time = s->time_of(row.stamp);
        // Returning false ends the scan, and what was gathered so far is still sent.
        if (time > to || ++rows > max_range_rows) return false;
        // These rows come from the early start and lie before the asked range.
        if (time < from) return true;
        // Counts each row in the range, including one whose values then fail to unpack.
        ++batch.received;
        if (text) {
          if (!recording::unpack_text(row.values, s->record->channel_count, texts)) return true;
          series_event e{time, {}};
          // The channels of one text sample become a single event, so "a" and "b" read "a | b".
          for (std::size_t i = 0; i < texts.size(); ++i) e.text += (i ? " | " : "") + texts[i];
          if (e.text.size() > max_event_text) e.text.resize(max_event_text);
          batch.events.push_back(std::move(e));
        } else if (numbers_of(*s->record, row.values, values)) {
          columns.add(time, values.data());
        }
        return true;
      });
  batch.columns = columns.take();
  // take() does not include the column still being filled. It goes last to keep the columns in
  // time order; without it the end of the range would be missing from the plot.
  if (const series_column* open = columns.open()) batch.columns.push_back(*open);
  return series_message(uid, batch);
}

}  // namespace navo_cli::viewer
