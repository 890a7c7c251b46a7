"""The Python reader against a recording with every channel format and clock offsets."""

import contextlib
import json
import os
import pathlib
import sqlite3
import subprocess
import sys

import numpy as np
import pytest

from navo_recording import Recording, RecordingError


@pytest.fixture(scope="module")
def recording_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("rec") / "fixture.navo"
    subprocess.run([os.environ["MAKE_RECORDING"], str(path)], check=True)
    return path


def bits(array):
    return array.view(np.dtype("u%d" % array.dtype.itemsize)).tolist()


def test_numbers_keep_every_bit(recording_path):
    rec = Recording(recording_path)
    f = rec.streams["fmt-float32"].values
    assert f.dtype == np.float32 and f.shape == (2, 5)
    assert bits(f[0]) == [0x80000000, 0x7FC12345, 0xFF800001, 0x7F800000, 0x3FC00000]
    d = rec.streams["fmt-double64"].values
    assert bits(d[0])[:2] == [0x8000000000000000, 0xFFF80000DEADBEEF]
    assert d[0][3] == np.finfo(np.float64).smallest_subnormal
    for name, dtype in [("int8", np.int8), ("int16", np.int16), ("int32", np.int32), ("int64", np.int64)]:
        v = rec.streams["fmt-" + name].values
        info = np.iinfo(dtype)
        assert v.dtype == dtype and v[1].tolist() == [info.min, info.max, 0, -1, 1]


def test_text_channels_come_back_exactly(recording_path):
    rec = Recording(recording_path)
    assert rec.streams["fmt-string"].values[0] == ["", "a,b", "line\nbreak", "\u00fc", "\0z"]


def test_stamps_positions_and_the_recorders_clock(recording_path):
    s = Recording(recording_path).streams["fmt-float32"]
    assert s.stamps.tolist() == [200.0, 250.0]
    assert s.positions.tolist() == [0, 3]
    assert s.lost == 2
    # Offsets 10 at producer time 200 and 12 at 300: 250 lies half way.
    assert s.recorder_stamps.tolist() == [210.0, 261.0]
    assert s.description.find("channels/channel/label").text == "first"
    assert s.source_id == "src-fmt-float32" and s.nominal_srate == 10.0


def test_session(recording_path):
    rec = Recording(recording_path)
    assert rec.host == "fixture-host" and rec.command_line == "make_recording"
    assert rec.ended_utc.endswith("Z") and len(rec.streams) == 7


def test_bad_files_are_clear_errors(tmp_path, recording_path):
    text = tmp_path / "notes.txt"
    text.write_text("not a database at all, but long enough to look like a file\n")
    newer = tmp_path / "newer.navo"
    newer.write_bytes(recording_path.read_bytes())
    with sqlite3.connect(newer) as db:
        db.execute("UPDATE recording_format SET version = 2")
    truncated = tmp_path / "truncated.navo"
    truncated.write_bytes(recording_path.read_bytes()[:4096 + 100])
    cases = [(text, "not a recording"), (newer, "version 2 is newer"),
             (truncated, "damaged recording"), (tmp_path / "missing.navo", "no such file")]
    for path, message in cases:
        with pytest.raises(RecordingError, match=message):
            Recording(path)


DAMAGED = json.loads((pathlib.Path(__file__).parent / "damaged_recordings.json").read_text())["cases"]


@pytest.mark.parametrize("case", DAMAGED, ids=[c["name"] for c in DAMAGED])
def test_damaged_files_are_refused_as_recording_errors(tmp_path, recording_path, case):
    damaged = tmp_path / "damaged.navo"
    damaged.write_bytes(recording_path.read_bytes())
    with contextlib.closing(sqlite3.connect(damaged)) as db:
        db.executescript(case["sql"])
    with pytest.raises(RecordingError) as caught:
        Recording(damaged)
    assert str(caught.value).startswith(str(damaged) + case["message"])


def test_non_regular_files_are_refused_at_once(tmp_path):
    fifo = tmp_path / "fifo.navo"
    os.mkfifo(fifo)
    # No writer ever opens the FIFO: a reader that opened it would wait for ever.
    for path, kind in [(fifo, "a FIFO"), ("/dev/null", "a character device"), (tmp_path, "a folder")]:
        with pytest.raises(RecordingError, match="is " + kind + ", not a recording"):
            Recording(path)


def hard_stopped(folder, recording_path):
    """A copy of the fixture left as a recorder killed after a commit leaves it: in
    write-ahead log mode, with samples in the log that the file itself does not hold."""
    path = folder / "hard.navo"
    path.write_bytes(recording_path.read_bytes())
    script = ("import sqlite3, os, sys\n"
              "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
              "db.execute('PRAGMA journal_mode = WAL')\n"
              "db.execute('PRAGMA wal_autocheckpoint = 0')\n"
              "db.execute(\"INSERT INTO samples SELECT stream_id, position + 10, stamp + 100, value_data"
              " FROM samples WHERE stream_id = 1\")\n"
              "os._exit(0)\n")
    subprocess.run([sys.executable, "-c", script, str(path)], check=True)
    return path


def test_reading_creates_no_file_and_reads_what_a_journal_holds(tmp_path, recording_path):
    path = hard_stopped(tmp_path, recording_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hard.navo", "hard.navo-shm", "hard.navo-wal"]
    assert Recording(path).streams["fmt-float32"].positions.tolist() == [0, 3, 10, 13]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hard.navo", "hard.navo-shm", "hard.navo-wal"]
    # The file alone, copied without its journal: what the file holds, and no empty journal made.
    bare = tmp_path / "bare"
    bare.mkdir()
    (bare / "copy.navo").write_bytes(path.read_bytes())
    assert Recording(bare / "copy.navo").streams["fmt-float32"].positions.tolist() == [0, 3]
    assert [p.name for p in bare.iterdir()] == ["copy.navo"]
    # The log without its index: reading it would make the index, so it is refused.
    (bare / "copy.navo-wal").write_bytes((tmp_path / "hard.navo-wal").read_bytes())
    with pytest.raises(RecordingError, match="journal .*copy.navo-wal lies beside it without"):
        Recording(bare / "copy.navo")
    assert sorted(p.name for p in bare.iterdir()) == ["copy.navo", "copy.navo-wal"]


def test_a_file_alone_torn_by_a_checkpoint_a_reader_held_back_is_refused(tmp_path, recording_path):
    # A checkpoint held back by a reader's snapshot copies only the pages no later commit
    # changed again: the file alone is then torn, and reads with rows missing from its middle.
    path = tmp_path / "live.navo"
    path.write_bytes(recording_path.read_bytes())
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("PRAGMA wal_autocheckpoint = 0")
    start = 1000

    def commit():
        nonlocal start
        db.execute("WITH RECURSIVE k(p) AS (SELECT ? UNION ALL SELECT p + 1 FROM k WHERE p < ?) "
                   "INSERT INTO samples SELECT 1, p, p / 1000.0, "
                   "(SELECT value_data FROM samples WHERE stream_id = 1 LIMIT 1) FROM k",
                   (start, start + 249))
        start += 250

    for _ in range(10):
        commit()
        db.execute("PRAGMA wal_checkpoint(PASSIVE)")
    commit()
    reader = sqlite3.connect(f"file:{path}?mode=ro", uri=True, isolation_level=None)
    reader.execute("BEGIN")
    reader.execute("SELECT count(*) FROM samples").fetchone()
    commit()
    commit()
    db.execute("PRAGMA wal_checkpoint(PASSIVE)")
    alone = tmp_path / "alone"
    alone.mkdir()
    (alone / "live.navo").write_bytes(path.read_bytes())
    reader.close()
    db.close()
    check = sqlite3.connect(f"file:{alone / 'live.navo'}?mode=ro&immutable=1", uri=True)
    assert check.execute("PRAGMA integrity_check").fetchone()[0] != "ok"
    check.close()
    with pytest.raises(RecordingError, match="damaged recording"):
        Recording(alone / "live.navo")
