#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 (Debian: clang-16, libclang-rt-16-dev); g++ has no
# libFuzzer. Each target is compiled with only the sources of src/ it needs, with AddressSanitizer
# and UndefinedBehaviorSanitizer.
#
#   fuzz/build.sh [OUT_DIR]        default OUT_DIR: build-libfuzzer beside fuzz/
#
# Then, for example (libFuzzer adds what it finds to the first folder, so fuzz a copy of the saved
# corpus and merge back only what widens coverage):
#   mkdir -p /tmp/rr && cp fuzz/corpus/request_reader/* /tmp/rr/
#   build-libfuzzer/request_reader_fuzz /tmp/rr -dict=fuzz/request_reader.dict \
#       -max_len=70000 -max_total_time=600
#   build-libfuzzer/request_reader_fuzz -merge=1 -use_counters=0 fuzz/corpus/request_reader /tmp/rr
#   build-libfuzzer/request_reader_fuzz FILE       # replays one input, e.g. a crash-* artifact
# While a known fault is still open, -fork=1 -ignore_crashes=1 keeps the run going past it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-libfuzzer}"
mkdir -p "$out"

cxx="${CXX_FUZZ:-clang++-16}"
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "build.sh: $cxx not found; install clang-16 and libclang-rt-16-dev" >&2
  exit 1
fi

# clang 16 calls C++23 "c++2b", and compiles libstdc++ 12's <expected> only when told that concepts
# are complete.
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src")

# target name, then the sources of src/ it needs and the libraries it links (-l...)
build() {
  local name="$1"
  shift
  local sources=() libraries=()
  for s in "$@"; do
    case "$s" in
      -l*) libraries+=("$s") ;;
      *) sources+=("$root/src/$s") ;;
    esac
  done
  echo "build.sh: $out/${name}_fuzz"
  "$cxx" "${flags[@]}" "$root/fuzz/${name}_fuzz.cpp" "${sources[@]}" \
    ${libraries[@]+"${libraries[@]}"} -o "$out/${name}_fuzz"
}

build request_reader platform/http_head.cpp platform/text.cpp platform/json.cpp web/request_reader.cpp
build extract_archive update/extract_archive.cpp update/zip_archive.cpp update/bundle_writer.cpp \
  update/entry_mode.cpp update/release_layout.cpp platform/files.cpp -lzip -lpthread
build release_manifest platform/json.cpp platform/text.cpp platform/url.cpp platform/idna.cpp \
  config/backend_url.cpp update/release_layout.cpp update/release_manifest.cpp -lidn2
