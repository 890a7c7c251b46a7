"""Publishes a sine wave: stream "PySine", 8 channels at 100 Hz, until Ctrl-C.

From a build:

    PYTHONPATH=build/python /usr/bin/python3 docs/examples/python/sine.py [--seconds S]

From an install: with the Debian package, /usr/bin/python3 finds navo by itself; after
`pip install ./python` into a virtual environment, run it with that environment's python3;
after `./dev install PREFIX`, with PYTHONPATH=PREFIX/lib/python3.X/site-packages.

Each channel k carries sin(2 pi (k + 1) t) for t seconds since the start. Samples are pushed
ten at a time as one 2-D array, each chunk stamped with its last sample's time.
"""

import argparse
import time

import numpy as np

import navo


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--name", default="PySine", help="the stream's name (PySine)")
    parser.add_argument("--seconds", type=float, default=0.0, help="stop after S seconds (0: never)")
    args = parser.parse_args()

    rate, channels, per_chunk = 100.0, 8, 10
    info = navo.StreamInfo(args.name, "Sine", channels, rate, "float32", "sine-example")
    labels = info.desc().append_child("channels")
    for k in range(channels):
        labels.append_child("channel").append_child_value("label", f"sine{k + 1}Hz").append_child_value("unit", "a.u.")

    with navo.StreamOutlet(info) as outlet:
        print(f"publishing {args.name}; Ctrl-C to stop", flush=True)
        start = navo.local_clock()
        sent = 0
        try:
            while args.seconds == 0 or sent < args.seconds * rate:
                t = (sent + np.arange(per_chunk)) / rate
                chunk = np.sin(2 * np.pi * np.outer(t, np.arange(1, channels + 1))).astype(np.float32)
                # Wait until the chunk's last sample is due, then stamp it with that moment.
                due = start + t[-1]
                time.sleep(max(0.0, due - navo.local_clock()))
                outlet.push_chunk(chunk, timestamp=due)
                sent += per_chunk
        except KeyboardInterrupt:
            pass
        print(f"pushed {sent} samples", flush=True)


if __name__ == "__main__":
    main()
