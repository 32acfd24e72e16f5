#!/usr/bin/env bash
# The transcription benchmark for the client of an earlier commit ("before", built in a
# scratch folder outside the repository with this tree's benchmark source) and for this tree
# ("after"), in one run against the same fake service: without and with a cost C for every
# new connection.
#
#   bench/transcribe_before_after.sh BEFORE_COMMIT [CHUNKS] [DELAY_MS] [CONNECTION_COST_MS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
before=${1:?usage: transcribe_before_after.sh BEFORE_COMMIT [CHUNKS] [DELAY_MS] [CONNECTION_COST_MS]}
chunks=${2:-135}
delay=${3:-200}
cost=${4:-100}

scratch=$(mktemp -d /tmp/hudlo-bench-before.XXXXXX)
git -C "$root" archive "$before" | tar -x -C "$scratch"
cp "$root/bench/transcribe.cpp" "$scratch/bench/transcribe.cpp"  # the same measurement on both sides
cmake -S "$scratch" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$scratch/build" -j8 --target bench_transcribe >/dev/null
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" -j8 --target bench_transcribe fake_openrouter >/dev/null
fake="$root/build/release/tests/fake_openrouter"  # the current fake, which counts connections

for c in 0 "$cost"; do
  for side in before after; do
    if [ "$side" = before ]; then bin="$scratch/build/bench/bench_transcribe"; else bin="$root/build/release/bench/bench_transcribe"; fi
    echo "== $side, connection cost C = $c ms"
    "$bin" --chunks "$chunks" --delay-ms "$delay" --connection-delay-ms "$c" --fake "$fake" |
      grep -E '^(chunks|connections|wall|ideal|ratio)'
  done
done
rm -rf "$scratch"
