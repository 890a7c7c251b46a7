"""Ctrl-C ends every call that waits, even one that waits forever."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import unique_name

SETUP = """
import sys, navo
name = sys.argv[1]
outlet = navo.StreamOutlet(navo.StreamInfo(name, "Test", 2, 10.0))
inlet = navo.StreamInlet(navo.find_streams("name", name, 1, 10.0)[0])
inlet.open_stream(10.0)
nowhere = navo.StreamInlet(navo.StreamInfo(name + "-nowhere", "Test", 2, 10.0))
print("waiting", flush=True)
"""

WAITS = {
    "pull_sample": "inlet.pull_sample(navo.FOREVER)",
    "pull_chunk": "inlet.pull_chunk(timeout=navo.FOREVER)",
    "info": "nowhere.info(navo.FOREVER)",
    "find_streams": 'navo.find_streams("name", name + "-nowhere")',
    "wait_for_consumers": "navo.StreamOutlet(navo.StreamInfo(name + '-alone', 'Test')).wait_for_consumers(navo.FOREVER)",
}


@pytest.mark.parametrize("call", WAITS)
def test_ctrl_c_ends_a_call_that_waits_forever(call):
    setup = textwrap.dedent(SETUP)
    script = setup + WAITS[call] + "\nprint('returned', flush=True)\n"
    wait_line = setup.count("\n") + 1
    child = subprocess.Popen([sys.executable, "-c", script, unique_name("py-interrupt")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "waiting\n"
        # Give the call time to start waiting, so that the signal meets the wait itself; the
        # traceback below shows that it did.
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=20)
        print(f"{call}: ended {time.monotonic() - sent:.3f} s after SIGINT")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode != 0
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    assert f'File "<string>", line {wait_line}, in <module>' in err, err
