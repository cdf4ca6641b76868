#!/usr/bin/env bash
# Peak resident memory of the install of a 100 MB update archive: the archive, its
# signature and its SHA-256 are made once, then each way of installing runs in a
# process of its own, so that each peak is its own. Loopback only: the server is the
# test support's.
set -euo pipefail
build=${1:-build/default}
bench="$build/bench/update/update_memory_bench"
[[ -x $bench ]] || { echo "update memory bench not built in $build"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" prepare "$work"
"$bench" in-memory "$work"
"$bench" streamed "$work"
