#!/usr/bin/env bash
# The client benchmarks for an earlier commit ("before", built in a scratch folder outside
# the repository, with this tree's benchmark sources and fake service) and for this tree
# ("after"), in one run:
# - the transcription against the fake service, without and with a cost C for every new
#   connection (bench_transcribe);
# - the hostile replies (bench_hostile_replies --replies-only), each of HOSTILE_MIB MiB.
#
#   bench/before_after.sh BEFORE_COMMIT [CHUNKS] [DELAY_MS] [CONNECTION_COST_MS] [HOSTILE_MIB]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
before=${1:?usage: before_after.sh BEFORE_COMMIT [CHUNKS] [DELAY_MS] [CONNECTION_COST_MS] [HOSTILE_MIB]}
chunks=${2:-135}
delay=${3:-200}
cost=${4:-100}
hostile_mib=${5:-64}

scratch=$(mktemp -d /tmp/hudlo-bench-before.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
git -C "$root" archive "$before" | tar -x -C "$scratch"
# The same measurement and the same stand-in service on both sides.
cp "$root/bench/transcribe.cpp" "$root/bench/hostile_replies.cpp" "$scratch/bench/"
cp "$root/tests/support/fake_openrouter.hpp" "$root/tests/support/fake_openrouter.cpp" "$scratch/tests/support/"
cmake -S "$scratch" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$scratch/build" -j8 --target bench_transcribe bench_hostile_replies >/dev/null
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" -j8 --target bench_transcribe bench_hostile_replies fake_openrouter >/dev/null
fake="$root/build/release/tests/fake_openrouter"  # counts connections

bin_of() { if [ "$1" = before ]; then echo "$scratch/build/bench/$2"; else echo "$root/build/release/bench/$2"; fi; }

for c in 0 "$cost"; do
  for side in before after; do
    echo "== transcription, $side, connection cost C = $c ms"
    "$(bin_of "$side" bench_transcribe)" --chunks "$chunks" --delay-ms "$delay" --connection-delay-ms "$c" \
      --fake "$fake" | grep -E '^(chunks|connections|wall|ideal|ratio)'
  done
done
for side in before after; do
  echo "== hostile replies, $side"
  "$(bin_of "$side" bench_hostile_replies)" --mib "$hostile_mib" --replies-only
done
