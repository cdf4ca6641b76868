#!/usr/bin/env bash
# Start-up of the utility to "✅ Vantrel started successfully!", its resident memory
# at that line and its threads at rest, then its resident memory and threads at rest
# some time after the start with its first events sent, each beside a minimal program
# that only connects to the bus and exports one object, measured in the same run on a
# private bus, in a namespace with loopback only. Prints figures; asserts nothing.
# Usage: bench/shell/run.sh <build dir> [runs] [settled runs] [settle seconds]
# (defaults 15, 3 and 60; VANTREL_BENCH_SETTLE sets the seconds for quick runs).
set -euo pipefail
build=$(cd "${1:?usage: bench/shell/run.sh <build dir> [runs] [settled runs] [settle seconds]}" && pwd)
runs=${2:-15}
settled_runs=${3:-3}
settle=${4:-${VANTREL_BENCH_SETTLE:-60}}
here=$(cd "$(dirname "$0")" && pwd)
exec unshare -rmn /bin/sh -c 'ip link set lo up && exec /usr/bin/python3 "$0" "$@"' \
  "$here/startup.py" "$build/app/vantrel" "$build/tests/e2e/vantrel-loopback" \
  "$build/bench/shell/minimal-bus-program" "$runs" "$settled_runs" "$settle"
