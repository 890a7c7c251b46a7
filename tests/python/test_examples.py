"""The README's Python example and the examples in docs/examples/python, against Orvessa on
the simulated sensor, in a discovery domain of their own (so that no other Orvessa0 on this
machine answers)."""

import os
import re
import subprocess
import sys

import pytest

SOURCE = os.environ["NAVO_SOURCE_DIR"]
EXAMPLES = os.path.join(SOURCE, "docs", "examples", "python")


@pytest.fixture(scope="module")
def domain():
    """The environment of a discovery domain of this test's own, on a port from its pid.

    The port lies below the kernel's ephemeral range, where the sockets of other tests
    (and the free ports they pick) never are."""
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    port = 20000 + os.getpid() % max(low - 20000, 1)
    env = dict(os.environ, NAVO_DISCOVERY_PORT=str(port))
    env.pop("LD_LIBRARY_PATH", None)  # the program's own runtime: the simulator
    return env


@pytest.fixture(scope="module")
def orvessa(domain):
    if "ORVESSA_PROGRAM" not in os.environ:
        pytest.skip("the program is not built")
    program = subprocess.Popen([os.environ["ORVESSA_PROGRAM"]], env=domain,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    yield program
    program.terminate()
    program.wait(20)


def run(env, *args, timeout=60):
    return subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True,
                          timeout=timeout, check=True).stdout


def test_the_readme_example_receives_orvessas_samples(domain, orvessa):
    with open(os.path.join(SOURCE, "README.md")) as f:
        readme = f.read()
    snippet = re.search(r"```python\n(import navo\n.*?)```", readme, re.S).group(1)
    assert len(snippet.strip().splitlines()) == 3
    # Printed as the snippet prints it: a tuple of a 2-D float32 array and its stamps.
    out = run(domain, "-c", snippet.replace("print(", "result = (") +
              "\nassert result[0].shape[1:] == (164,) and result[0].dtype.name == 'float32'"
              "\nassert len(result[0]) == len(result[1]) >= 1\nprint('ok')")
    assert out == "ok\n"


def test_the_head_height_example_prints_each_person(domain, orvessa):
    out = run(domain, os.path.join(EXAMPLES, "head_height.py"), "--count", "2")
    lines = out.splitlines()
    assert len(lines) == 2
    # The simulator always has someone in view, standing with the head above the floor.
    for line in lines:
        assert re.fullmatch(r"\d+\.\d{3}  person [12] \(id \d+\): -?\d+\.\d\d m(; person 2 \(id \d+\): -?\d+\.\d\d m)?", line), line


CONSUME_SINE = """
import sys, navo, numpy as np
found = navo.find_streams("name", sys.argv[1], 1, 10.0)
assert len(found) == 1
with navo.StreamInlet(found[0]) as inlet:
    assert inlet.info(10.0).desc().child("channels").first_child().child_value("label") == "sine1Hz"
    values, stamps = inlet.pull_chunk(timeout=10.0)
    # A chunk holds what had arrived: it may be the sine's first sample alone, all zero.
    for _ in range(10):
        if np.any(values != 0.0):
            break
        more = inlet.pull_chunk(timeout=10.0)[0]
        if len(more):
            values = np.concatenate([values, more])
assert values.dtype == np.float32 and values.shape[1:] == (8,) and len(values) >= 1
assert np.all(np.abs(values) <= 1.0) and np.any(values != 0.0)
print("ok")
"""


def test_the_sine_example_publishes_a_sine(domain):
    name = f"py-sine-{os.getpid()}"
    producer = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, "sine.py"), "--name", name, "--seconds", "30"],
                                env=domain, stdout=subprocess.PIPE, text=True)
    try:
        assert producer.stdout.readline().startswith("publishing")
        assert run(domain, "-c", CONSUME_SINE, name) == "ok\n"
    finally:
        producer.terminate()
        producer.wait(20)


def test_the_pandas_example_loads_a_recording_of_orvessa(domain, orvessa, tmp_path):
    if "NAVO_TOOL" not in os.environ:
        pytest.skip("the navo command is not built")
    pytest.importorskip("pandas")
    file = tmp_path / "session.navo"
    subprocess.run([os.environ["NAVO_TOOL"], "record", str(file), "--name", "Orvessa0",
                    "--duration", "3"], env=domain, capture_output=True, timeout=60, check=True)
    out = run(domain, os.path.join(EXAMPLES, "recording_to_pandas.py"), str(file))
    head, table = out.split("\n", 1)
    count = int(re.fullmatch(r"Orvessa0: (\d+) samples x 164 channels, 0 lost", head).group(1))
    assert count >= 30  # three seconds at 30 a second, less the search at the start
    # The first columns: the producer's stamp, then the first joint's labels from the
    # description, indexed by the recorder's clock.
    assert table.split()[:5] == ["stamp", "HipCenter_X", "HipCenter_Y", "HipCenter_Z",
                                 "recorder_time"]
    # A stream the recording does not hold: the names it holds, not a traceback.
    missing = subprocess.run([sys.executable, os.path.join(EXAMPLES, "recording_to_pandas.py"),
                              str(file), "--stream", "Nope"], env=domain, capture_output=True,
                             text=True, timeout=60)
    assert missing.returncode == 1
    assert missing.stderr == f"{file} holds no stream named 'Nope'; it holds: Orvessa0\n"
