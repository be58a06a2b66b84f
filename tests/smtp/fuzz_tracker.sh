#!/usr/bin/env bash
# Builds the libFuzzer target for the SMTP dialogue tracker with clang
# (-fsanitize=fuzzer,address,undefined) straight from the sources and runs it.
#
#   fuzz_tracker.sh <work dir> [libFuzzer options...]
#
# The test suite runs it for 20 seconds. To fuzz longer by hand, e.g. an hour
# on two workers, keeping the corpus between runs:
#
#   tests/smtp/fuzz_tracker.sh /tmp/fuzz-tracker -max_total_time=3600 -jobs=2 -workers=2
#
# A crash leaves its input as <work dir>/crash-*; replay it with
#   /tmp/fuzz-tracker/fuzz_tracker /tmp/fuzz-tracker/crash-<hash>
# Needs clang++ and its libFuzzer runtime (Debian: clang, libclang-rt-14-dev).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(cd "$here/../../src" && pwd)"
work="${1:?usage: fuzz_tracker.sh <work dir> [libFuzzer options...]}"
shift
CXX="${CXX_FUZZ:-clang++}"

mkdir -p "$work/corpus"
cp -n "$here"/fuzz_tracker_seeds/* "$work/corpus/"
"$CXX" -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" -I"$here/.." \
  "$here/fuzz_tracker.cpp" "$src/smtp/tracker.cpp" \
  -o "$work/fuzz_tracker"

if [ "$#" -eq 0 ]; then
  set -- -max_total_time=20
fi
cd "$work"
exec ./fuzz_tracker -dict="$here/fuzz_tracker.dict" -print_final_stats=1 "$@" corpus
