"""Streams between the Python package and the C++ library, both ways: a C++ peer program for
every channel format, and the Orvessa program on the scripted sensor runtime."""

import json
import os
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

import navo
from conftest import FORMATS

PEER = os.environ["NAVO_PYTHON_PEER"]
STAMPS = [1.5, 2.0, 1e9 + 0.125, 3.0]


def json_rows(fmt):
    """Four samples of the format, as JSON carries them (floats of float32 exactly)."""
    return FORMATS[fmt][1] * 2


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_python_outlet_reaches_a_cpp_inlet_exactly(name, fmt):
    dtype, _ = FORMATS[fmt]
    rows = json_rows(fmt)
    with navo.StreamOutlet(navo.StreamInfo(name, "Test", 3, 100.0, fmt)) as outlet:
        peer = subprocess.Popen([PEER, "pull", name, str(len(rows))], stdout=subprocess.PIPE, text=True)
        try:
            assert peer.stdout.readline() == "open\n"
            assert outlet.wait_for_consumers(10.0)
            outlet.push_sample(rows[0], STAMPS[0])
            outlet.push_chunk(rows[1:] if dtype is None else np.array(rows[1:], dtype=dtype), STAMPS[1:])
            pulled = json.loads(peer.stdout.readline())
        finally:
            peer.stdout.close()
            assert peer.wait(30) == 0
    assert pulled == {"samples": rows, "stamps": STAMPS}


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_cpp_outlet_reaches_a_python_inlet_exactly(name, fmt):
    dtype, _ = FORMATS[fmt]
    rows = json_rows(fmt)
    peer = subprocess.Popen([PEER, "push", name, fmt, "3"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        peer.stdin.write(json.dumps({"samples": rows, "stamps": STAMPS}) + "\n")
        peer.stdin.flush()
        found = navo.find_streams("name", name, 1, 10.0)
        assert len(found) == 1 and found[0].channel_format() == navo.ChannelFormat.__members__[fmt]
        with navo.StreamInlet(found[0]) as inlet:
            inlet.open_stream(10.0)
            assert peer.stdout.readline() == "pushed\n"
            values, stamp = inlet.pull_sample(10.0)
            got, stamps = [values if dtype is None else values.tolist()], [stamp]
            while len(got) < len(rows):
                chunk, ts = inlet.pull_chunk(timeout=10.0)
                assert len(ts) > 0
                if dtype is not None:
                    assert chunk.dtype == dtype
                    chunk = chunk.tolist()
                got += chunk
                stamps += ts.tolist()
    finally:
        peer.stdin.close()
        assert peer.wait(30) == 0
    assert got == rows and stamps == STAMPS


@pytest.mark.skipif("ORVESSA_PROGRAM" not in os.environ, reason="the program is not built")
def test_orvessa_on_the_scripted_sensor_reaches_a_python_inlet(name):
    # One tracked person whose joints are all different, at float32 values written in hex.
    joints = np.array([[0.25 * j - 2.0, 1.0 + j / 64.0, 2.0 + j / 8.0, 1.0] for j in range(20)], dtype=np.float32)
    frames = 3
    folder = tempfile.mkdtemp(prefix="orvessa-python-")
    gate = os.path.join(folder, "go")
    frame = "frame\nentry 0 2 7 0\nlevels 0 2\njoints 0 " + " ".join(float(v).hex() for v in joints.ravel()) + "\n"
    with open(os.path.join(folder, "scenario"), "w") as f:
        f.write(f"identifier {name}\ngate {gate}\n" + frame * frames)
    env = dict(os.environ,
               LD_LIBRARY_PATH=os.environ["ORVESSA_FAKE_RUNTIME_DIR"],
               ORVESSA_FAKE_SCENARIO=os.path.join(folder, "scenario"),
               ORVESSA_FAKE_LOG=os.path.join(folder, "calls"))
    program = subprocess.Popen([os.environ["ORVESSA_PROGRAM"]], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL)
    try:
        found = navo.find_streams("source_id", name, 1, 20.0)
        assert len(found) == 1
        with navo.StreamInlet(found[0]) as inlet:
            inlet.open_stream(20.0)
            labels = inlet.info(20.0).desc().child("channels").first_child()
            assert labels.child_value("label") == "HipCenter_X"
            open(gate, "w").close()
            samples, stamps = [], []
            while len(samples) < frames:
                chunk, ts = inlet.pull_chunk(timeout=20.0)
                assert len(ts) > 0
                samples += list(chunk)
                stamps += ts.tolist()
    finally:
        program.terminate()
        program.wait(20)
        shutil.rmtree(folder)
    expected = np.zeros(164, dtype=np.float32)
    expected[:80] = np.column_stack([joints[:, :3], np.full(20, 1.0, dtype=np.float32)]).ravel()
    expected[80] = 7.0
    for sample in samples:
        assert sample.dtype == np.float32 and np.array_equal(sample, expected)
    assert stamps == sorted(stamps) and abs(stamps[-1] - navo.local_clock()) < 10.0
