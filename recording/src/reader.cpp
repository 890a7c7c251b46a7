#include "recording/reader.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "sqlite.hpp"

namespace recording {

namespace {

// Turns the first failure in reading the file into a message about the file.
std::string describe_failure(const std::string& path, const error& e) {
  std::string what = e.what();
  if (what.find("file is not a database") != std::string::npos) {
    return path + ": not a recording (not an SQLite database)";
  }
  if (what.find("no such table") != std::string::npos) {
    return path + ": not a recording (an SQLite database without a recording_format table)";
  }
  if (what.find("malformed") != std::string::npos || what.find("corrupt") != std::string::npos) {
    return path + ": damaged recording (the database is malformed; truncated?)";
  }
  return what;
}

// Returns true when the file's header says its journal is a write-ahead log.
bool in_wal_mode(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  unsigned char header[20] = {};
  const bool whole = std::fread(header, 1, sizeof header, f) == sizeof header;
  std::fclose(f);
  return whole && header[18] == 2 && header[19] == 2;
}

bool has_table(detail::database& db, const char* table) {
  detail::statement s(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  s.bind(1, std::string_view(table));
  return s.step();
}

bool has_column(detail::database& db, const char* table_info_sql, const std::string& column) {
  detail::statement s(db, table_info_sql);
  while (s.step()) {
    if (s.text(1) == column) return true;
  }
  return false;
}

}  // namespace

reader::reader(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw error(path + ": no such file");
  if (std::filesystem::is_directory(path, ec)) throw error(path + ": is a folder, not a recording");
  // Looked at before SQLite opens the file, which may create an empty log beside it.
  std::error_code wal_ec;
  const auto wal_bytes = std::filesystem::file_size(path + "-wal", wal_ec);
  const bool no_journal = in_wal_mode(path) && (wal_ec || wal_bytes == 0);
  try {
    db_ = std::make_unique<detail::database>(path, true);
    {
      detail::statement format(*db_, "SELECT name, version FROM recording_format");
      if (!format.step() || format.text(0) != format_name) {
        throw error(path + ": not a recording (its recording_format names another format)");
      }
      const std::int64_t version = format.integer(1);
      if (version > schema_version || version < 1) {
        throw error(path + ": recording format version " + std::to_string(version) +
                    " is newer than this program reads (" + std::to_string(schema_version) + ")");
      }
    }
    {
      // Cheap next to reading the samples, and it finds a truncated file before a reader
      // trips over it half way.
      detail::statement check(*db_, "PRAGMA quick_check");
      if (!check.step() || check.text(0) != "ok") {
        throw error(path + ": damaged recording (" + check.text(0) + ")");
      }
    }
    detail::statement s(*db_,
                        "SELECT started_utc, ended_utc, recorder_clock_start, host, "
                        "library_version, command_line FROM session");
    if (!s.step()) throw error(path + ": damaged recording (no session row)");
    session_ = {s.text(0), s.text(1), s.real(2), s.text(3), s.text(4), s.text(5), {}, false};
    session_.journal_missing = no_journal && session_.ended_utc.empty();
    if (has_table(*db_, "session_notes")) {
      detail::statement n(*db_, "SELECT key, value FROM session_notes ORDER BY rowid");
      while (n.step()) session_.notes.emplace_back(n.text(0), n.text(1));
    }
    // Files of the first release of this version have no private column.
    const bool private_column = has_column(*db_, "PRAGMA table_info(streams)", "private");

    const std::string streams_sql =
                         "SELECT stream_id, name, type, channel_count, nominal_srate, "
                         "channel_format, source_id, uid, hostname, declaration, "
                         "(SELECT count(*) FROM samples p WHERE p.stream_id = t.stream_id), "
                         "(SELECT min(stamp) FROM samples p WHERE p.stream_id = t.stream_id), "
                         "(SELECT max(stamp) FROM samples p WHERE p.stream_id = t.stream_id), "
                         "(SELECT coalesce(sum(count), 0) FROM events e "
                         "  WHERE e.stream_id = t.stream_id AND e.kind = 'samples_lost'), "
                         "(SELECT count(*) FROM events e WHERE e.stream_id = t.stream_id "
                         "  AND e.kind IN ('samples_lost', 'lost')), "
                         "(SELECT count(*) FROM events e WHERE e.stream_id = t.stream_id "
                         "  AND e.kind = 'recovered'), "
                         "(SELECT coalesce(sum(count), 0) FROM events e "
                         "  WHERE e.stream_id = t.stream_id AND e.kind = 'samples_lost' "
                         "  AND e.detail LIKE 'not written:%'), " +
                         std::string(private_column ? "private" : "0") +
                         " FROM streams t ORDER BY stream_id";
    detail::statement st(*db_, streams_sql.c_str());
    while (st.step()) {
      stream_record r;
      r.id = st.integer(0);
      r.name = st.text(1);
      r.type = st.text(2);
      r.channel_count = static_cast<std::int32_t>(st.integer(3));
      r.nominal_srate = st.real(4);
      r.channel_format = st.text(5);
      r.source_id = st.text(6);
      r.uid = st.text(7);
      r.hostname = st.text(8);
      r.declaration_xml = st.text(9);
      r.sample_count = st.integer(10);
      r.first_stamp = st.real(11);
      r.last_stamp = st.real(12);
      r.lost = st.integer(13);
      r.gaps = st.integer(14);
      r.recoveries = st.integer(15);
      r.unwritten = st.integer(16);
      r.is_private = st.integer(17) != 0;
      if (r.channel_count < 1 || value_width(r.channel_format) < 0) {
        throw error(path + ": damaged recording (stream " + std::to_string(r.id) +
                    " declares " + std::to_string(r.channel_count) + " channels of format '" +
                    r.channel_format + "')");
      }
      streams_.push_back(std::move(r));
    }
  } catch (const error& e) {
    throw error(describe_failure(path, e));
  }
}

reader::~reader() = default;

std::vector<clock_offset> reader::clock_offsets(std::int64_t stream_id) const {
  detail::statement s(*db_,
                      "SELECT measured_at, correction, round_trip FROM clock_offsets "
                      "WHERE stream_id = ?1 ORDER BY measured_at");
  s.bind(1, stream_id);
  std::vector<clock_offset> out;
  while (s.step()) out.push_back({s.real(0), s.real(1), s.real(2)});
  return out;
}

std::vector<event_record> reader::events(std::int64_t stream_id) const {
  detail::statement s(*db_,
                      "SELECT at, kind, position, count, detail FROM events "
                      "WHERE stream_id = ?1 ORDER BY at, rowid");
  s.bind(1, stream_id);
  std::vector<event_record> out;
  while (s.step()) out.push_back({s.real(0), s.text(1), s.integer(2), s.integer(3), s.text(4)});
  return out;
}

void reader::for_each_sample(std::int64_t stream_id,
                             const std::function<void(const sample_row&)>& fn) const {
  detail::statement s(*db_,
                      "SELECT position, stamp, value_data FROM samples WHERE stream_id = ?1 "
                      "ORDER BY position");
  s.bind(1, stream_id);
  while (s.step()) fn({s.integer(0), s.real(1), s.blob(2)});
}

clock_map::clock_map(const std::vector<clock_offset>& offsets) {
  for (const auto& o : offsets) points_.emplace_back(o.measured_at - o.correction, o.correction);
  std::sort(points_.begin(), points_.end());
}

double clock_map::to_recorder(double stamp) const {
  if (points_.empty()) return std::numeric_limits<double>::quiet_NaN();
  if (stamp <= points_.front().first) return stamp + points_.front().second;
  if (stamp >= points_.back().first) return stamp + points_.back().second;
  const auto hi = std::upper_bound(points_.begin(), points_.end(), std::make_pair(stamp, -std::numeric_limits<double>::infinity()));
  const auto lo = hi - 1;
  const double span = hi->first - lo->first;
  const double f = span > 0 ? (stamp - lo->first) / span : 0.0;
  return stamp + lo->second + f * (hi->second - lo->second);
}

}  // namespace recording
