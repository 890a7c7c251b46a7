"""The Python reader against a recording with every channel format and clock offsets."""

import os
import sqlite3
import subprocess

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
