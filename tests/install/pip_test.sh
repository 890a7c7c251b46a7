#!/usr/bin/env bash
# pip install ./python as a user does it: a clean copy of the sources (what git tracks, as it
# stands), a fresh virtual environment of Debian's Python that sees Debian's numpy, pip with
# no index and no build isolation (nothing is fetched), then the installed package receives
# a stream from a C++ producer and reads nothing from the source or build tree.
#   pip_test.sh SOURCE_DIR PYTHON PEER
set -euo pipefail
source_dir="$1"
python="$2"
peer="$3"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

mkdir "$scratch/src"
git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
  (cd "$source_dir" && tar -c --null -T - -f -) | tar -x -C "$scratch/src"
"$python" -m venv --system-site-packages "$scratch/venv"
# Only this command line tells pip where to look: no configured index or wheel folder.
env -u PIP_FIND_LINKS -u PIP_INDEX_URL -u PIP_EXTRA_INDEX_URL PIP_CONFIG_FILE=/dev/null \
  "$scratch/venv/bin/pip" install --no-build-isolation --no-index "$scratch/src/python" \
  >"$scratch/pip.log" 2>&1 || { cat "$scratch/pip.log"; exit 1; }

cd "$scratch"
env -u PYTHONPATH -u LD_LIBRARY_PATH "$scratch/venv/bin/python" - "$peer" "pip-$$" <<'PY'
import json
import subprocess
import sys

import navo

peer, name = sys.argv[1], sys.argv[2]
site = sys.prefix + "/lib/"
assert navo.__file__.startswith(site), navo.__file__
assert navo._navo.__file__.startswith(site), navo._navo.__file__
assert hasattr(navo, "Recording")
samples = [[0.1, -2.5e-300, 1 / 3], [1e300, 5e-324, -0.0]]
stamps = [10.25, 10.5]
with subprocess.Popen([peer, "push", name, "double64", "3"], stdin=subprocess.PIPE,
                      stdout=subprocess.PIPE, text=True) as producer:
    producer.stdin.write(json.dumps({"samples": samples, "stamps": stamps}) + "\n")
    producer.stdin.flush()
    with navo.StreamInlet(navo.find_streams("name", name, 1, 30.0)[0]) as inlet:
        inlet.open_stream(30.0)
        got, got_stamps = [], []
        while len(got) < 2:
            values, at = inlet.pull_chunk(timeout=30.0)
            assert len(values), "nothing within 30 s"
            got += values.tolist()
            got_stamps += at.tolist()
    assert producer.stdout.readline() == "pushed\n"
    producer.stdin.close()
assert got == samples and got_stamps == stamps, (got, got_stamps)
print(f"pip-installed navo {navo.__version__} received a stream in {sys.prefix}")
PY
