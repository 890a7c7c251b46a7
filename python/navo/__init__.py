"""navo: find, publish and receive sample streams.

A consumer finds a stream, opens an inlet and pulls samples with their time stamps::

    import navo
    inlet = navo.StreamInlet(navo.find_streams("name", "Orvessa0")[0])
    samples, stamps = inlet.pull_chunk(timeout=1.0)   # (n, 164) float32, (n,) float64

A producer declares a stream and pushes into an outlet::

    info = navo.StreamInfo("MySine", "Test", 1, 100.0, "float32", "sine-1")
    with navo.StreamOutlet(info) as outlet:
        outlet.push_sample([0.5])

Time stamps are on the producer's local_clock(); add StreamInlet.time_correction() to map
them onto this process's clock. Waiting calls release the GIL and answer Ctrl-C within a
tenth of a second. The library's failures raise navo.TimeoutError, navo.LostError and
navo.ConfigError (all navo.Error), and bad arguments ValueError, with the library's messages.
"""

from navo._navo import (
    FOREVER,
    IRREGULAR_RATE,
    PROTOCOL_VERSION,
    ChannelFormat,
    ConfigError,
    Error,
    LostError,
    Recorder,
    StreamInfo,
    StreamInlet,
    StreamOutlet,
    TimeoutError,
    XmlElement,
    find_streams,
    library_version,
    local_clock,
)

__all__ = [
    "FOREVER",
    "IRREGULAR_RATE",
    "PROTOCOL_VERSION",
    "ChannelFormat",
    "ConfigError",
    "Error",
    "LostError",
    "Recorder",
    "StreamInfo",
    "StreamInlet",
    "StreamOutlet",
    "TimeoutError",
    "XmlElement",
    "find_streams",
    "library_version",
    "local_clock",
]

__version__ = library_version()

# The recording reader is a module of its own beside this package; where it is installed,
# its Recording class is navo.Recording as well.
try:
    from navo_recording import Recording  # noqa: F401
except ModuleNotFoundError as missing:
    if missing.name != "navo_recording":
        raise
else:
    __all__.append("Recording")
