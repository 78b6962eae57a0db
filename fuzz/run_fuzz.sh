#!/bin/sh
# run_fuzz.sh FUZZER SEEDS SECONDS: fuzzes for SECONDS from the seed command
# lines; new inputs and any crash file go to a temporary directory (a crash
# file is printed before it is removed). Fails on any crash, sanitizer report,
# leak or disagreement with the reference parser.
fuzzer=$1
seeds=$2
seconds=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/gather-fuzz.XXXXXX")
mkdir "$work/corpus"
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=512 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
status=$?
for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
  [ -e "$crash" ] || continue
  echo "run_fuzz: input that failed ($crash), one word per line:"
  od -c "$crash" | head -20
done
rm -rf "$work"
exit $status
