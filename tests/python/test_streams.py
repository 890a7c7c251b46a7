"""The Python package against itself: every channel format, chunks, errors, the end of a
stream, descriptions and the documentation."""

import inspect
import threading
import time

import numpy as np
import pytest

import navo
from conftest import FORMATS, unique_name


def connected_pair(name, channels=3, rate=100.0, fmt="float32", source_id=""):
    outlet = navo.StreamOutlet(navo.StreamInfo(name, "Test", channels, rate, fmt, source_id))
    found = navo.find_streams("name", name, 1, 10.0)
    assert len(found) == 1
    inlet = navo.StreamInlet(found[0])
    inlet.open_stream(10.0)
    assert outlet.wait_for_consumers(10.0)
    return outlet, inlet


def pull_n(inlet, n, max_samples=1024):
    """Pulls chunks until n samples are in."""
    chunks, stamps = [], []
    while sum(len(c) for c in chunks) < n:
        values, ts = inlet.pull_chunk(timeout=10.0, max_samples=max_samples)
        assert len(values) > 0, "nothing within the timeout"
        chunks.append(values)
        stamps.append(ts)
    return chunks, np.concatenate(stamps)


@pytest.mark.parametrize("fmt", FORMATS)
def test_every_format_round_trips_exactly(name, fmt):
    dtype, rows = FORMATS[fmt]
    outlet, inlet = connected_pair(name, fmt=fmt)
    with outlet, inlet:
        outlet.push_sample(rows[0], timestamp=10.5)
        chunk = rows * 2 if dtype is None else np.array(rows * 2, dtype=dtype)
        outlet.push_chunk(chunk, timestamp=[11.0, 11.25, 11.5, 11.75])

        values, stamp = inlet.pull_sample(10.0)
        assert stamp == 10.5
        chunks, stamps = pull_n(inlet, 4)
        assert stamps.dtype == np.float64 and stamps.tolist() == [11.0, 11.25, 11.5, 11.75]
        if dtype is None:
            assert values == rows[0]
            assert [row for c in chunks for row in c] == rows * 2
        else:
            assert values.dtype == dtype and values.shape == (3,)
            assert values.tolist() == rows[0]
            for c in chunks:
                assert c.dtype == dtype and c.ndim == 2 and c.shape[1] == 3
            assert np.concatenate(chunks).tolist() == rows * 2


def test_a_chunk_without_stamps_is_spaced_back_from_the_last(name):
    outlet, inlet = connected_pair(name, channels=2, rate=4.0, fmt="int32")
    with outlet, inlet:
        # Numbers of another type convert to the stream's.
        outlet.push_chunk(np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]), timestamp=100.0)
        chunks, stamps = pull_n(inlet, 3)
        assert stamps.tolist() == [99.5, 99.75, 100.0]
        assert np.concatenate(chunks).tolist() == [[1, 2], [3, 4], [5, 6]]


def test_pull_chunk_keeps_up_with_1000_hz_of_64_channels(name):
    rate, channels, seconds, per_push = 1000, 64, 3, 10
    total = rate * seconds
    outlet, inlet = connected_pair(name, channels=channels, rate=float(rate))

    def produce():
        start = time.monotonic()
        for k in range(0, total, per_push):
            # Each sample carries its index in every channel.
            chunk = np.repeat(np.arange(k, k + per_push, dtype=np.float32)[:, None], channels, axis=1)
            outlet.push_chunk(chunk)
            delay = start + (k + per_push) / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    producer = threading.Thread(target=produce)
    producer.start()
    got = []
    try:
        while sum(len(c) for c in got) < total:
            values, stamps = inlet.pull_chunk(timeout=5.0)
            assert values.dtype == np.float32 and values.shape == (len(stamps), channels)
            assert len(stamps) > 0, "the stream stalled"
            got.append(values)
    finally:
        producer.join()
    samples = np.concatenate(got)
    assert samples.shape == (total, channels)
    assert np.array_equal(samples[:, 0], np.arange(total, dtype=np.float32))
    assert (samples == samples[:, :1]).all()
    assert inlet.lost_samples() == 0
    outlet.close()
    inlet.close()


BAD_DECLARATIONS = [
    (("", "EEG", 8, 250.0), "navo: stream_info: name must not be empty"),
    (("S", "EEG", 0, 250.0), "navo: stream_info: channel_count must be 1 to 16777216, got 0"),
    (("S", "EEG", 2000000000, 250.0),
     "navo: stream_info: channel_count must be 1 to 16777216, got 2000000000"),
    (("S", "EEG", 1, -1.0), "navo: stream_info: nominal_srate must be finite and not negative, got -1"),
    (("S", "EEG", 1, 1.0, "float"),
     'navo: StreamInfo: unknown channel_format "float"; use float32, double64, string, int32, int16, int8 or int64'),
    (("S", "EEG", 1, 1.0, 99), "navo: stream_info: channel_format 99 is unknown"),
]


@pytest.mark.parametrize("args,message", BAD_DECLARATIONS)
def test_a_bad_declaration_raises_value_error(args, message):
    with pytest.raises(ValueError) as raised:
        navo.StreamInfo(*args)
    assert str(raised.value) == message


def test_a_wrong_push_raises_value_error_and_sends_nothing(name):
    outlet, inlet = connected_pair(name, channels=3)
    with outlet, inlet:
        wrong = [
            (lambda: outlet.push_sample([1.0, 2.0]), "navo: push_sample: a sample of 2 values for a stream of 3 channels"),
            (lambda: outlet.push_sample(np.zeros((1, 3))), "navo: push_sample: a sample is a list or a 1-D array of 3 values"),
            (lambda: outlet.push_chunk(np.zeros((2, 4))), "navo: push_chunk: a sample of 4 values for a stream of 3 channels"),
            (lambda: outlet.push_chunk(np.zeros(3)), "navo: push_chunk: a chunk is a 2-D array, samples x 3 channels"),
            (lambda: outlet.push_chunk(np.zeros((2, 3)), [1.0]), "navo: push_chunk: 1 time stamps for 2 samples"),
        ]
        for push, message in wrong:
            with pytest.raises(ValueError) as raised:
                push()
            assert str(raised.value) == message
        with pytest.raises(ValueError) as raised:
            outlet.push_sample(["a", "b", "c"])
        assert str(raised.value) == "navo: push_sample: the values do not convert to float32; text and numbers do not mix"
        assert inlet.pull_chunk(timeout=0.3)[0].shape == (0, 3)


def test_text_and_numbers_do_not_mix(name):
    outlet, inlet = connected_pair(name, channels=1, fmt="string")
    with outlet, inlet:
        for push in (lambda: outlet.push_sample([1.5]), lambda: outlet.push_chunk([["a"], [2]])):
            with pytest.raises(ValueError) as raised:
                push()
            assert "text and numbers do not mix; the stream's format is string" in str(raised.value)


def test_timeouts(name):
    nowhere = navo.StreamInfo(name, "Test", 3, 10.0)
    with navo.StreamInlet(nowhere) as inlet:
        calls = [
            (lambda: inlet.info(0.2), "navo: stream_inlet::info: no answer within the timeout"),
            (lambda: inlet.open_stream(0.2), "navo: stream_inlet::open_stream: not connected within the timeout"),
            (lambda: inlet.time_correction(0.2), "navo: stream_inlet::time_correction: no estimate within the timeout"),
        ]
        for call, message in calls:
            with pytest.raises(navo.TimeoutError) as raised:
                call()
            assert str(raised.value) == message
            assert isinstance(raised.value, TimeoutError) and isinstance(raised.value, navo.Error)
        # A pull that finds nothing is not an error.
        assert inlet.pull_sample(0.1) == (None, None)
        values, stamps = inlet.pull_chunk(timeout=0.1)
        assert values.shape == (0, 3) and values.dtype == np.float32 and stamps.shape == (0,)


def test_a_stream_that_ends_gives_its_last_samples_then_lost_error(name):
    outlet, inlet = connected_pair(name, channels=1)
    with inlet:
        outlet.push_chunk(np.array([[1.0], [2.0]], dtype=np.float32))
        outlet.close()
        chunks, _ = pull_n(inlet, 2)
        assert np.concatenate(chunks).ravel().tolist() == [1.0, 2.0]
        with pytest.raises(navo.LostError) as raised:
            inlet.pull_sample(10.0)
        assert str(raised.value).startswith("navo: pull_sample: ")
        with pytest.raises(navo.LostError) as raised:
            inlet.pull_chunk(timeout=1.0)
        assert str(raised.value).startswith("navo: pull_chunk: ")
        assert inlet.ended()


def test_closed_outlets_and_inlets_refuse_calls(name):
    with connected_pair(name)[0] as outlet:
        pass
    assert outlet.closed
    with pytest.raises(ValueError, match="navo: the outlet is closed"):
        outlet.push_sample([1.0, 2.0, 3.0])
    inlet = navo.StreamInlet(navo.StreamInfo(name, "Test", 3))
    inlet.close()
    inlet.close()  # closing twice is harmless
    with pytest.raises(ValueError, match="navo: the inlet is closed"):
        inlet.pull_sample(0.0)


def test_a_description_is_built_walked_and_travels(name):
    info = navo.StreamInfo(name, "Mocap", 2, 30.0, navo.ChannelFormat.float32, name + "-cam")
    channels = info.desc().append_child("channels")
    channels.append_child("channel").append_child_value("label", "Head_X").append_child_value("unit", "m")
    channels.append_child("channel").append_child_value("label", "Head_Y")
    assert not info.desc().child("nothing") and info.desc().child("nothing").name() == ""
    assert navo.StreamInfo.from_xml(info.as_xml()).desc().child("channels").first_child().child_value("unit") == "m"

    with navo.StreamOutlet(info) as outlet:
        assert name in [s.name() for s in navo.find_streams(1.0)]
        found = navo.find_streams("source_id", name + "-cam", 1, 10.0)
        assert [f.uid() for f in found] == [outlet.info().uid()]
        with navo.StreamInlet(found[0]) as inlet:
            full = inlet.info(10.0)
            assert inlet.outlet_uid() == outlet.info().uid()
            del found  # the elements keep their declaration alive
            first = full.desc().child("channels").first_child()
            assert [first.child_value("label"), first.next_sibling().child_value("label")] == ["Head_X", "Head_Y"]
            assert first.next_sibling().next_sibling().empty()
            assert first.parent().name() == "channels"
            assert full.channel_format() == navo.ChannelFormat.float32 and full.nominal_srate() == 30.0
            assert abs(inlet.time_correction(10.0)) < 1.0  # one host, one clock


@pytest.mark.parametrize(
    "history, first, missed",
    [("all", 5, 5), (103.0, 5, 2), (105.0, 5, 0), (107.0, 7, 0), (None, 10, 0)],
)
def test_a_late_inlet_gets_what_the_outlet_kept_as_asked(name, history, first, missed):
    # The outlet keeps 5 one-sample messages (header, stamp, one float) of the 10 pushed.
    outlet = navo.StreamOutlet(
        navo.StreamInfo(name, "Test", 1, 100.0, "float32"), history_bytes=5 * (24 + 8 + 4)
    )
    with outlet:
        for k in range(10):
            outlet.push_sample([float(k)], timestamp=100.0 + k)
        with navo.StreamInlet(navo.find_streams("name", name, 1, 10.0)[0], history=history) as inlet:
            inlet.open_stream(10.0)
            outlet.push_sample([10.0], timestamp=110.0)
            chunks, stamps = pull_n(inlet, 11 - first)
            assert np.concatenate(chunks)[:, 0].tolist() == [float(k) for k in range(first, 11)]
            assert inlet.missed_before_first() == missed


@pytest.mark.parametrize("history", ["some", True, [1.0]])
def test_another_history_raises_value_error(name, history):
    with navo.StreamOutlet(navo.StreamInfo(name, "Test", 1, 100.0, "float32")):
        found = navo.find_streams("name", name, 1, 10.0)[0]
        with pytest.raises(ValueError, match="history must be None"):
            navo.StreamInlet(found, history=history)


def test_find_streams_by_an_unknown_property_raises_value_error():
    with pytest.raises(ValueError) as raised:
        navo.find_streams("colour", "red", 1, 1.0)
    assert str(raised.value) == 'navo: find_streams: cannot search by "colour"; use name, type, source_id, hostname or uid'


def test_every_public_call_is_documented():
    undocumented = []
    for name in navo.__all__:
        obj = getattr(navo, name)
        if not (inspect.isclass(obj) or callable(obj)):
            continue
        if not (obj.__doc__ or "").strip():
            undocumented.append(name)
        # Exceptions and the format enumeration bring their members from their bases.
        if inspect.isclass(obj) and not issubclass(obj, BaseException) and obj is not navo.ChannelFormat:
            for attr, member in vars(obj).items():
                if attr.startswith("_") or not callable(member) and not isinstance(member, property):
                    continue
                if not (getattr(member, "__doc__", "") or "").strip():
                    undocumented.append(f"{name}.{attr}")
    assert undocumented == []
    assert "find_streams(prop, value" in navo.find_streams.__doc__
