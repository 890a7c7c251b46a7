"""The package at the edges of a run: exit while a thread waits, a forked child, no-wait timeouts."""

import math
import multiprocessing
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import navo
from conftest import unique_name

DAEMON_WAITS = {
    "pull_sample": "inlet.pull_sample(navo.FOREVER)",
    "pull_chunk": "inlet.pull_chunk(timeout=navo.FOREVER)",
    "find_streams": 'navo.find_streams("name", name + "-nowhere")',
    "wait_for_consumers": "alone.wait_for_consumers(navo.FOREVER)",
}


@pytest.mark.parametrize("call", DAEMON_WAITS)
def test_the_interpreter_exits_cleanly_while_a_daemon_thread_waits(call):
    script = textwrap.dedent(f"""
        import sys, threading, time, navo
        name = sys.argv[1]
        outlet = navo.StreamOutlet(navo.StreamInfo(name, "Test", 2, 10.0))
        inlet = navo.StreamInlet(navo.find_streams("name", name, 1, 10.0)[0])
        inlet.open_stream(10.0)
        alone = navo.StreamOutlet(navo.StreamInfo(name + "-alone", "Test"))
        started = threading.Event()
        def wait():
            started.set()
            {DAEMON_WAITS[call]}
        threading.Thread(target=wait, daemon=True).start()
        started.wait()
        time.sleep(0.2)  # into the wait itself
        print("exiting", flush=True)
    """)
    # It aborted every time; a few runs show that it no longer does.
    for run in range(3):
        done = subprocess.run([sys.executable, "-c", script, unique_name("py-exit")],
                              capture_output=True, text=True, timeout=60)
        assert done.stdout == "exiting\n", done.stderr
        assert done.returncode == 0, f"run {run}: status {done.returncode}: {done.stderr}"
        assert "terminate" not in done.stderr, done.stderr


def _child_round_trip(parent_outlet, results):
    """In a forked child: the parent's outlet is refused, a new pair of the child's works."""
    try:
        try:
            parent_outlet.push_sample([9.0])
            results.put("the parent's outlet pushed in the child")
            return
        except navo.Error as e:
            if "before this process forked" not in str(e):
                results.put(f"unexpected message: {e}")
                return
        name = unique_name("py-forked")
        outlet = navo.StreamOutlet(navo.StreamInfo(name, "Test", 1, 100.0))
        inlet = navo.StreamInlet(navo.find_streams("name", name, 1, 10.0)[0])
        inlet.open_stream(10.0)
        if not outlet.wait_for_consumers(10.0):
            results.put("no consumer came")
            return
        outlet.push_sample([3.0])
        sample, stamp = inlet.pull_sample(10.0)
        results.put("" if stamp is not None and sample[0] == 3.0 else f"got {sample}")
    except Exception as e:  # reported to the parent, which fails the test
        results.put(f"{type(e).__name__}: {e}")


def test_a_child_forked_after_use_gets_a_library_of_its_own(name):
    outlet = navo.StreamOutlet(navo.StreamInfo(name, "Test", 1, 100.0))
    inlet = navo.StreamInlet(navo.find_streams("name", name, 1, 10.0)[0])
    inlet.open_stream(10.0)
    assert outlet.wait_for_consumers(10.0)
    outlet.push_sample([1.0])
    assert inlet.pull_sample(10.0)[1] is not None

    fork = multiprocessing.get_context("fork")
    for _ in range(3):
        results = fork.Queue()
        child = fork.Process(target=_child_round_trip, args=(outlet, results))
        child.start()
        child.join(60)
        if child.is_alive():
            child.kill()
            child.join()
            pytest.fail("the forked child hung")
        assert child.exitcode == 0
        assert results.get(timeout=10) == ""

    outlet.push_sample([4.0])
    sample, _ = inlet.pull_sample(10.0)
    np.testing.assert_array_equal(sample, [4.0])


@pytest.mark.parametrize("timeout", [math.nan, -1.0, -math.inf])
def test_nan_and_negative_timeouts_do_not_wait(name, timeout):
    outlet = navo.StreamOutlet(navo.StreamInfo(name, "Test", 1, 100.0))
    inlet = navo.StreamInlet(navo.find_streams("name", name, 1, 10.0)[0])
    inlet.open_stream(10.0)
    # Each waited for ever on NaN, deaf to Ctrl-C.
    assert inlet.pull_sample(timeout) == (None, None)
    samples, stamps = inlet.pull_chunk(timeout=timeout)
    assert len(samples) == 0 and len(stamps) == 0
    alone = navo.StreamOutlet(navo.StreamInfo(name + "-alone", "Test"))
    assert alone.wait_for_consumers(timeout) is False
    assert navo.find_streams("name", name + "-nobody", 1, timeout) == []
    nowhere = navo.StreamInlet(navo.StreamInfo(name + "-nowhere", "Test"))
    with pytest.raises(navo.TimeoutError):
        nowhere.info(timeout)
