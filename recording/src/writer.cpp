#include "recording/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>

#include <sqlite3.h>

#include "schema_sql.hpp"
#include "sqlite.hpp"

namespace fs = std::filesystem;

namespace recording {

namespace {

std::string system_message(int code) {
  return std::generic_category().message(code);
}

// The reason a failed write gives, without the path and the SQL it came with.
std::string reason_of(const error& e) {
  const std::string what = e.what();
  const auto colon = what.rfind(": ");
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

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
  // Pages of 8 KiB: a sample's row is a few hundred bytes to a few kilobytes, and larger
  // pages mean fewer of them to write, log and copy back per batch.
  db.exec("PRAGMA page_size = 8192");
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
  detail::statement note(db, "INSERT INTO session_notes (key, value) VALUES (?1, ?2)");
  for (const auto& [key, value] : session.notes) note.bind(1, key).bind(2, value).run();
  db.exec("COMMIT");
}

}  // namespace

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(us % 1000000));
  return text;
}

writer::writer(const fs::path& path, bool overwrite, const session_fields& session)
    : path_(path), last_at_(session.recorder_clock) {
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
    throw error(shown + ": cannot create a file in " + folder.string() + ": " +
                system_message(errno));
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
  // Each commit copies the log into the file (catch_up_locked()); SQLite's own checkpoint
  // at 1000 pages would let the file alone lag megabytes behind. The log's space is reused
  // after each checkpoint and trimmed back to this size, so the disk holds the recording
  // and at most a few megabytes more.
  db_->exec("PRAGMA wal_autocheckpoint = 0");
  db_->exec("PRAGMA journal_size_limit = 4194304");
  // A batch of many streams at 1 kHz fits in memory until its commit, not spilled midway.
  db_->exec("PRAGMA cache_size = -32768");
  // Checkpoints run on a connection of their own, which never holds a transaction: the
  // writer's own holds the open batch, and SQLite does not checkpoint from inside one.
  checkpointer_ = std::make_unique<detail::database>(shown, false);
  checkpointer_->exec("PRAGMA cache_size = 16");
  insert_sample_ = std::make_unique<detail::statement>(
      *db_, "INSERT INTO samples (stream_id, position, stamp, value_data) VALUES (?1, ?2, ?3, ?4)");
  insert_offset_ = std::make_unique<detail::statement>(
      *db_,
      "INSERT INTO clock_offsets (stream_id, measured_at, correction, round_trip) "
      "VALUES (?1, ?2, ?3, ?4)");
  insert_event_ = std::make_unique<detail::statement>(
      *db_,
      "INSERT INTO events (stream_id, at, kind, position, count, detail) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  db_->exec("BEGIN");
  in_batch_ = true;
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
  if (!db_) throw error(path_.string() + ": the recording is closed");
  // Its own commit, so that a batch rolled back later never takes the stream's row with it
  // (events and samples of it would then name no stream).
  commit_locked(std::numeric_limits<double>::quiet_NaN(), false);
  try {
    detail::statement insert(*db_,
                             "INSERT INTO streams (name, type, channel_count, nominal_srate, "
                             "channel_format, source_id, uid, hostname, declaration, private) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    insert.bind(1, s.name)
        .bind(2, s.type)
        .bind(3, static_cast<std::int64_t>(s.channel_count))
        .bind(4, s.nominal_srate)
        .bind(5, s.channel_format)
        .bind(6, s.source_id)
        .bind(7, s.uid)
        .bind(8, s.hostname)
        .bind(9, s.declaration_xml)
        .bind(10, static_cast<std::int64_t>(s.is_private ? 1 : 0))
        .run();
  } catch (const error& e) {
    fail_batch_locked(reason_of(e));
    throw;
  }
  const std::int64_t id = db_->last_insert_id();
  commit_locked(std::numeric_limits<double>::quiet_NaN(), false);
  return id;
}

void writer::note_unwritten_locked(std::int64_t stream_id, std::int64_t position,
                                   std::uint64_t count, const std::string& why) {
  auto& u = unwritten_[stream_id];
  if (u.count == 0) {
    u.first = position;
    u.why = why;
  }
  u.end = std::max(u.end, position + static_cast<std::int64_t>(count));
  u.count += count;
  unwritten_total_ += count;
}

void writer::fail_batch_locked(const std::string& why) {
  broken_ = why;
  if (sqlite3_get_autocommit(db_->handle()) == 0) {
    try {
      db_->exec("ROLLBACK");
    } catch (const error&) {
      // SQLite rolls back by itself when it cannot; autocommit says which happened.
    }
  }
  in_batch_ = false;
  for (const auto& [id, b] : batch_) note_unwritten_locked(id, b.first, b.count, why);
  // Positions in the batch's range that were gaps already (their events went with it) are
  // inside the span too: the event written for it covers end - first positions.
  batch_.clear();
}

void writer::add_sample(std::int64_t stream_id, std::int64_t position, double stamp,
                        const void* values, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) return;
  if (!in_batch_) {
    note_unwritten_locked(stream_id, position, 1, broken_);
    return;
  }
  try {
    insert_sample_->bind(1, stream_id).bind(2, position).bind(3, stamp).bind_blob(4, values, bytes);
    insert_sample_->run();
  } catch (const error& e) {
    // The cache spilling to a full disk fails the insert itself: the batch is lost with it.
    fail_batch_locked(reason_of(e));
    note_unwritten_locked(stream_id, position, 1, broken_);
    return;
  }
  auto& b = batch_[stream_id];
  if (b.count == 0) b.first = position;
  b.end = position + 1;
  ++b.count;
}

void writer::add_clock_offset(std::int64_t stream_id, double measured_at, double correction,
                              double round_trip) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_ || !in_batch_) return;  // while writing fails, offsets are not kept
  try {
    insert_offset_->bind(1, stream_id).bind(2, measured_at).bind(3, correction).bind(4, round_trip);
    insert_offset_->run();
  } catch (const error& e) {
    fail_batch_locked(reason_of(e));
  }
}

void writer::add_event(std::int64_t stream_id, double at, event_kind kind, std::int64_t position,
                       std::int64_t count, const std::string& detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) return;
  if (!in_batch_) {
    // Samples lost on the way fall inside the span not written; a lost or recovered event
    // is seen in the stamps around the span.
    return;
  }
  try {
    insert_event_->bind(1, stream_id)
        .bind(2, at)
        .bind(3, std::string_view(event_name(kind)))
        .bind(4, position)
        .bind(5, count)
        .bind(6, detail);
    insert_event_->run();
  } catch (const error& e) {
    fail_batch_locked(reason_of(e));
  }
}

void writer::commit(double at) {
  std::lock_guard<std::mutex> lock(mutex_);
  commit_locked(at, true);
}

void writer::commit_locked(double at, bool may_wait) {
  if (!db_) return;
  // A commit without a time of its own (a stream's) dates its events by the last one.
  if (at == at) last_at_ = at;
  if (in_batch_) {
    // The file alone stays a whole earlier state only while the log holds at most one
    // commit it lacks (see catch_up_locked()): while a reader holds the file behind, the
    // batch stays open and grows, for at most longest_wait.
    const auto now = std::chrono::steady_clock::now();
    if (file_behind_ && !catch_up_locked() && held_back_ && may_wait &&
        now - behind_since_ < longest_wait) {
      return;
    }
    try {
      db_->exec("COMMIT");
    } catch (const error& e) {
      fail_batch_locked(reason_of(e));
      throw;
    }
    in_batch_ = false;
    batch_.clear();
    const bool was_behind = file_behind_;
    if (!catch_up_locked() && !was_behind) behind_since_ = now;
  }
  begin_locked(last_at_);
}

bool writer::catch_up_locked() {
  // PASSIVE: copies what it can without waiting for a reader that holds an old snapshot.
  // What it copies is a whole state only when it copies the whole log: short of that it
  // leaves out every page a later commit changed again, and the file alone is then torn
  // (a page of the tree's root from one commit, its leaves from another). It copies the
  // whole log, or nothing at all, as long as no reader's snapshot lies strictly between
  // the file and the log's end; with at most one commit beyond the file, none can.
  // A failure (a full disk) leaves the file behind too, but no batch waits for it: the
  // next commit is tried as ever.
  int logged = -1, copied = -1;
  const int code = sqlite3_wal_checkpoint_v2(checkpointer_->handle(), nullptr,
                                             SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
  held_back_ = code == SQLITE_OK && copied != logged;
  file_behind_ = code != SQLITE_OK || copied != logged;
  return !file_behind_;
}

void writer::begin_locked(double at) {
  try {
    db_->exec("BEGIN");
    in_batch_ = true;
    if (!unwritten_.empty()) {
      // The first batch that can be written again starts with the account of what was not.
      for (const auto& [id, u] : unwritten_) {
        insert_event_->bind(1, id)
            .bind(2, at)
            .bind(3, std::string_view(event_name(event_kind::samples_lost)))
            .bind(4, u.end)
            .bind(5, u.end - u.first)
            .bind(6, "not written: " + u.why);
        insert_event_->run();
      }
      db_->exec("COMMIT");
      in_batch_ = false;
      unwritten_.clear();
      db_->exec("BEGIN");
      in_batch_ = true;
    }
    broken_.clear();
  } catch (const error& e) {
    if (in_batch_) fail_batch_locked(reason_of(e));
    in_batch_ = false;
    if (broken_.empty()) broken_ = reason_of(e);
    throw;
  }
}

bool writer::checkpoint() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) return false;
  return catch_up_locked();
}

std::uint64_t writer::unwritten_samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unwritten_total_;
}

std::uint64_t writer::unrecorded_losses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t n = 0;
  for (const auto& [id, u] : unwritten_) n += u.count;
  return n;
}

void writer::close(double at) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_locked(at);
}

void writer::close_locked(double at) {
  if (!db_) return;
  // The last batch, and the account of what was not written, before the end is noted.
  std::optional<error> failed;
  try {
    commit_locked(at, false);
  } catch (const error& e) {
    failed = e;
  }
  // Folding the log back in below needs the file to itself.
  checkpointer_.reset();
  insert_sample_.reset();
  insert_offset_.reset();
  insert_event_.reset();
  auto db = std::move(db_);
  if (failed || !in_batch_) {
    // Samples are missing and the file cannot say so: it stays as a hard stop leaves it, with
    // no end, so that no reader takes it for complete.
    in_batch_ = false;
    if (sqlite3_get_autocommit(db->handle()) == 0) {
      try {
        db->exec("ROLLBACK");
      } catch (const error&) {
      }
    }
    if (failed) throw *failed;
    throw error(path_.string() + ": cannot write: " + broken_);
  }
  {
    detail::statement end(*db, "UPDATE session SET ended_utc = ?1, recorder_clock_end = ?2");
    end.bind(1, utc_now()).bind(2, at).run();
  }
  db->exec("COMMIT");
  in_batch_ = false;
  // A finished recording is one file again: the log goes back into it.
  db->exec("PRAGMA journal_mode = DELETE");
}

std::uintmax_t writer::recording_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) {
    std::error_code ec;
    const auto bytes = fs::file_size(path_, ec);
    return ec ? 0 : bytes;
  }
  // The pages this connection sees, the log's included: what the file will hold once the
  // log is folded in, growing steadily as samples come rather than jumping with the log.
  detail::statement count(*db_, "PRAGMA page_count");
  detail::statement size(*db_, "PRAGMA page_size");
  if (!count.step() || !size.step()) return 0;
  return static_cast<std::uintmax_t>(count.integer(0)) *
         static_cast<std::uintmax_t>(size.integer(0));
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
