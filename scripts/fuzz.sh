#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one briefly from its seed corpus in fuzz/corpus.
# Any crash, leak or sanitizer report fails the script; the input that caused it is kept under
# build/fuzz/artifacts.
#   scripts/fuzz.sh                 every target, FUZZ_SECONDS (default 15) each
#   scripts/fuzz.sh fuzz_json ...   only the named targets
# New inputs found on the way go to a scratch corpus under build/fuzz, never into the seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-15}"
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(fuzz_windows_path fuzz_agent_config fuzz_config_post fuzz_web_config
           fuzz_connection_string fuzz_command_line fuzz_json fuzz_http_request)
fi

echo "==> fuzz: configure and build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# What the leak check must not count (each entry explained in the file).
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

out=build/fuzz/artifacts
mkdir -p "$out"
failed=()
for t in "${targets[@]}"; do
  scratch="build/fuzz/scratch/$t"
  mkdir -p "$scratch"
  echo "==> fuzz: $t for ${seconds}s"
  if ! "build/fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/$t-" "$scratch" "fuzz/corpus/$t" \
      >"build/fuzz/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 60 "build/fuzz/$t.log"
  else
    grep -E '^stat::number_of_executed_units|^Done ' "build/fuzz/$t.log" || true
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failures in: ${failed[*]} (inputs in $out)" >&2
  exit 1
fi
echo "fuzz: no crash, leak or sanitizer report"
