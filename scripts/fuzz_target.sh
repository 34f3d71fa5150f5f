#!/usr/bin/env bash
# fuzz_target.sh PROGRAM FUZZ_SOURCE_DIR FOUND_DIR NAME SECONDS: runs one fuzz target over its
# committed corpus, then for SECONDS on new input. New inputs land in FOUND_DIR/NAME; a crash
# leaves its input in FOUND_DIR/NAME-crashes and fails the run.
set -euo pipefail
program=$1 source=$2 found=$3 name=$4 seconds=$5
mkdir -p "$found/$name" "$found/$name-crashes"
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1
      -artifact_prefix="$found/$name-crashes/")
[[ -f "$source/$name.dict" ]] && args+=(-dict="$source/$name.dict")
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$program" "${args[@]}" "$found/$name" "$source/corpus/$name"
