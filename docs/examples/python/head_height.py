"""Prints the head's height of each person in Orvessa's stream, once a second.

From a build:

    PYTHONPATH=build/python /usr/bin/python3 docs/examples/python/head_height.py [--count N]

From an install: with the Debian package, /usr/bin/python3 finds navo by itself; after
`pip install ./python` into a virtual environment, run it with that environment's python3;
after `./dev install PREFIX`, with PYTHONPATH=PREFIX/lib/python3.X/site-packages.

The channels are found from the stream's description, by marker and type, so the example
does not depend on the order of the layout. Heights are the head's y in the camera's space
(meters above the sensor; negative below it). A person whose head is not tracked is skipped.
"""

import argparse

import navo


def head_channels(info):
    """Returns [(y, confidence, tracking id) channel indices] for each person block."""
    people, y, confidence = [], None, None
    channel = info.desc().child("channels").first_child()
    index = 0
    while channel:
        marker, kind = channel.child_value("marker"), channel.child_value("type")
        if marker == "Head" and kind == "PositionY":
            y = index
        elif marker == "Head" and kind == "Confidence":
            confidence = index
        elif kind == "TrackingId":
            people.append((y, confidence, index))  # a person's block ends with its id
        channel = channel.next_sibling()
        index += 1
    return people


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--name", default="Orvessa0", help="the stream's name (Orvessa0)")
    parser.add_argument("--count", type=int, default=0, help="stop after N lines (0: never)")
    args = parser.parse_args()

    found = navo.find_streams("name", args.name, 1, 10.0)
    if not found:
        raise SystemExit(f"no stream {args.name} within 10 s")
    with navo.StreamInlet(found[0]) as inlet:
        people = head_channels(inlet.info(10.0))
        printed, last_printed = 0, None
        while args.count == 0 or printed < args.count:
            samples, stamps = inlet.pull_chunk(timeout=1.0)
            if len(stamps) == 0 or (last_printed is not None and stamps[-1] - last_printed < 1.0):
                continue
            last, last_printed = samples[-1], stamps[-1]
            heads = [
                f"person {p + 1} (id {int(last[i])}): {last[y]:.2f} m"
                for p, (y, c, i) in enumerate(people)
                if last[c] > 0
            ]
            print(f"{last_printed:.3f}  " + ("; ".join(heads) if heads else "nobody"), flush=True)
            printed += 1

if __name__ == "__main__":
    main()
