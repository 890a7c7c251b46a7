"""navo.Recorder: a recording started and stopped from an experiment script."""

import time

import numpy as np
import pytest

import navo


def wait_until(condition, seconds=30.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def test_a_context_manager_records_every_sample_with_the_session_notes(tmp_path, name):
    path = tmp_path / "trial.navo"
    info = navo.StreamInfo(name, "Test", 2, 100.0, navo.ChannelFormat.int32, name + "-src")
    with navo.StreamOutlet(info) as outlet:
        meta = [("subject", "s01"), ("task", "reach"), ("note", "first"), ("note", "second")]
        with navo.Recorder(str(path), names=[name], meta=meta, quiet=True) as rec:
            assert outlet.wait_for_consumers(30.0)
            for k in range(200):
                outlet.push_sample([k, -k])
            assert wait_until(lambda: sum(s["samples"] for s in rec.streams()) == 200)
            (stream,) = rec.streams()
            assert stream["name"] == name and stream["lost"] == 0 and not stream["private"]
    assert rec.problems == []
    recording = navo.Recording(str(path))
    assert recording.meta_items == meta
    assert recording.meta == {"subject": "s01", "task": "reach", "note": "second"}
    values = recording.streams[name].values
    assert np.array_equal(values[:, 0], np.arange(200)) and np.array_equal(values[:, 1], -np.arange(200))


def test_start_and_stop_say_when_a_requested_stream_was_never_recorded(tmp_path, name):
    path = tmp_path / "empty.navo"
    rec = navo.Recorder(str(path), names=[name + "-misspelled"], quiet=True)
    rec.start()
    rec.start()  # a second start does nothing
    with pytest.raises(navo.Error, match=f"no stream named '{name}-misspelled' was recorded"):
        rec.stop()
    assert rec.stop(check=False) is False  # stopped once; the account stands
    assert rec.problems == [f"no stream named '{name}-misspelled' was recorded (none was found)"]
    assert len(navo.Recording(str(path)).streams) == 0

    with pytest.raises(navo.Error, match="exists; give --force to replace it"):
        navo.Recorder(str(path), names=[name])
    with pytest.raises(ValueError):
        navo.Recorder(str(tmp_path / "other.navo"))
    with pytest.raises(navo.Error, match="is incomplete"):
        with navo.Recorder(str(path), names=[name + "-misspelled"], overwrite=True, quiet=True):
            pass
