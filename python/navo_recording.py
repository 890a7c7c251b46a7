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

import os
import sqlite3
import stat
import struct
import xml.etree.ElementTree as ElementTree
from urllib.parse import quote

import numpy as np

SCHEMA_VERSION = 1
FORMAT_NAME = "navo recording"
MAX_CHANNEL_COUNT = 1 << 24
# At most this many samples are fetched from the file at once.
_BATCH_ROWS = 256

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


class _Damaged(Exception):
    """What is wrong with a row, said in full by Recording as a RecordingError."""


def _integer(value, what):
    if type(value) is not int:
        raise _Damaged(f"{what} is not a whole number")
    return value


def _number(value, what):
    if type(value) not in (int, float):
        raise _Damaged(f"{what} is not a number")
    return float(value)


def _text(value, what, null=False):
    if value is None and null:
        return value
    if type(value) is not str:
        raise _Damaged(f"{what} is not text")
    return value


def _one_row(db, sql, table):
    rows = db.execute(sql).fetchmany(2)
    if len(rows) != 1:
        raise _Damaged(f"{table} holds {len(db.execute(sql).fetchall())} rows, not one")
    return rows[0]


def _unpack_text(blob, count, where):
    values, at = [], 0
    for _ in range(count):
        if len(blob) - at < 4:
            raise _Damaged(f"{where} does not hold {count} texts, each after its length")
        (n,) = struct.unpack_from("<I", blob, at)
        at += 4
        if len(blob) - at < n:
            raise _Damaged(f"{where} does not hold {count} texts, each after its length")
        values.append(bytes(blob[at:at + n]).decode("utf-8", errors="surrogateescape"))
        at += n
    if at != len(blob):
        raise _Damaged(f"{where} does not hold {count} texts, each after its length")
    return values


class Stream:
    """One recorded stream: its declaration, samples, clock offsets and events."""

    def __init__(self, db, row):
        self.id = _integer(row[0], "streams.stream_id")
        of = f"streams (stream {self.id})"
        self.name = _text(row[1], of + ".name")
        self.type = _text(row[2], of + ".type")
        self.channel_count = _integer(row[3], of + ".channel_count")
        self.nominal_srate = _number(row[4], of + ".nominal_srate")
        self.channel_format = _text(row[5], of + ".channel_format")
        self.source_id = _text(row[6], of + ".source_id")
        self.uid = _text(row[7], of + ".uid")
        self.hostname = _text(row[8], of + ".hostname")
        self.declaration = _text(row[9], of + ".declaration")
        self.private = bool(_integer(row[10], of + ".private"))
        if (not 1 <= self.channel_count <= MAX_CHANNEL_COUNT
                or self.channel_format not in _DTYPES and self.channel_format != "string"):
            raise _Damaged(f"stream {self.id} declares {self.channel_count} channels of format "
                           f"'{self.channel_format}'")
        if not np.isfinite(self.nominal_srate) or self.nominal_srate < 0:
            raise _Damaged(f"stream {self.id} declares a rate that is not a finite number of 0 or more")
        positions, stamps, values = [], [], []
        samples = f"samples (stream {self.id})"
        width = 0 if self.channel_format == "string" else _DTYPES[self.channel_format].itemsize
        cursor = db.execute("SELECT position, stamp, value_data FROM samples WHERE stream_id = ? "
                            "ORDER BY position", (self.id,))
        while True:
            batch = cursor.fetchmany(_BATCH_ROWS)
            if not batch:
                break
            for position, stamp, blob in batch:
                positions.append(_integer(position, samples + ".position"))
                stamps.append(_number(stamp, samples + ".stamp"))
                where = f"the sample at position {position} of stream {self.id}"
                if type(blob) is not bytes:
                    raise _Damaged(f"{where} holds no blob of values")
                if width == 0:
                    values.append(_unpack_text(blob, self.channel_count, where))
                elif len(blob) != width * self.channel_count:
                    raise _Damaged(f"{where} holds {len(blob)} bytes; its {self.channel_count} "
                                   f"{self.channel_format} channels take {width * self.channel_count}")
                else:
                    values.append(blob)
        self.positions = np.array(positions, dtype=np.int64)
        self.stamps = np.array(stamps, dtype=np.float64)
        if width == 0:
            self.values = values
        else:
            flat = np.frombuffer(b"".join(values), dtype=_DTYPES[self.channel_format])
            self.values = flat.reshape(len(values), self.channel_count)
        offsets = db.execute("SELECT measured_at, correction, round_trip FROM clock_offsets "
                             "WHERE stream_id = ? ORDER BY measured_at", (self.id,)).fetchall()
        self.clock_offsets = np.array(
            [[_number(v, "clock_offsets." + c) for v, c in zip(o, ("measured_at", "correction", "round_trip"))]
             for o in offsets], dtype=np.float64).reshape(-1, 3)
        self.events = [
            (_number(at, "events.at"), _text(kind, "events.kind"), _integer(position, "events.position"),
             _integer(count, "events.count"), _text(detail, "events.detail"))
            for at, kind, position, count, detail in db.execute(
                "SELECT at, kind, position, count, detail FROM events WHERE stream_id = ? "
                "ORDER BY at, rowid", (self.id,))]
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


_KINDS = {stat.S_IFIFO: "a FIFO", stat.S_IFCHR: "a character device", stat.S_IFBLK: "a block device",
          stat.S_IFSOCK: "a socket", stat.S_IFDIR: "a folder"}


class Recording:
    """A recording file, read in full when opened. Raises RecordingError for a bad file.

    Reading creates or changes no file: a recording in write-ahead log mode (its recorder
    stopped hard, or still recording) is read with its log where the log and its index lie
    beside it, as the file alone where no log holds anything, and is refused where a log lies
    beside it without its index (reading it would make one)."""

    def __init__(self, path):
        self.path = str(path)
        try:
            mode = os.stat(self.path).st_mode
        except FileNotFoundError:
            raise RecordingError(f"{self.path}: no such file") from None
        except OSError as e:
            raise RecordingError(f"{self.path}: cannot open: {e.strerror}") from None
        if not stat.S_ISREG(mode):
            kind = _KINDS.get(stat.S_IFMT(mode), "a special file")
            raise RecordingError(f"{self.path}: is {kind}, not a recording")
        try:
            uri = self._uri()
            db = sqlite3.connect(uri, uri=True)
        except sqlite3.Error as e:
            raise RecordingError(f"{self.path}: cannot open: {e}") from None
        # Text as the file holds it, even where it is not UTF-8 (names are as the producer sent).
        db.text_factory = lambda b: b.decode("utf-8", errors="surrogateescape")
        try:
            self._check(db, uri.endswith("immutable=1"))
            row = _one_row(db, "SELECT started_utc, ended_utc, recorder_clock_start, host, "
                               "library_version, command_line FROM session", "session")
            self.started_utc = _text(row[0], "session.started_utc")
            self.ended_utc = _text(row[1], "session.ended_utc", null=True)
            self.recorder_clock_start = _number(row[2], "session.recorder_clock_start")
            self.host = _text(row[3], "session.host")
            self.library_version = _text(row[4], "session.library_version")
            self.command_line = _text(row[5], "session.command_line")
            tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            # The session's notes (navo record --meta KEY=VALUE): meta_items in the order
            # given, meta as a dict (a repeated key keeps its last value). Files made before
            # notes existed have none.
            self.meta_items = []
            if "session_notes" in tables:
                self.meta_items = [
                    (_text(key, "session_notes.key"), _text(value, "session_notes.value"))
                    for key, value in db.execute("SELECT key, value FROM session_notes ORDER BY rowid")]
            self.meta = dict(self.meta_items)
            columns = {r[1] for r in db.execute("PRAGMA table_info(streams)")}
            private = "private" if "private" in columns else "0"
            rows = db.execute("SELECT stream_id, name, type, channel_count, nominal_srate, "
                              "channel_format, source_id, uid, hostname, declaration, "
                              + private + " FROM streams ORDER BY stream_id").fetchall()
            self.streams = _Streams([Stream(db, r) for r in rows])
        except _Damaged as e:
            raise RecordingError(f"{self.path}: damaged recording ({e})") from None
        except sqlite3.DatabaseError as e:
            raise RecordingError(f"{self.path}: damaged recording ({e})") from None
        finally:
            db.close()

    def _uri(self):
        # An empty authority ("file://") keeps a path starting with "//" from naming a host.
        uri = "file://" + quote(os.path.abspath(self.path))
        try:
            # Without blocking: a FIFO put in the file's place meanwhile is no file to wait on.
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            try:
                if not stat.S_ISREG(os.fstat(fd).st_mode):
                    raise RecordingError(f"{self.path}: is no longer a regular file, not a recording")
                header = os.pread(fd, 20, 0)
            finally:
                os.close(fd)
        except OSError as e:
            raise RecordingError(f"{self.path}: cannot open: {e.strerror}") from None
        # Bytes 18 and 19 of the header are 2 in write-ahead log mode.
        if len(header) == 20 and header[18:20] != b"\x02\x02":
            return uri + "?mode=ro"
        log, index = self.path + "-wal", self.path + "-shm"
        if len(header) < 20 or not os.path.isfile(log) or os.path.getsize(log) == 0:
            return uri + "?mode=ro&immutable=1"
        if not os.path.exists(index):
            raise RecordingError(
                f"{self.path}: its journal {log} lies beside it without {index}, which reading it "
                f"would make; copy the recording's three files together, or fold the journal in "
                f"with: sqlite3 '{self.path}' 'PRAGMA wal_checkpoint'")
        return uri + "?mode=ro"

    def _check(self, db, alone):
        try:
            rows = db.execute("SELECT name, version FROM recording_format").fetchmany(2)
        except sqlite3.DatabaseError as e:
            kind = "damaged recording" if "malformed" in str(e) else "not a recording"
            raise RecordingError(f"{self.path}: {kind} ({e})") from None
        if len(rows) != 1:
            count = len(db.execute("SELECT name FROM recording_format").fetchall())
            raise _Damaged(f"recording_format holds {count} rows, not one")
        name, version = rows[0]
        if name != FORMAT_NAME:
            raise RecordingError(f"{self.path}: not a recording (its recording_format names another format)")
        version = _integer(version, "recording_format.version")
        if version > SCHEMA_VERSION:
            raise RecordingError(f"{self.path}: recording format version {version} is newer "
                                 f"than this reader reads ({SCHEMA_VERSION})")
        if version < 1:
            raise _Damaged(f"recording format version {version} does not exist")
        # A file alone that its recorder left in write-ahead log mode may have been copied while
        # the log was being copied into it: the full check also finds rows out of their order,
        # which is how such a torn file reads.
        check = "PRAGMA integrity_check(1)" if alone else "PRAGMA quick_check"
        found = db.execute(check).fetchone()[0]
        if found != "ok":
            raise RecordingError(f"{self.path}: damaged recording ({found})")
