#!/usr/bin/env bash
# Builds one libFuzzer target with clang (libFuzzer, ASan, UBSan) and runs it
# for a number of seconds on its seed corpus.
#
#   fuzz/run.sh TARGET [SECONDS] [extra libFuzzer flags...]
#
# Targets (fuzz/TARGET_fuzzer.cc; fuzz/TARGET.dict is used when present):
#   ipc_request  a control-channel request line
#   cron         a cron expression, and the occurrence search in odd zones
#   duration     a schedule duration such as "90s"
#   rfc3339      an RFC 3339 date-time, read and written
#   log_line     one line of the log, read and written back
#   snapshot     a snapshot file, read and written back
#   http_response  the whole response of a scheduling service
#
# SECONDS defaults to 60. The compiler is $CXX if set, else the newest
# clang++ found; it must be clang 16 or later (Debian: apt-get install
# clang-19). Work files go to
# build/fuzz/TARGET/ (corpus/ grows as the fuzzer finds new inputs; crash-*
# files land there too). Not part of the tests.
set -euo pipefail

# Per target: the core sources it links (under src/core), the libraries, the
# longest input worth trying, and what ends each seed (request lines end in a
# newline). The seeds themselves are in seeds_TARGET below.
declare -A target_sources=(
  [ipc_request]="ipc/protocol.cc json/reader.cc json/value.cc json/writer.cc utf8.cc"
  [cron]="timer/cron.cc time/zone.cc time/instant.cc error.cc"
  [duration]="timer/duration.cc decimal.cc utf8.cc error.cc"
  [rfc3339]="time/instant.cc"
  [log_line]="events/records.cc json/reader.cc json/value.cc json/writer.cc time/instant.cc timer/schedule.cc timer/cron.cc timer/duration.cc timer/retry.cc time/zone.cc decimal.cc utf8.cc error.cc"
  [http_response]="remote/http.cc remote/tls.cc json/reader.cc json/value.cc json/writer.cc decimal.cc utf8.cc error.cc storage/file_io.cc"
  [snapshot]="storage/snapshot_codec.cc events/records.cc table/state.cc json/reader.cc json/value.cc json/writer.cc time/instant.cc timer/schedule.cc timer/cron.cc timer/duration.cc timer/retry.cc time/zone.cc decimal.cc utf8.cc error.cc"
)
declare -A target_libs=([ipc_request]="" [cron]="-lcctz" [duration]="" [rfc3339]="-lcctz" [log_line]="-lcctz"
                        [snapshot]="-lcctz" [http_response]="-lssl -lcrypto")
declare -A target_max_len=([ipc_request]=4096 [cron]=256 [duration]=64 [rfc3339]=64 [log_line]=2048
                           [snapshot]=8192 [http_response]=4096)
declare -A target_seed_end=([ipc_request]=$'\n' [cron]="" [duration]="" [rfc3339]="" [log_line]="" [snapshot]="" [http_response]="")

# One valid request line per variant and a few shapes the parser must handle.
seeds_ipc_request=(
  '{"cmd":"status","name":"nightly"}'
  '{"cmd":"list"}'
  '{"cmd":"history","name":"a","limit":5}'
  '{"cmd":"history","name":"a","limit":null}'
  '{"limit":18446744073709551615,"name":"a","cmd":"history"}'
  '{"cmd":"shutdown"}'
  '{"cmd":"compact"}'
  '{"cmd":"doctor"}'
  '{"cmd":"runtime_status"}'
  '{"cmd":"auth","token":"s3cret","inner":{"cmd":"list"}}'
  '{"inner":{"name":"x","cmd":"status"},"token":"t","cmd":"auth"}'
  '{"cmd":"auth","token":"a","inner":{"cmd":"auth","token":"b","inner":{"cmd":"doctor","x":[1,{"y":null}]}}}'
  '{"cmd":"status","name":"a\"b\u00e9\n","x":1,"x":2}'
)
# Every item form, names, the day fields' "?", steps, dates that are rare or
# never come, local times that daylight saving skips or repeats, and a few
# texts that are not expressions.
seeds_cron=(
  '*/15 * * * *'
  '0 9 * * mon-fri'
  '0 0 29 2 1'
  '30 2 * * *'
  '0 0 30 2 *'
  '5/15 0-23/2 1,15 jan-mar/2 ?'
  '59 23 31 12 *'
  '0,30 * 30,31 dec SAT'
  '45 1 * 4,10 sun'
  $'0\t0\n* *\r\n*'
  '0 0 * * * *'
  '60 * * * *'
  '* * * jan/2 *'
)
seeds_duration=(
  '90s'
  ' +7m '
  '18446744073709551615s'
  '307445734561825861m'
  '1.5h'
  '1d'
  $'\xc2\xa05m\xe3\x80\x80'  # U+00A0 and U+3000 around it
  '5M'
  '-5s'
  '0s'
)
seeds_rfc3339=(
  '2026-03-02T10:00:00+02:00'
  '2026-03-02t10:00:00.5z'
  '1985-04-12T23:20:50.52Z'
  '2016-12-31T23:59:60Z'
  '2026-03-02 08:00:00.123456789123-05:30'
  '0000-01-01T00:00:00Z'
  '9999-12-31T23:59:59.999999999Z'
  '2026-02-29T08:00:00Z'
  '2026-13-01T08:00'
  '2026-03-02T08:00:00+0200'
)

usage() {
  echo "usage: fuzz/run.sh TARGET [SECONDS] [libFuzzer flags...]; targets: ${!target_sources[*]}" >&2
  exit 2
}
target="${1:-}"
[[ -n "$target" && -v "target_sources[$target]" ]] || usage
shift
seconds="${1:-60}"
shift || true

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/fuzz/$target"
mkdir -p "$out/corpus"

cxx="${CXX:-}"
if [[ -z "$cxx" ]]; then
  for candidate in clang++-21 clang++-20 clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    if command -v "$candidate" >/dev/null; then cxx="$candidate"; break; fi
  done
fi
[[ -n "$cxx" ]] || { echo "no clang++ found" >&2; exit 1; }

flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I "$root/src/core")

# libstdc++ 12 offers <expected> only when __cpp_concepts is 202002L, which
# clang announces from version 19 on; clang 16 to 18 implement what it needs
# but announce 201907L.
probe='#include <expected>
std::expected<int, int> e = 1;'
major="$("$cxx" -dM -E -x c++ /dev/null | sed -n 's/^#define __clang_major__ //p')"
if [[ -z "$major" || "$major" -lt 16 ]]; then
  echo "$cxx is not clang 16 or later, which the C++23 sources need" >&2
  exit 1
fi
if ! echo "$probe" | "$cxx" -std=c++2b -fsyntax-only -x c++ - 2>/dev/null; then
  if echo "$probe" | "$cxx" -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -fsyntax-only -x c++ - 2>/dev/null; then
    flags+=(-U__cpp_concepts -D__cpp_concepts=202002L)
  else
    echo "$cxx cannot compile C++23 <expected> with this standard library" >&2
    exit 1
  fi
fi

sources=("$root/fuzz/${target}_fuzzer.cc")
for source in ${target_sources[$target]}; do sources+=("$root/src/core/$source"); done
read -r -a libs <<< "${target_libs[$target]}"
echo "building $target with $("$cxx" --version | head -1)"
"$cxx" "${flags[@]}" "${sources[@]}" "${libs[@]}" -o "$out/${target}_fuzzer"

# Seeds: the strings above, or the files under fuzz/seeds/TARGET (written
# by a real engine).
if declare -p "seeds_$target" >/dev/null 2>&1; then
  declare -n seeds="seeds_$target"
  i=0
  for seed in "${seeds[@]}"; do
    printf '%s%s' "$seed" "${target_seed_end[$target]}" > "$out/corpus/seed-$i"
    i=$((i + 1))
  done
fi
if [[ -d "$root/fuzz/seeds/$target" ]]; then
  cp "$root/fuzz/seeds/$target"/* "$out/corpus/"
fi

dict=()
[[ -f "$root/fuzz/$target.dict" ]] && dict=(-dict="$root/fuzz/$target.dict")

cd "$out"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "./${target}_fuzzer" -max_total_time="$seconds" "${dict[@]}" \
  -max_len="${target_max_len[$target]}" -print_final_stats=1 "$@" corpus
