#!/usr/bin/env bash
# Publish benchmark: quarrydon-publish against `zip -r -q` on the same game folder (the content of
# the update bench's 500 MB release: about 3,000 files, 60% of the bytes random), both writing
# their archive into a fresh folder on the same file system, alternating, median of ROUNDS rounds.
# Target: quarrydon-publish takes at most 0.6 of zip's time (it compresses on every core; zip on
# one). The floor printed beside them is reading the folder and writing an archive of the same
# size without compressing (`zip -r -q -0`).
#
# Needs Debian's zip and libarchive-tools, python3, cmake, ninja-build and g++ (it installs
# nothing itself), and the release archive that bench/update/run.sh generates (it makes it the
# same way when it is missing).
#
# Usage: bench/publish/run.sh
# Settings (environment): ROUNDS (5, at least 3), SIZE_MB (500), DATA_DIR (build/bench-data).
set -u -o pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../common.sh
source "$here/../common.sh"
repo="$(cd "$here/../.." && pwd)"
rounds="${ROUNDS:-5}"
size_mb="${SIZE_MB:-500}"
data_dir="${DATA_DIR:-$repo/build/bench-data}"
build_dir="$repo/build/bench"
publisher="$build_dir/publish/quarrydon-publish"

say() { printf '%s\n' "$*"; }
median() { tr ' ' '\n' <<<"$*" | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
die() { printf 'publish bench: %s\n' "$*" >&2; exit 2; }

for tool in zip:zip bsdtar:libarchive-tools cmake:cmake ninja:ninja-build g++:g++ python3:python3; do
    command -v "${tool%%:*}" >/dev/null || die "missing Debian package ${tool#*:}"
done
((rounds >= 3)) || die "ROUNDS must be at least 3"

mkdir -p "$(dirname "$build_dir")" "$data_dir" || die "cannot create $build_dir or $data_dir"
cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARRYDON_TESTS=OFF \
    >"$build_dir.configure.log" 2>&1 || die "configure failed: $(tail -n 5 "$build_dir.configure.log")"
cmake --build "$build_dir" -j 2 --target quarrydon-publish >"$build_dir.build.log" 2>&1 ||
    die "build failed: $(grep -m 5 -E 'error|Error' "$build_dir.build.log")"

generator_hash="$(sha256sum "$repo/bench/update/make_release.py" | cut -c1-12)"
archive="$data_dir/release-${size_mb}mb-$generator_hash.zip"
if [[ ! -f "$archive" ]]; then
    say "generating the ${size_mb} MB release archive (once; kept in $data_dir) ..."
    python3 "$repo/bench/update/make_release.py" "$archive" --size-mb "$size_mb" || die "the generator failed"
    sha256sum "$archive" | cut -d' ' -f1 >"$archive.sha256"
fi

work="$(mktemp -d "$repo/build/quarrydon-publish-bench.XXXXXX")" || die "cannot create a work folder"
trap 'rm -rf "$work"' EXIT
mkdir "$work/game" && bsdtar -xf "$archive" -C "$work/game" || die "cannot unpack $archive"
files="$(find "$work/game" -type f | wc -l)"
bytes="$(du -sb "$work/game" | cut -f1)"
say "publish bench: $files files, $bytes bytes; $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -n 1); load average $(cut -d' ' -f1-3 /proc/loadavg)"
cat $(find "$work/game" -type f) >/dev/null  # the page cache warm for everyone

declare -A times
run() {  # name command...
    local name="$1" start end
    shift
    rm -rf "$work/out" && mkdir "$work/out" && sync
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>"$work/err" || die "$name failed: $(tail -n 3 "$work/err")"
    end=$EPOCHREALTIME
    times[$name]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') "
}
contestants=(publish zip store)
for ((r = 1; r <= rounds; r++)); do
    for ((i = 0; i < ${#contestants[@]}; i++)); do
        name="${contestants[$(((i + r - 1) % ${#contestants[@]}))]}"
        case "$name" in
        publish) run publish "$publisher" "$work/game" --executable bin/game \
            --url https://cdn.example.test/q.zip --out "$work/out" ;;
        zip) run zip bash -c 'cd "$1" && zip -r -q "$2" .' zip "$work/game" "$work/out/q.zip" ;;
        store) run store bash -c 'cd "$1" && zip -r -q -0 "$2" .' store "$work/game" "$work/out/q.zip" ;;
        esac
    done
    say "round $r/$rounds done (load $(cut -d' ' -f1 /proc/loadavg))"
done
say "per round (s): publish ${times[publish]}; zip -r -q ${times[zip]}; zip -r -q -0 ${times[store]}"
m_publish="$(median ${times[publish]})" m_zip="$(median ${times[zip]})" m_store="$(median ${times[store]})"
r="$(ratio "$m_publish" "$m_zip")"
verdict="$(awk -v v="$r" 'BEGIN { print (v <= 0.6) ? "PASS" : "MISS" }')"
say ""
printf '%-44s %8s s\n' "quarrydon-publish (median)" "$m_publish" "zip -r -q" "$m_zip" "floor: zip -r -q -0 (no compression)" "$m_store"
printf '%-44s %8s    target <= 0.6: %s\n' "quarrydon-publish / zip" "$r" "$verdict"
printf '%-44s %8s\n' "quarrydon-publish / floor" "$(ratio "$m_publish" "$m_store")"
say "information: load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
