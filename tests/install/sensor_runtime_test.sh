#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds docs/examples/sensor_runtime against the
# install alone, runs the installed program on that runtime, and reads its stream with the
# installed navo.
set -euo pipefail
build_dir="$1"
source_dir="$2"
scratch="$(mktemp -d)"
program_pid=""
cleanup() {
  if [[ -n "$program_pid" ]]; then kill "$program_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
cmake -S "$source_dir/docs/examples/sensor_runtime" -B "$scratch/runtime" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/runtime" >/dev/null
test -f "$scratch/runtime/lib/liborvessa_sensor.so.1"

LD_LIBRARY_PATH="$scratch/runtime/lib" "$scratch/prefix/bin/orvessa" >"$scratch/program.out" &
program_pid=$!
"$scratch/prefix/bin/navo" echo --source-id example-runtime-0 --count 3 --wait 20 >"$scratch/echo.out"
kill -TERM "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=""
test "$(wc -l <"$scratch/echo.out")" -eq 3
grep -q " 1 sensors found\." "$scratch/program.out" || { cat "$scratch/program.out"; exit 1; }
echo "the installed program streamed from a runtime built against the install"
