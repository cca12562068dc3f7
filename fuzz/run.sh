#!/usr/bin/env bash
# Runs the decoder fuzz target for about 30 seconds on a copy of the seed corpus, so
# that the inputs it finds never land in the repository. Crash inputs are kept in the
# build directory.
set -euo pipefail

build=${1:?usage: fuzz/run.sh <build-dir>}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -R "$here/corpus" "$work/corpus"

"$build/decode_fuzzer" -max_total_time=30 -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -artifact_prefix="$build/" -print_final_stats=1 "$work/corpus"
