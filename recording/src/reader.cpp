#include "recording/reader.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "sqlite.hpp"

namespace recording {

namespace {

namespace fs = std::filesystem;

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
  // A message that matches no phrase passes through unchanged, so the constructor's own errors,
  // which already name the path, keep their wording.
  return what;
}

// Says what a path that is no regular file is ("" for a regular file or a missing one).
std::string kind_of(const fs::file_status& st) {
  switch (st.type()) {
    case fs::file_type::regular:
      return "";
    case fs::file_type::not_found:
      return "";
    case fs::file_type::directory:
      return "a folder";
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::character:
      return "a character device";
    case fs::file_type::block:
      return "a block device";
    case fs::file_type::socket:
      return "a socket";
    default:
      return "a special file";
  }
}

// Returns the path as an SQLite URI of a file opened read-only, immutable when nothing but
// the file itself is to be read.
std::string uri_of(const std::string& path, bool immutable) {
  // The path made absolute, every byte outside the plain ones as %HH; an empty authority
  // ("file://") keeps a path that starts with "//" from reading as a host.
  const std::string absolute = fs::absolute(path).string();
  std::string uri = "file://";
  static const char hex[] = "0123456789ABCDEF";
  for (const char c : absolute) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
      uri += c;
    } else {
      uri += '%';
      uri += hex[u >> 4];
      uri += hex[u & 15];
    }
  }
  return uri + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
}

// How the file is opened so that reading it creates nothing beside it. A file in write-ahead
// log mode (a recorder stopped hard, or still recording) is read with its log (PATH-wal) and
// the log's index (PATH-shm) where both are there; where no log holds anything, it is read
// as the file alone, since SQLite would otherwise make an empty log and index; a log
// without its index cannot be read without SQLite making one, and is refused.
std::string open_uri(const std::string& path) {
  char header[20] = {};
  {
    // Without blocking: a FIFO put in the file's place meanwhile is no file to wait on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw error(path + ": cannot open: " + std::strerror(errno));
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const ssize_t got = regular ? ::pread(fd, header, sizeof header, 0) : -1;
    ::close(fd);
    if (!regular) throw error(path + ": is no longer a regular file, not a recording");
    if (got < static_cast<ssize_t>(sizeof header)) return uri_of(path, true);
  }
  // Bytes 18 and 19 of the header are 2 in write-ahead log mode.
  const bool wal_mode = header[18] == 2 && header[19] == 2;
  if (!wal_mode) return uri_of(path, false);
  std::error_code ec;
  const std::string log = path + "-wal", index = path + "-shm";
  const auto log_size = fs::file_size(log, ec);
  if (ec || log_size == 0) return uri_of(path, true);
  if (!fs::exists(index, ec)) {
    throw error(path + ": its journal " + log + " lies beside it without " + index +
                ", which reading it would make; copy the recording's three files together, or fold "
                "the journal in with: sqlite3 '" +
                path + "' 'PRAGMA wal_checkpoint'");
  }
  return uri_of(path, false);
}

// Reads the columns of one row, each checked against the type the format gives it.
class row_reader {
 public:
  row_reader(const detail::statement& s, const std::string& path, std::string table)
      : s_(s), path_(path), table_(std::move(table)) {}

  std::int64_t integer(int c, const char* column) const {
    if (s_.type(c) != SQLITE_INTEGER) fail(column, "is not a whole number");
    return s_.integer(c);
  }
  double number(int c, const char* column) const {
    const int t = s_.type(c);
    if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) fail(column, "is not a number");
    return s_.real(c);
  }
  std::string text(int c, const char* column) const {
    if (s_.type(c) != SQLITE_TEXT) fail(column, "is not text");
    return s_.text(c);
  }
  std::string text_or_null(int c, const char* column) const {
    return s_.type(c) == SQLITE_NULL ? std::string() : text(c, column);
  }

 private:
  [[noreturn]] void fail(const char* column, const char* what) const {
    throw error(path_ + ": damaged recording (" + table_ + "." + column + " " + what + ")");
  }

  const detail::statement& s_;
  const std::string& path_;
  std::string table_;
};

// At most this many samples, and about this many bytes of them, are read at once.
constexpr std::int64_t batch_rows = 64;
constexpr std::size_t batch_bytes = 256 * 1024;

// Returns true when the file's header says its journal is a write-ahead log; read without
// blocking, as open_uri() reads it.
bool in_wal_mode(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  unsigned char header[20] = {};
  const bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                     ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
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

reader::reader(const std::string& path) : path_(path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) throw error(path + ": no such file");
  if (const auto kind = kind_of(status); !kind.empty())
    throw error(path + ": is " + kind + ", not a recording");
  // Looked at before SQLite opens the file, which may create an empty log beside it.
  std::error_code wal_ec;
  const auto wal_bytes = fs::file_size(path + "-wal", wal_ec);
  const bool no_journal = in_wal_mode(path) && (wal_ec || wal_bytes == 0);
  try {
    db_ = std::make_unique<detail::database>(path, open_uri(path));
    {
      detail::statement format(*db_, "SELECT name, version FROM recording_format");
      std::int64_t rows = 0;
      std::string name;
      std::int64_t version = 0;
      while (format.step()) {
        if (++rows > 1) continue;
        const row_reader row(format, path, "recording_format");
        name = row.text_or_null(0, "name");
        if (name != format_name) {
          throw error(path + ": not a recording (its recording_format names another format)");
        }
        version = row.integer(1, "version");
      }
      if (rows != 1) {
        throw error(path + ": damaged recording (recording_format holds " + std::to_string(rows) +
                    " rows, not one)");
      }
      if (version > schema_version) {
        throw error(path + ": recording format version " + std::to_string(version) +
                    " is newer than this program reads (" + std::to_string(schema_version) + ")");
      }
      if (version < 1) {
        throw error(path + ": damaged recording (recording format version " +
                    std::to_string(version) + " does not exist)");
      }
    }
    {
      // Cheap next to reading the samples, and it finds a truncated file before a reader
      // trips over it half way. A file alone that its recorder left in write-ahead log mode
      // may have been copied while the log was being copied into it: the full check also
      // finds rows out of their order, which is how such a torn file reads.
      detail::statement check(*db_,
                              no_journal ? "PRAGMA integrity_check(1)" : "PRAGMA quick_check");
      if (!check.step() || check.text(0) != "ok") {
        throw error(path + ": damaged recording (" + check.text(0) + ")");
      }
    }
    detail::statement s(*db_,
                        "SELECT started_utc, ended_utc, recorder_clock_start, host, "
                        "library_version, command_line FROM session");
    std::int64_t sessions = 0;
    while (s.step()) {
      if (++sessions > 1) continue;
      const row_reader row(s, path, "session");
      session_ = {row.text(0, "started_utc"),
                  row.text_or_null(1, "ended_utc"),
                  row.number(2, "recorder_clock_start"),
                  row.text(3, "host"),
                  row.text(4, "library_version"),
                  row.text(5, "command_line"),
                  {},
                  false};
    }
    if (sessions != 1) {
      throw error(path + ": damaged recording (session holds " + std::to_string(sessions) +
                  " rows, not one)");
    }
    session_.journal_missing = no_journal && session_.ended_utc.empty();
    if (has_table(*db_, "session_notes")) {
      detail::statement n(*db_, "SELECT key, value FROM session_notes ORDER BY rowid");
      const row_reader row(n, path, "session_notes");
      while (n.step()) session_.notes.emplace_back(row.text(0, "key"), row.text(1, "value"));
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
        std::string(private_column ? "private" : "0") + " FROM streams t ORDER BY stream_id";
    detail::statement st(*db_, streams_sql.c_str());
    while (st.step()) {
      const row_reader row(st, path, "streams");
      stream_record r;
      r.id = row.integer(0, "stream_id");
      const row_reader of(st, path, "streams (stream " + std::to_string(r.id) + ")");
      r.name = of.text(1, "name");
      r.type = of.text(2, "type");
      const std::int64_t channels = of.integer(3, "channel_count");
      r.nominal_srate = of.number(4, "nominal_srate");
      r.channel_format = of.text(5, "channel_format");
      r.source_id = of.text(6, "source_id");
      r.uid = of.text(7, "uid");
      r.hostname = of.text(8, "hostname");
      r.declaration_xml = of.text(9, "declaration");
      r.sample_count = st.integer(10);
      r.first_stamp = st.real(11);
      r.last_stamp = st.real(12);
      r.lost = st.integer(13);
      r.gaps = st.integer(14);
      r.recoveries = st.integer(15);
      r.unwritten = st.integer(16);
      r.is_private = st.integer(17) != 0;
      if (channels < 1 || channels > max_channel_count || value_width(r.channel_format) < 0) {
        throw error(path + ": damaged recording (stream " + std::to_string(r.id) + " declares " +
                    std::to_string(channels) + " channels of format '" + r.channel_format + "')");
      }
      r.channel_count = static_cast<std::int32_t>(channels);
      if (!std::isfinite(r.nominal_srate) || r.nominal_srate < 0) {
        throw error(path + ": damaged recording (stream " + std::to_string(r.id) +
                    " declares a rate that is not a finite number of 0 or more)");
      }
      streams_.push_back(std::move(r));
    }
  } catch (const error& e) {
    throw error(describe_failure(path, e));
  }
}

// Defined here because destroying the owned detail::database needs its complete type, which
// sqlite.hpp supplies.
reader::~reader() = default;

std::vector<clock_offset> reader::clock_offsets(std::int64_t stream_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    detail::statement s(*db_,
                        "SELECT measured_at, correction, round_trip FROM clock_offsets "
                        "WHERE stream_id = ?1 ORDER BY measured_at");
    s.bind(1, stream_id);
    std::vector<clock_offset> out;
    const row_reader row(s, path_, "clock_offsets");
    while (s.step()) {
      out.push_back(
          {row.number(0, "measured_at"), row.number(1, "correction"), row.number(2, "round_trip")});
    }
    return out;
  } catch (const error& e) {
    throw error(describe_failure(path_, e));
  }
}

std::vector<event_record> reader::events(std::int64_t stream_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    detail::statement s(*db_,
                        "SELECT at, kind, position, count, detail FROM events "
                        "WHERE stream_id = ?1 ORDER BY at, rowid");
    s.bind(1, stream_id);
    std::vector<event_record> out;
    const row_reader row(s, path_, "events");
    while (s.step()) {
      out.push_back({row.number(0, "at"), row.text(1, "kind"), row.integer(2, "position"),
                     row.integer(3, "count"), row.text(4, "detail")});
    }
    return out;
  } catch (const error& e) {
    throw error(describe_failure(path_, e));
  }
}

void reader::for_each_sample(std::int64_t stream_id,
                             const std::function<void(const sample_row&)>& fn) const {
  struct held {
    std::int64_t position;
    double stamp;
    std::size_t at, size;  // of its values in bytes
  };
  std::vector<held> batch;
  std::string bytes;
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (bool more = true; more;) {
    batch.clear();
    bytes.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      try {
        detail::statement s(*db_,
                            "SELECT position, stamp, value_data FROM samples "
                            "WHERE stream_id = ?1 AND position > ?2 ORDER BY position LIMIT ?3");
        s.bind(1, stream_id).bind(2, after).bind(3, batch_rows);
        const row_reader row(s, path_, "samples (stream " + std::to_string(stream_id) + ")");
        while (bytes.size() < batch_bytes && s.step()) {
          const std::int64_t position = row.integer(0, "position");
          const double stamp = row.number(1, "stamp");
          if (s.type(2) != SQLITE_BLOB) {
            throw error(path_ + ": damaged recording (the sample at position " +
                        std::to_string(position) + " of stream " + std::to_string(stream_id) +
                        " holds no blob of values)");
          }
          const auto values = s.blob(2);
          batch.push_back({position, stamp, bytes.size(), values.size()});
          bytes.append(values.data(), values.size());
        }
      } catch (const error& e) {
        throw error(describe_failure(path_, e));
      }
    }
    more = !batch.empty();
    for (const auto& h : batch)
      fn({h.position, h.stamp, std::string_view(bytes).substr(h.at, h.size)});
    if (more) after = batch.back().position;
  }
}

void reader::for_each_sample_from(std::int64_t stream_id, double stamp,
                                  const std::function<bool(const sample_row&)>& fn) const {
  detail::statement bounds(*db_,
                           "SELECT min(position), max(position) FROM samples WHERE stream_id = ?1");
  bounds.bind(1, stream_id);
  if (!bounds.step()) return;
  std::int64_t lo = bounds.integer(0);
  std::int64_t hi = bounds.integer(1);
  // The first sample at or after a position, and its stamp: positions skip lost samples.
  detail::statement at(
      *db_,
      "SELECT position, stamp FROM samples WHERE stream_id = ?1 AND position >= ?2 "
      "ORDER BY position LIMIT 1");
  const auto probe = [&](std::int64_t position, std::int64_t& found, double& found_stamp) {
    at.reset();
    at.bind(1, stream_id);
    at.bind(2, position);
    if (!at.step()) return false;
    found = at.integer(0);
    found_stamp = at.real(1);
    return true;
  };
  // lo ends as the last position whose sample is stamped at or before `stamp`, or the first.
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo + 1) / 2;
    std::int64_t found = 0;
    double found_stamp = 0;
    if (probe(mid, found, found_stamp) && found_stamp <= stamp) {
      lo = found;
    } else {
      hi = mid - 1;
    }
  }
  detail::statement s(*db_,
                      "SELECT position, stamp, value_data FROM samples WHERE stream_id = ?1 "
                      "AND position >= ?2 ORDER BY position");
  s.bind(1, stream_id);
  s.bind(2, lo);
  while (s.step()) {
    if (!fn({s.integer(0), s.real(1), s.blob(2)})) return;
  }
}

clock_map::clock_map(const std::vector<clock_offset>& offsets) {
  // Each point is keyed by the stream's own clock, which is the measuring time less the
  // correction. Measured at 100 with correction 2, the key is 98, and to_recorder(98) gives 100
  // again.
  for (const auto& o : offsets) points_.emplace_back(o.measured_at - o.correction, o.correction);
  std::sort(points_.begin(), points_.end());
}

double clock_map::to_recorder(double stamp) const {
  if (points_.empty()) return std::numeric_limits<double>::quiet_NaN();
  if (stamp <= points_.front().first) return stamp + points_.front().second;
  if (stamp >= points_.back().first) return stamp + points_.back().second;
  const auto hi = std::upper_bound(points_.begin(), points_.end(),
                                   std::make_pair(stamp, -std::numeric_limits<double>::infinity()));
  const auto lo = hi - 1;
  const double span = hi->first - lo->first;
  const double f = span > 0 ? (stamp - lo->first) / span : 0.0;
  return stamp + lo->second + f * (hi->second - lo->second);
}

}  // namespace recording
