#!/usr/bin/env bash
# Runs a stage of `make test` and prints its wall-clock and CPU time, so that a CI log shows
# where the time goes.
set -uo pipefail
stage=$1
shift
TIMEFORMAT="== stage \"$stage\": %0R s wall, %0U s user, %0S s sys"
time "$@"
