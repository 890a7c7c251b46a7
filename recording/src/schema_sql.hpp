/*
 * Holds the SQL that turns an empty database into a recording; the writer runs it once, inside the
 * transaction that also inserts the format and session rows.
 */
#pragma once

// The schema of version 1 (docs/recording-format.md explains every column).

namespace recording::detail {

// Plain CREATE statements fail if a table already exists, so this needs a fresh file. The INTEGER
// PRIMARY KEY of streams is the rowid itself, which is how last_insert_id() yields a stream_id.
// Without a rowid, samples lie in key order, by stream and then position, and a repeated pair is
// refused. The session's end columns stay NULL until the recording is closed.
inline constexpr const char* schema_sql = R"sql(
CREATE TABLE recording_format (
  name    TEXT    NOT NULL,
  version INTEGER NOT NULL
);
CREATE TABLE session (
  started_utc          TEXT NOT NULL,
  ended_utc            TEXT,
  recorder_clock_start REAL NOT NULL,
  recorder_clock_end   REAL,
  host                 TEXT NOT NULL,
  library_version      TEXT NOT NULL,
  command_line         TEXT NOT NULL
);
CREATE TABLE session_notes (
  key   TEXT NOT NULL,
  value TEXT NOT NULL
);
CREATE TABLE streams (
  stream_id      INTEGER PRIMARY KEY,
  name           TEXT    NOT NULL,
  type           TEXT    NOT NULL,
  channel_count  INTEGER NOT NULL,
  nominal_srate  REAL    NOT NULL,
  channel_format TEXT    NOT NULL,
  source_id      TEXT    NOT NULL,
  uid            TEXT    NOT NULL,
  hostname       TEXT    NOT NULL,
  declaration    TEXT    NOT NULL,
  private        INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE samples (
  stream_id  INTEGER NOT NULL REFERENCES streams (stream_id),
  position   INTEGER NOT NULL,
  stamp      REAL    NOT NULL,
  value_data BLOB    NOT NULL,
  PRIMARY KEY (stream_id, position)
) WITHOUT ROWID;
CREATE TABLE clock_offsets (
  stream_id   INTEGER NOT NULL REFERENCES streams (stream_id),
  measured_at REAL    NOT NULL,
  correction  REAL    NOT NULL,
  round_trip  REAL    NOT NULL
);
CREATE TABLE events (
  stream_id INTEGER NOT NULL REFERENCES streams (stream_id),
  at        REAL    NOT NULL,
  kind      TEXT    NOT NULL,
  position  INTEGER NOT NULL,
  count     INTEGER NOT NULL,
  detail    TEXT    NOT NULL
);
CREATE INDEX clock_offsets_by_stream ON clock_offsets (stream_id, measured_at);
CREATE INDEX events_by_stream ON events (stream_id, at);
)sql";

}  // namespace recording::detail
