#!/usr/bin/env bash
# Sweep figures: starts a private Xvfb (never the session's display), points DISPLAY
# at it for the bench program only, and stops it by process id afterwards.
set -euo pipefail
build=${1:-build/default}
dir="$build/bench/sweep"
[[ -x $dir/sweep_bench && -x $dir/vtl_bench_x_client ]] || {
  echo "sweep bench not built in $build"; exit 1; }

home=$(mktemp -d)
fifo="$home/displayfd"
mkfifo "$fifo"
Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>"$fifo" 2>/dev/null &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$home"; }
trap cleanup EXIT
read -r number <"$fifo"

# No telemetry, and the sweep counter goes to a throw-away home.
env DISPLAY=":$number" HOME="$home" CI=1 "$dir/sweep_bench" "$dir/vtl_bench_x_client"
