/*
 * Builds the two data messages by appending JSON to one string, without a JSON object in between.
 * Both take sent_at from the local clock while the text is being built, so a message should be
 * made when it is about to be sent. Numbers that are not finite become null in both, which keeps
 * the text valid JSON whatever a stream carries.
 */
#include "viewer/messages.hpp"

#include <cmath>

#include "format.hpp"
#include "navo/clock.hpp"

namespace navo_cli::viewer {

namespace {

// Writes a number for JSON: the shortest text that reads back the same, null for what JSON
// cannot hold.
void append_number(std::string& out, double v) {
  if (std::isfinite(v)) {
    out += format_number(v);
  } else {
    out += "null";
  }
}

}  // namespace

std::string sample_message(const std::string& uid, std::uint64_t seq, const watch_frame& f) {
  std::string out;
  // Only an estimate to spare reallocations: 100 values reserve 1264 bytes, and longer text still
  // fits because the string grows.
  out.reserve(64 + f.values.size() * 12);
  out += "{\"kind\":\"sample\",\"uid\":" + json_string(uid) + ",\"seq\":" + std::to_string(seq);
  out += ",\"timestamp\":";
  append_number(out, f.timestamp);
  out += ",\"local_timestamp\":";
  // An unset optional is written as null, not left out, so the key is present in every sample.
  if (f.local_timestamp) {
    append_number(out, *f.local_timestamp);
  } else {
    out += "null";
  }
  out += ",\"sent_at\":";
  append_number(out, navo::local_clock());
  out += ",\"received\":" + std::to_string(f.received) + ",\"lost\":" + std::to_string(f.lost);
  out += ",\"rate\":";
  if (f.rate) {
    append_number(out, *f.rate);
  } else {
    out += "null";
  }
  out += ",\"values\":[";
  for (std::size_t i = 0; i < f.values.size(); ++i) {
    if (i != 0) out += ',';
    // Floats print as floats: 0.1f reads "0.1", not "0.10000000149011612".
    if (std::isfinite(f.values[i])) {
      out += format_number(f.values[i]);
    } else {
      out += "null";
    }
  }
  out += "]}";
  return out;
}

namespace {

void append_numbers(std::string& out, const std::vector<double>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    append_number(out, values[i]);
  }
  out += ']';
}

}  // namespace

std::string series_message(const std::string& uid, const series_batch& b) {
  std::string out;
  // Sized from the first column: 10 columns of 3 channels reserve 128 + 10 * (16 + 72) = 1008
  // bytes. The inner test keeps columns[0] from being read when there are none.
  out.reserve(128 +
              b.columns.size() * (16 + (b.columns.empty() ? 0 : b.columns[0].min.size() * 24)));
  out += "{\"kind\":\"series\",\"uid\":" + json_string(uid) + ",\"bucket\":";
  append_number(out, b.bucket);
  out += ",\"sent_at\":";
  append_number(out, navo::local_clock());
  out += ",\"received\":" + std::to_string(b.received) + ",\"lost\":" + std::to_string(b.lost) +
         ",\"dropped\":" + std::to_string(b.dropped);
  // Written only as a pair. A recording's range sets both; a batch without them has neither key.
  if (b.from && b.to) {
    out += ",\"from\":";
    append_number(out, *b.from);
    out += ",\"to\":";
    append_number(out, *b.to);
  }
  out += ",\"columns\":[";
  for (std::size_t i = 0; i < b.columns.size(); ++i) {
    const auto& c = b.columns[i];
    if (i != 0) out += ',';
    // A column is an array read by position: start, count, minima, maxima. One channel with 3
    // samples may read [12.5,3,[0.1],[0.4]].
    out += '[';
    append_number(out, c.start);
    out += ',' + std::to_string(c.count) + ',';
    append_numbers(out, c.min);
    out += ',';
    append_numbers(out, c.max);
    out += ']';
  }
  out += "],\"events\":[";
  for (std::size_t i = 0; i < b.events.size(); ++i) {
    if (i != 0) out += ',';
    out += '[';
    append_number(out, b.events[i].at);
    out += ',' + json_string(b.events[i].text) + ']';
  }
  out += "]}";
  return out;
}

}  // namespace navo_cli::viewer
