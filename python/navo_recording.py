"""Read navo recording files (made by `navo record`) with the standard library and numpy.

    from navo_recording import Recording

    rec = Recording("session.navo")
    eeg = rec.streams["EEG-amp"]        # by name, or rec.streams[0] in recorded order
    eeg.stamps                          # float64 array, the producer's clock
    eeg.recorder_stamps                 # the same samples on the recorder's clock
    eeg.values                          # (samples, channels) array of the stream's type
    eeg.declaration                     # the declaration with its description, as XML text
    rec.meta                            # the session's notes: {"subject": "s01", ...}

The format is described in docs/recording-format.md.
"""

import sqlite3
import struct
import xml.etree.ElementTree as ElementTree

import numpy as np

SCHEMA_VERSION = 1
FORMAT_NAME = "navo recording"

_DTYPES = {
    "float32": np.dtype("<f4"),
    "double64": np.dtype("<f8"),
    "int8": np.dtype("<i1"),
    "int16": np.dtype("<i2"),
    "int32": np.dtype("<i4"),
    "int64": np.dtype("<i8"),
}


class RecordingError(Exception):
    """A file that is missing, not a recording, of a newer version, or damaged."""


def _unpack_text(blob, count):
    values, at = [], 0
    for _ in range(count):
        (n,) = struct.unpack_from("<I", blob, at)
        at += 4
        values.append(bytes(blob[at:at + n]).decode("utf-8", errors="surrogateescape"))
        at += n
    return values


class Stream:
    """One recorded stream: its declaration, samples, clock offsets and events."""

    def __init__(self, db, row):
        (self.id, self.name, self.type, self.channel_count, self.nominal_srate,
         self.channel_format, self.source_id, self.uid, self.hostname,
         self.declaration, private) = row
        self.private = bool(private)
        rows = db.execute(
            "SELECT position, stamp, value_data FROM samples WHERE stream_id = ? "
            "ORDER BY position", (self.id,)).fetchall()
        self.positions = np.array([r[0] for r in rows], dtype=np.int64)
        self.stamps = np.array([r[1] for r in rows], dtype=np.float64)
        if self.channel_format == "string":
            self.values = [_unpack_text(r[2], self.channel_count) for r in rows]
        else:
            dtype = _DTYPES[self.channel_format]
            flat = np.frombuffer(b"".join(r[2] for r in rows), dtype=dtype)
            self.values = flat.reshape(len(rows), self.channel_count)
        self.clock_offsets = np.array(
            db.execute("SELECT measured_at, correction, round_trip FROM clock_offsets "
                       "WHERE stream_id = ? ORDER BY measured_at", (self.id,)).fetchall(),
            dtype=np.float64).reshape(-1, 3)
        self.events = db.execute(
            "SELECT at, kind, position, count, detail FROM events WHERE stream_id = ? "
            "ORDER BY at, rowid", (self.id,)).fetchall()
        self.recorder_stamps = self.to_recorder_clock(self.stamps)

    @property
    def description(self):
        """The description document (the declaration's <desc> element)."""
        return ElementTree.fromstring(self.declaration).find("desc")

    @property
    def lost(self):
        return sum(e[3] for e in self.events if e[1] == "samples_lost")

    def to_recorder_clock(self, stamps):
        """Stamps plus the clock offset interpolated at each (NaN with no offset measured)."""
        stamps = np.asarray(stamps, dtype=np.float64)
        if len(self.clock_offsets) == 0:
            return np.full(stamps.shape, np.nan)
        at_producer = self.clock_offsets[:, 0] - self.clock_offsets[:, 1]
        order = np.argsort(at_producer, kind="stable")
        # np.interp holds the first and last offset beyond the ends, as the format says.
        return stamps + np.interp(stamps, at_producer[order], self.clock_offsets[order, 1])


class _Streams:
    def __init__(self, streams):
        self._list = streams

    def __len__(self):
        return len(self._list)

    def __iter__(self):
        return iter(self._list)

    def __getitem__(self, key):
        if isinstance(key, int):
            return self._list[key]
        for s in self._list:
            if s.name == key:
                return s
        raise KeyError(key)

    def names(self):
        return [s.name for s in self._list]


class Recording:
    """A recording file, read in full when opened. Raises RecordingError for a bad file."""

    def __init__(self, path):
        self.path = str(path)
        try:
            db = sqlite3.connect("file:" + _uri_path(self.path) + "?mode=ro", uri=True)
        except sqlite3.Error as e:
            raise RecordingError(f"{self.path}: cannot open: {e}") from None
        try:
            self._check(db)
            row = db.execute("SELECT started_utc, ended_utc, recorder_clock_start, host, "
                             "library_version, command_line FROM session").fetchone()
            (self.started_utc, self.ended_utc, self.recorder_clock_start, self.host,
             self.library_version, self.command_line) = row
            tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            # The session's notes (navo record --meta KEY=VALUE): meta_items in the order
            # given, meta as a dict (a repeated key keeps its last value). Files made before
            # notes existed have none.
            self.meta_items = []
            if "session_notes" in tables:
                self.meta_items = [tuple(r) for r in db.execute(
                    "SELECT key, value FROM session_notes ORDER BY rowid")]
            self.meta = dict(self.meta_items)
            columns = {r[1] for r in db.execute("PRAGMA table_info(streams)")}
            private = "private" if "private" in columns else "0"
            rows = db.execute("SELECT stream_id, name, type, channel_count, nominal_srate, "
                              "channel_format, source_id, uid, hostname, declaration, "
                              + private + " FROM streams ORDER BY stream_id").fetchall()
            self.streams = _Streams([Stream(db, r) for r in rows])
        except sqlite3.DatabaseError as e:
            raise RecordingError(f"{self.path}: damaged recording ({e})") from None
        finally:
            db.close()

    def _check(self, db):
        try:
            name, version = db.execute("SELECT name, version FROM recording_format").fetchone()
        except sqlite3.DatabaseError as e:
            kind = "damaged recording" if "malformed" in str(e) else "not a recording"
            raise RecordingError(f"{self.path}: {kind} ({e})") from None
        if name != FORMAT_NAME:
            raise RecordingError(f"{self.path}: not a recording (format '{name}')")
        if version > SCHEMA_VERSION:
            raise RecordingError(f"{self.path}: recording format version {version} is newer "
                                 f"than this reader reads ({SCHEMA_VERSION})")
        if db.execute("PRAGMA quick_check").fetchone()[0] != "ok":
            raise RecordingError(f"{self.path}: damaged recording")


def _uri_path(path):
    from urllib.parse import quote
    import os
    return quote(os.path.abspath(path))
