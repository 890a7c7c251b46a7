"""Load one stream of a navo recording into a pandas DataFrame.

    recording_to_pandas.py session.navo [--stream NAME]

From a build, with Debian's Python (which has numpy and pandas from python3-pandas):

    PYTHONPATH=build/python /usr/bin/python3 docs/examples/python/recording_to_pandas.py FILE

From an install: with the Debian package, /usr/bin/python3 finds navo by itself; after
`pip install ./python` into a virtual environment, that environment's python3; after
`./dev install PREFIX`, PYTHONPATH=PREFIX/lib/python3.X/site-packages.

The frame is indexed by each sample's time on the recorder's clock, so frames of several
streams of one recording line up; its columns are the channel labels of the stream's
description (repeated labels, such as the second person's joints, get ".1").
"""

import argparse
import sys

import pandas as pd

import navo


def channel_labels(stream):
    """The description's channel labels, made unique, or ch0, ch1, ... where it has none."""
    labels = []
    channels = stream.description.find("channels")
    if channels is not None:
        labels = [c.findtext("label") or "" for c in channels.findall("channel")]
    if len(labels) != stream.channel_count or not all(labels):
        labels = [f"ch{k}" for k in range(stream.channel_count)]
    seen, unique = {}, []
    for label in labels:
        n = seen.get(label, 0)
        seen[label] = n + 1
        unique.append(label if n == 0 else f"{label}.{n}")
    return unique


def to_frame(stream):
    frame = pd.DataFrame(stream.values, columns=channel_labels(stream))
    frame.insert(0, "stamp", stream.stamps)
    frame.index = pd.Index(stream.recorder_stamps, name="recorder_time")
    return frame


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--stream", help="the stream's name (default: the first one recorded)")
    args = parser.parse_args()
    recording = navo.Recording(args.file)
    names = recording.streams.names()
    if not names:
        sys.exit(f"{args.file} holds no stream")
    if args.stream is not None and args.stream not in names:
        sys.exit(f"{args.file} holds no stream named {args.stream!r}; it holds: "
                 + ", ".join(names))
    stream = recording.streams[args.stream] if args.stream else recording.streams[0]
    frame = to_frame(stream)
    print(f"{stream.name}: {len(frame)} samples x {stream.channel_count} channels, "
          f"{stream.lost} lost")
    print(frame.iloc[:, :4].head().to_string())


if __name__ == "__main__":
    main()
