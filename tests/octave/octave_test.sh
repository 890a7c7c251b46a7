#!/usr/bin/env bash
# The Octave binding in real octave-cli, in a discovery domain of its own: receives every
# channel format from a C++ peer (navo_octave_peer), Orvessa on the simulator beside a
# recording of it (the samples Octave pulled must be in the recording bit for bit), and
# what Octave publishes as `navo echo` receives it.
#   octave_test.sh OCTAVE_DIR PEER ORVESSA NAVO SOURCE_DIR
set -euo pipefail
octave_dir="$1"
peer="$2"
orvessa="$3"
navo="$4"
source_dir="$5"
scratch="$(mktemp -d)"
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# A port below the kernel's ephemeral range, from this shell's pid, so that no other test's
# streams answer.
low="$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)"
export NAVO_DISCOVERY_PORT=$((20000 + $$ % (low - 20000)))
name="octave-$$"
sim_id="octave-sim-$$"
unset LD_LIBRARY_PATH  # the program's own runtime: the simulator

cd "$scratch"  # octave-cli saves its workspace into its folder when it is killed
octave() {
  octave-cli --norc --no-history --no-window-system \
    --eval "addpath('$octave_dir'); addpath('$source_dir/tests/octave'); $1"
}

mkfifo "$scratch/peer-stdin"
"$peer" "$name" <"$scratch/peer-stdin" >"$scratch/peer.out" &
pids+=($!)
exec 3>"$scratch/peer-stdin"

ORVESSA_SIM_ID="$sim_id" "$orvessa" >/dev/null &
pids+=($!)
"$navo" record "$scratch/orvessa.navo" --source-id "$sim_id-0" --duration 8 2>"$scratch/record.err" &
record_pid=$!
pids+=($record_pid)

"$navo" echo "$name-octave" --count 4 --wait 60 --json >"$scratch/echo.out" &
echo_pid=$!
pids+=($echo_pid)

octave "octave_test('live', '$name', '$sim_id-0', '$scratch')"
wait "$echo_pid"
wait "$record_pid" || { cat "$scratch/record.err"; exit 1; }
octave "octave_test('recording', '$name', '$sim_id-0', '$scratch')"

# What Octave pushed, as the C++ side received it: every double exact, stamps as given.
/usr/bin/python3 - "$scratch/echo.out" <<'PY'
import json, sys
import math
lines = [json.loads(line) for line in open(sys.argv[1])]
want = [[0.1, math.pi, 1], [1 / 3, -0.0, 2], [-2.5e-300, 7, 3], [1e300, 2.0**-1074, 4]]
stamps = [2000.5, 2000.75, 2001.125, 2001.5]
got = [[line["values"][label] for label in "abc"] for line in lines]
assert got == want, got
assert [line["timestamp"] for line in lines] == stamps, lines
PY
# Ctrl-C ends a pull that would wait forever, at once: Octave checks for it between the
# binding's waits, which are kept short. (SIGINT is set back to its default for octave-cli:
# a background job of a script starts with it ignored.)
/usr/bin/python3 - "$octave_dir" "$name" <<'PY'
import signal, subprocess, sys, time
octave_dir, name = sys.argv[1], sys.argv[2]
script = (f"addpath('{octave_dir}'); o = navo.Outlet('{name}-quiet', 'Test', 1, 0, 'float32', '');"
          f"inlet = navo.Inlet(navo.find_streams('name', '{name}-quiet', 1, 30)); inlet.open_stream(30);"
          "disp('waiting'); fflush(stdout); [x, t] = inlet.pull_sample(); disp('returned');")
octave = subprocess.Popen(["octave-cli", "--norc", "--no-history", "--no-window-system", "--eval", script],
                          stdout=subprocess.PIPE, text=True,
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
try:
    assert octave.stdout.readline() == "waiting\n"
    octave.send_signal(signal.SIGINT)
    sent = time.monotonic()
    rest = octave.communicate(timeout=20)[0]
    print(f"Ctrl-C ended a pull that waits forever within {time.monotonic() - sent:.2f} s")
    assert "returned" not in rest and octave.returncode != 0, (rest, octave.returncode)
finally:
    octave.kill()
PY
echo "octave received every format and Orvessa exactly, and published to C++"
