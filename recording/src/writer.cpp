#include "recording/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>

#include "schema_sql.hpp"
#include "sqlite.hpp"

namespace fs = std::filesystem;

namespace recording {

namespace {

std::string system_message(int code) { return std::generic_category().message(code); }

// Removes the side files SQLite keeps beside a database; a write-ahead log left by a killed
// recorder would otherwise be replayed into the new file of the same name.
void remove_side_files(const fs::path& path) {
  std::error_code ignored;
  fs::remove(fs::path(path.string() + "-wal"), ignored);
  fs::remove(fs::path(path.string() + "-shm"), ignored);
  fs::remove(fs::path(path.string() + "-journal"), ignored);
}

// Makes the schema and the session row in a fresh file at temp.
void initialise(const fs::path& temp, const session_fields& session) {
  detail::database db(temp.string(), false);
  db.exec("BEGIN");
  db.exec(detail::schema_sql);
  detail::statement format(db, "INSERT INTO recording_format (name, version) VALUES (?1, ?2)");
  format.bind(1, std::string_view(format_name)).bind(2, schema_version).run();
  detail::statement s(db,
                      "INSERT INTO session (started_utc, recorder_clock_start, host, "
                      "library_version, command_line) VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, utc_now())
      .bind(2, session.recorder_clock)
      .bind(3, session.host)
      .bind(4, session.library_version)
      .bind(5, session.command_line)
      .run();
  db.exec("COMMIT");
}

}  // namespace

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(us % 1000000));
  return text;
}

writer::writer(const fs::path& path, bool overwrite, const session_fields& session) : path_(path) {
  const std::string shown = path.string();
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (fs::is_directory(status)) throw error(shown + ": is a folder, not a file");
  if (fs::exists(status) && !overwrite) {
    throw error(shown + ": exists; give --force to replace it");
  }
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  if (!fs::is_directory(folder, ec)) throw error(shown + ": no folder " + folder.string());

  // The file is made complete under a temporary name in the same folder, then moved into
  // place in one step: a failure up to here leaves nothing behind and nothing changed.
  const fs::path temp =
      folder / ("." + path.filename().string() + ".new-" + std::to_string(::getpid()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw error(shown + ": cannot create a file in " + folder.string() + ": " + system_message(errno));
  }
  ::close(fd);
  try {
    initialise(temp, session);
  } catch (const error& e) {
    fs::remove(temp, ec);
    remove_side_files(temp);
    std::string what = e.what();
    throw error(shown + what.substr(what.find(':')));
  }
  if (overwrite) {
    remove_side_files(path);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      const int code = errno;
      fs::remove(temp, ec);
      throw error(shown + ": cannot replace: " + system_message(code));
    }
  } else {
    // link() never replaces: a file that appeared meanwhile is kept.
    const int linked = ::link(temp.c_str(), path.c_str());
    const int code = errno;
    fs::remove(temp, ec);
    if (linked != 0) {
      throw error(shown + (code == EEXIST ? ": exists; give --force to replace it"
                                          : ": cannot create: " + system_message(code)));
    }
  }

  db_ = std::make_unique<detail::database>(shown, false);
  // WAL: a commit appends to the log, so a killed writer leaves the last committed state;
  // FULL syncs each commit, so a power cut does too.
  db_->exec("PRAGMA journal_mode = WAL");
  db_->exec("PRAGMA synchronous = FULL");
  insert_sample_ = std::make_unique<detail::statement>(
      *db_, "INSERT INTO samples (stream_id, position, stamp, value_data) VALUES (?1, ?2, ?3, ?4)");
  insert_offset_ = std::make_unique<detail::statement>(
      *db_, "INSERT INTO clock_offsets (stream_id, measured_at, correction, round_trip) "
            "VALUES (?1, ?2, ?3, ?4)");
  insert_event_ = std::make_unique<detail::statement>(
      *db_, "INSERT INTO events (stream_id, at, kind, position, count, detail) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  db_->exec("BEGIN");
}

writer::~writer() {
  try {
    close(std::numeric_limits<double>::quiet_NaN());  // stored as NULL: the end time is unknown
  } catch (const std::exception&) {
    // Whatever was committed is in the file; the caller that cares calls close() itself.
  }
}

std::int64_t writer::add_stream(const stream_fields& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  detail::statement insert(*db_,
                           "INSERT INTO streams (name, type, channel_count, nominal_srate, "
                           "channel_format, source_id, uid, hostname, declaration) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  insert.bind(1, s.name)
      .bind(2, s.type)
      .bind(3, static_cast<std::int64_t>(s.channel_count))
      .bind(4, s.nominal_srate)
      .bind(5, s.channel_format)
      .bind(6, s.source_id)
      .bind(7, s.uid)
      .bind(8, s.hostname)
      .bind(9, s.declaration_xml)
      .run();
  return db_->last_insert_id();
}

void writer::add_sample(std::int64_t stream_id, std::int64_t position, double stamp,
                        const void* values, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  insert_sample_->bind(1, stream_id).bind(2, position).bind(3, stamp).bind_blob(4, values, bytes);
  insert_sample_->run();
}

void writer::add_clock_offset(std::int64_t stream_id, double measured_at, double correction,
                              double round_trip) {
  std::lock_guard<std::mutex> lock(mutex_);
  insert_offset_->bind(1, stream_id).bind(2, measured_at).bind(3, correction).bind(4, round_trip);
  insert_offset_->run();
}

void writer::add_event(std::int64_t stream_id, double at, event_kind kind, std::int64_t position,
                       std::int64_t count, const std::string& detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  insert_event_->bind(1, stream_id)
      .bind(2, at)
      .bind(3, std::string_view(event_name(kind)))
      .bind(4, position)
      .bind(5, count)
      .bind(6, detail);
  insert_event_->run();
}

void writer::commit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) return;
  db_->exec("COMMIT");
  db_->exec("BEGIN");
}

void writer::close(double at) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_locked(at);
}

void writer::close_locked(double at) {
  if (!db_) return;
  insert_sample_.reset();
  insert_offset_.reset();
  insert_event_.reset();
  auto db = std::move(db_);
  {
    detail::statement end(*db, "UPDATE session SET ended_utc = ?1, recorder_clock_end = ?2");
    end.bind(1, utc_now()).bind(2, at).run();
  }
  db->exec("COMMIT");
  // A finished recording is one file again: the log goes back into it.
  db->exec("PRAGMA journal_mode = DELETE");
}

std::uintmax_t writer::file_bytes() const {
  std::error_code ec;
  std::uintmax_t bytes = fs::file_size(path_, ec);
  if (ec) bytes = 0;
  const auto wal = fs::file_size(fs::path(path_.string() + "-wal"), ec);
  if (!ec) bytes += wal;
  return bytes;
}

}  // namespace recording
