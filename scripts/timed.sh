#!/usr/bin/env bash
# Runs a stage of `make test` and prints how long it took, so a CI log shows where the
# time goes.
set -uo pipefail
stage=$1
shift
start=$(date +%s)
"$@"
status=$?
echo "== stage \"$stage\": $(($(date +%s) - start)) s, exit $status"
exit $status
