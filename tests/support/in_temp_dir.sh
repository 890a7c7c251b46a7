#!/bin/sh
# Runs a test command with TMPDIR set to a temporary folder of its own, removed once the
# command ended, with whatever it and the programs it started left there: pytest's tmp_path
# folders, the sockets of an outlet whose process a test killed, a browser's profile.
# Usage: in_temp_dir.sh COMMAND [ARG...]; exits with the command's status.
set -u
dir="$(mktemp -d -t navo-test-XXXXXX)" || exit 1
cleanup() {
  chmod -R u+rwx "$dir" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
TMPDIR="$dir" "$@"
