#!@Python_EXECUTABLE@
"""Python against C++: how many 164-channel samples a second pull_chunk takes from the
inlet, and push-to-pull latency at 30 Hz. Figures only; compare them within one run.

Run by ./dev bench from build/bench/, with the package from build/python.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import numpy as np  # noqa: E402

import navo  # noqa: E402

CPP = os.path.join(HERE, "helpers", "navo_python_bench_cpp")
CHANNELS = 164


def connected(name, rate):
    outlet = navo.StreamOutlet(navo.StreamInfo(name, "Bench", CHANNELS, rate))
    inlet = navo.StreamInlet(navo.find_streams("name", name, 1, 10.0)[0])
    inlet.open_stream(10.0)
    return outlet, inlet


def python_drain(count, max_samples):
    """Samples a second pull_chunk takes out of an inlet holding `count` of them."""
    outlet, inlet = connected(f"bench-py-drain-{os.getpid()}-{max_samples}", 1000.0)
    chunk = np.full((32, CHANNELS), 0.5, dtype=np.float32)
    for _ in range(0, count, 32):
        outlet.push_chunk(chunk)
    while inlet.samples_available() < count:
        time.sleep(0.005)
    got = 0
    start = navo.local_clock()
    while got < count:
        values, _ = inlet.pull_chunk(timeout=1.0, max_samples=max_samples)
        got += len(values)
    rate = count / (navo.local_clock() - start)
    inlet.close()
    outlet.close()
    return rate


def python_latency(count):
    outlet, inlet = connected(f"bench-py-latency-{os.getpid()}", 30.0)
    sample = np.full(CHANNELS, 0.5, dtype=np.float32)
    latencies = []
    for _ in range(count):
        time.sleep(1 / 30)
        outlet.push_sample(sample)
        _, stamp = inlet.pull_sample(10.0)
        latencies.append(navo.local_clock() - stamp)
    latencies.sort()
    inlet.close()
    outlet.close()
    return latencies[len(latencies) // 2], latencies[(len(latencies) - 1) * 99 // 100]


def cpp(*args):
    out = subprocess.run([CPP, *map(str, args)], capture_output=True, text=True, check=True).stdout.split()
    return [float(v) for v in out[1::2]]


def main():
    count, runs = 100_000, 3
    print(f"pull rate, {CHANNELS} channels, {count} buffered samples (best of {runs}):")
    cpp_rate = max(cpp("drain", count)[0] for _ in range(runs))
    print(f"  C++ pull_sample          {cpp_rate:12,.0f} samples/s")
    for max_samples in (1024, 32):
        rate = max(python_drain(count, max_samples) for _ in range(runs))
        print(f"  Python pull_chunk({max_samples:4})  {rate:12,.0f} samples/s  {rate / cpp_rate:5.2f} of C++")

    n, rounds = 100, 3
    print(f"push-to-pull latency at 30 Hz, {rounds} alternating rounds of {n} samples (median of rounds):")
    cpp_rounds, py_rounds = [], []
    for _ in range(rounds):
        cpp_rounds.append(cpp("latency", n))
        py_rounds.append(python_latency(n))
    p50, p99 = (float(np.median(column)) for column in zip(*cpp_rounds))
    q50, q99 = (float(np.median(column)) for column in zip(*py_rounds))
    print(f"  C++     p50 {p50 * 1e6:8.1f} us   p99 {p99 * 1e6:8.1f} us")
    print(f"  Python  p50 {q50 * 1e6:8.1f} us   p99 {q99 * 1e6:8.1f} us   ({q50 / p50:.2f} x C++ at p50)")

if __name__ == "__main__":
    main()
