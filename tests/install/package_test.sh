#!/usr/bin/env bash
# Checks a Debian package of the project: its declared version and dependencies, then,
# unpacked into a scratch root (dpkg-deb -x, nothing installed on the system), the program
# streams on its simulator, the navo command reads that stream, the Python package and the
# Octave package from the root receive it, and navo.pc points into the root with no -std.
#   package_test.sh DEB VERSION [debian]   debian: also require Debian's own layout (/usr
#                                          with multiarch libraries, dist-packages)
set -euo pipefail
deb="$1"
version="$2"
layout="${3:-}"
scratch="$(mktemp -d)"
program_pid=""
cleanup() {
  if [[ -n "$program_pid" ]]; then kill "$program_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == orvessa ]] || fail "package name $(field Package)"
[[ "$(field Version)" == "$version-"* ]] || fail "version $(field Version), not $version-*"
depends="$(field Depends)"
for needed in libzmq5 libpugixml1v5 libsqlite3-0 libstdc++6 python3-numpy "python3 (>= "; do
  [[ "$depends" == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
usr="$root/usr"
for f in bin/orvessa bin/navo include/navo/navo.h include/navo/navo.hpp \
         include/orvessa/sensor/runtime.hpp share/doc/orvessa/README.md \
         share/doc/orvessa/examples/c/stream.c share/navo/viewer/index.html; do
  [[ -e "$usr/$f" ]] || fail "the package lacks /usr/$f"
done
libnavo="$(find "$usr/lib" -name 'libnavo.so.0' -print -quit)"
[[ -n "$libnavo" ]] || fail "the package lacks libnavo.so.0"
libdir="$(dirname "$libnavo")"
for f in liborvessa_sensor.so.1 orvessa/replay/liborvessa_sensor.so.1 cmake/navo/navoConfig.cmake \
         cmake/orvessa_sensor/orvessa_sensorConfig.cmake pkgconfig/navo.pc; do
  [[ -e "$libdir/$f" ]] || fail "the package lacks ${libdir#"$root"}/$f"
done
python_dir="$(dirname "$(dirname "$(find "$usr/lib" -path '*/navo/__init__.py' -print -quit)")")"
[[ "$python_dir" != . ]] || fail "the package lacks the Python package"
if [[ "$layout" == debian ]]; then
  [[ "$python_dir" == "$usr/lib/python3/dist-packages" ]] ||
    fail "the Python package is in ${python_dir#"$root"}, where Debian's python3 does not look"
  [[ "$libdir" == "$usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)" ]] ||
    fail "the libraries are in ${libdir#"$root"}"
fi

# The unpacked program finds its libraries in the root, not on the system.
loads_from() {  # PROGRAM LIBRARY: the folder the loader takes LIBRARY from for PROGRAM
  dirname "$(realpath "$(ldd "$1" | awk -v lib="$2" '$1 == lib { print $3 }')")"
}
[[ "$(loads_from "$usr/bin/orvessa" liborvessa_sensor.so.1)" == "$(realpath "$libdir")" ]] ||
  fail "orvessa does not load its simulator from the package: $(ldd "$usr/bin/orvessa")"
[[ "$(loads_from "$usr/bin/navo" libnavo.so.0)" == "$(realpath "$libdir")" ]] ||
  fail "navo does not load libnavo from the package: $(ldd "$usr/bin/navo")"

pc() { PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config "$@" navo; }
[[ "$(realpath -m "$(pc --variable=includedir)")" == "$(realpath "$usr/include")" &&
   "$(realpath -m "$(pc --variable=libdir)")" == "$(realpath "$libdir")" &&
   "$(pc --cflags --libs)" != *-std* ]] || fail "navo.pc gives: $(pc --cflags --libs)"

low="$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)"
export NAVO_DISCOVERY_PORT=$((20000 + $$ % (low - 20000)))
sim_id="package-$$"
unset LD_LIBRARY_PATH
"$usr/bin/navo" --version | grep -q "$version" || fail "navo --version: $("$usr/bin/navo" --version)"
ORVESSA_SIM_ID="$sim_id" "$usr/bin/orvessa" >"$scratch/program.out" &
program_pid=$!
"$usr/bin/navo" echo --source-id "$sim_id-0" --count 3 --wait 20 >"$scratch/echo.out"
[[ "$(wc -l <"$scratch/echo.out")" -eq 3 ]] || fail "navo echo: $(cat "$scratch/echo.out")"
grep -q "HipCenter_X=" "$scratch/echo.out" || fail "navo echo: $(cat "$scratch/echo.out")"

env -u PYTHONHOME PYTHONPATH="$python_dir" /usr/bin/python3 - "$sim_id-0" "$python_dir" <<'PY'
import sys
import navo
assert navo.__file__.startswith(sys.argv[2] + "/"), navo.__file__
assert hasattr(navo, "Recording")
with navo.StreamInlet(navo.find_streams("source_id", sys.argv[1], 1, 20.0)[0]) as inlet:
    values, stamp = inlet.pull_sample(20.0)
    assert values.shape == (164,) and values.dtype.name == "float32", values
PY

octave_dir="$usr/share/octave/site/m/navo"
if [[ -e "$octave_dir/navo_mex.mex" ]] && command -v octave-cli >/dev/null; then
  octave-cli --norc --no-history --no-window-system --eval "
    addpath('$octave_dir');
    assert(strcmp(navo.library_version(), '$version'));
    s = navo.find_streams('source_id', '$sim_id-0', 1, 20);
    inlet = navo.Inlet(s);
    [x, t] = inlet.pull_sample(20);
    assert(isa(x, 'single') && isequal(size(x), [164 1]) && numel(t) == 1);"
fi
kill -TERM "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=""
grep -q "1 sensors found\." "$scratch/program.out" || fail "orvessa said: $(cat "$scratch/program.out")"
echo "the unpacked package $(basename "$deb") streamed, with its Python and Octave packages"
