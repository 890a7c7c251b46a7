#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds the example project against it with
# find_package(navo) and with pkg-config, and streams between its two programs.
set -euo pipefail
build_dir="$1"
source_dir="$2"
cxx_flags="${3:-}"
link_flags="${4:-}"
scratch="$(mktemp -d)"
producer_pid=""
cleanup() {
  if [[ -n "$producer_pid" ]]; then kill "$producer_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
cmake -S "$source_dir/docs/examples/find_package" -B "$scratch/example" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" -DCMAKE_CXX_FLAGS="$cxx_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link_flags" >/dev/null
cmake --build "$scratch/example" >/dev/null

# pkg-config finds the same library.
PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig" pkg-config --exists navo
flags="$(PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig" pkg-config --cflags --libs navo)"
# shellcheck disable=SC2086 # the flags are words
c++ $cxx_flags -o "$scratch/consumer_pc" "$source_dir/docs/examples/find_package/consumer.cpp" \
  $flags $link_flags

export LD_LIBRARY_PATH="$scratch/prefix/lib"
name="find-package-example-$$"
"$scratch/example/example_producer" "$name" 500 &
producer_pid=$!
"$scratch/example/example_consumer" "$name" 500
wait "$producer_pid"
producer_pid=""

"$scratch/example/example_producer" "$name" 10 &
producer_pid=$!
"$scratch/consumer_pc" "$name" 10
wait "$producer_pid"
producer_pid=""
echo "find_package and pkg-config consumers streamed from an installed navo"
