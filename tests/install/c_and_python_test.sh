#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds the C example against it with
# find_package(navo) and runs it, then imports the installed Python package (found through
# its RUNPATH, with no library path set) and streams through it.
set -euo pipefail
build_dir="$1"
source_dir="$2"
python="$3"
python_dir="$4"   # site-packages below the prefix
c_flags="${5:-}"
link_flags="${6:-}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
cmake -S "$source_dir/docs/examples/c" -B "$scratch/c" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" -DCMAKE_C_FLAGS="$c_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link_flags" >/dev/null
cmake --build "$scratch/c" >/dev/null
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/c/c_example" "c-example-$$"

# The build line stream.c gives for an install, as written there (PREFIX filled in), with
# gcc and with clang as C99, and the program it makes runs with no library path set.
line="$(sed -n 's/^ \*   \(cc -std=c99 stream.c \$(PKG_CONFIG_PATH=PREFIX.*\)$/\1/p' \
  "$source_dir/docs/examples/c/stream.c")"
[[ -n "$line" ]] || { echo "stream.c gives no build line for an install" >&2; exit 1; }
mkdir "$scratch/by-hand"
cp "$source_dir/docs/examples/c/stream.c" "$scratch/by-hand/"
for compiler in cc clang; do
  command -v "$compiler" >/dev/null || continue
  command="$compiler ${line#cc }"
  (cd "$scratch/by-hand" && rm -f stream && bash -c "${command//PREFIX/$scratch/prefix}" &&
    env -u LD_LIBRARY_PATH ./stream "c-by-hand-$compiler-$$") ||
    { echo "the build line of stream.c failed with $compiler" >&2; exit 1; }
done

[[ -f "$scratch/prefix/$python_dir/navo/__init__.pyi" ]]
env -u LD_LIBRARY_PATH PYTHONPATH="$scratch/prefix/$python_dir" "$python" - "py-install-$$" <<'PY'
import os
import sys
import navo
assert navo.__file__.startswith(os.environ["PYTHONPATH"] + "/"), navo.__file__
name = sys.argv[1]
with navo.StreamOutlet(navo.StreamInfo(name, "Test", 2, 10.0, "double64")) as outlet:
    with navo.StreamInlet(navo.find_streams("name", name, 1, 10.0)[0]) as inlet:
        inlet.open_stream(10.0)
        outlet.push_sample([0.5, -1.5], 42.0)
        values, stamp = inlet.pull_sample(10.0)
        assert values.tolist() == [0.5, -1.5] and stamp == 42.0, (values, stamp)
# The installed recorder (libnavo_recorder, through the module's RUNPATH) and reader.
import tempfile
import time
with tempfile.TemporaryDirectory() as scratch:
    path = os.path.join(scratch, "trial.navo")
    with navo.StreamOutlet(navo.StreamInfo(name + "-rec", "Test", 1, 10.0, "int32")) as outlet:
        with navo.Recorder(path, names=[name + "-rec"], meta={"subject": "s01"}, quiet=True) as rec:
            assert outlet.wait_for_consumers(30.0)
            outlet.push_sample([7])
            deadline = time.monotonic() + 30
            while sum(s["samples"] for s in rec.streams()) < 1 and time.monotonic() < deadline:
                time.sleep(0.05)
    recording = navo.Recording(path)
    assert recording.meta == {"subject": "s01"}, recording.meta
    assert recording.streams[0].values.tolist() == [[7]], recording.streams[0].values
print("installed Python package streamed from", navo.__file__)
PY
