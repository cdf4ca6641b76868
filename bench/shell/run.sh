#!/usr/bin/env bash
# Start-up of the utility to "✅ Vantrel started successfully!" and its resident
# memory once started, beside a minimal program that only connects to the bus and
# exports one object, measured in the same run on a private bus, in a namespace with
# loopback only. Prints figures; asserts nothing.
# Usage: bench/shell/run.sh <build dir> [runs]
set -euo pipefail
build=$(cd "${1:?usage: bench/shell/run.sh <build dir> [runs]}" && pwd)
runs=${2:-15}
here=$(cd "$(dirname "$0")" && pwd)
exec unshare -rmn /bin/sh -c 'ip link set lo up && exec /usr/bin/python3 "$0" "$@"' \
  "$here/startup.py" "$build/app/vantrel" "$build/bench/shell/minimal-bus-program" "$runs"
