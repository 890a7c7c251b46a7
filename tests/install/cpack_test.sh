#!/usr/bin/env bash
# Packages this build with CPack into a scratch folder and checks the package
# (package_test.sh). ./dev package makes and checks the real one, from a build of its own
# configured for /usr.
#   cpack_test.sh BUILD_DIR VERSION
set -euo pipefail
build_dir="$1"
version="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cpack --config "$build_dir/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
"$(dirname "$0")/package_test.sh" "$scratch"/orvessa_*.deb "$version"
