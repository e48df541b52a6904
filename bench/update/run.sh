#!/usr/bin/env bash
# Update benchmark: the launcher's whole update (Updater::run: manifest, streamed download with its
# digest and fsync, extraction, the syncs that make the release crash-safe, the rename) against two
# chains of standard tools doing the same work one after the other, all fetching the same archive
# from nginx on 127.0.0.1 with the page cache warm, measured in the same run:
#   naive   curl -s -o f URL; sha256sum f; unzip -q f -d dir; sync
#   fast    curl -s -o f URL; openssl dgst -sha256 f; bsdtar -xf f -C dir; sync
# Three releases by default: 70 MB in 9,850 small files (what games ship many of: scripts,
# localisation, shaders), and 100 MB and 500 MB of about 6 files per MB. Targets, on the medians of
# ROUNDS rounds: launcher / fast <= 0.55 for the many small files, <= 0.65 at 100 MB and <= 0.55 at
# 500 MB, launcher / naive <= 0.30 at 500 MB, the launcher's CPU time at most the fast chain's; the
# launcher's peak resident memory at most 24 MiB for every release, and the same (within 2 MiB) for
# the releases of about 6 files per MB, whatever their bytes (it grows with the entries, not the bytes).
# Per-file figures (time and CPU of the install divided by the files) show what each file costs.
# It also reports where the launcher's time goes (phases read off its progress text) and the
# share of the syncs (timed inside the calls by a preloaded shim; and a fourth contestant, the
# launcher with every sync made a no-op, shows the difference), and the floor on this machine: the
# time to write the archive and its content and flush them (cat, cp -r, sync), and the CPU time of
# hashing the archive plus inflating its entries divided by two cores (update_driver --floor).
#
# Prints a table with PASS or MISS per target. Exits 0 when it measured, whatever the figures;
# 2 when something it needs is missing, a server does not start, or an update or a chain fails
# (including the launcher's release folder differing from bsdtar's extraction of the archive).
#
# Needs the Debian packages nginx, curl, openssl, unzip, libarchive-tools, python3, cmake, ninja-build
# and g++ (it installs nothing itself):
#   apt-get install nginx curl openssl unzip libarchive-tools python3 cmake ninja-build g++
# It builds bench/update/update_driver and sync_shim.so in build/bench (RelWithDebInfo,
# -DQUARRYDON_BENCH=ON, no tests) and keeps the generated archives in build/bench-data, keyed by
# the generator's hash, so only the first run makes them (about 5 minutes for both on a busy 2-core
# machine).
#
# Usage: bench/update/run.sh
# Settings (environment): ROUNDS (5, at least 3), SIZES_MB ("70x9850 100 500": MB, or MBxFILES for
#   a release of that many files), DATA_DIR (build/bench-data),
#   WORK_ROOT (build: the rounds run in a temporary folder there, on the file system of the build),
#   SKIP_BUILD (1: use the programs already in build/bench).
#
# Each round runs every contestant once, in an order that rotates from round to round, each into a
# fresh folder that is removed (and the removal synced) before the next starts, outside the timed
# part. Times are wall-clock from starting the first command to the end of the last, process
# start-up included. Other work on the machine moves the figures: the load average is printed.
set -u -o pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../common.sh
source "$here/../common.sh"
repo="$(cd "$here/../.." && pwd)"
rounds="${ROUNDS:-5}"
sizes_mb="${SIZES_MB:-70x9850 100 500}"
data_dir="${DATA_DIR:-$repo/build/bench-data}"
work_root="${WORK_ROOT:-$repo/build}"
build_dir="$repo/build/bench"
driver="$build_dir/bench/update/update_driver"
shim="$build_dir/bench/update/sync_shim.so"
python=/usr/bin/python3
contestants=(launcher naive fast nosync)

say() { printf '%s\n' "$*"; }
die() { printf 'update bench: %s\n' "$*" >&2; exit 2; }
# "100" is 100 MB of about 6 files per MB; "70x9850" is 70 MB in 9,850 files.
size_label() { if [[ "$1" == *x* ]]; then echo "${1%%x*} MB/${1#*x}"; else echo "$1 MB"; fi; }

# ---------------------------------------------------------------- what it needs
nginx_bin="$(command -v nginx || true)"
[[ -z "$nginx_bin" && -x /usr/sbin/nginx ]] && nginx_bin=/usr/sbin/nginx
missing=()
[[ -n "$nginx_bin" ]] || missing+=(nginx)
for tool in curl:curl openssl:openssl unzip:unzip bsdtar:libarchive-tools sha256sum:coreutils \
    cmake:cmake ninja:ninja-build g++:g++; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
[[ -x "$python" ]] || missing+=(python3)
((${#missing[@]} == 0)) || die "missing Debian packages: ${missing[*]} (apt-get install ${missing[*]})"
((rounds >= 3)) || die "ROUNDS must be at least 3"
# Only 127.0.0.1 is ever asked; no proxy may stand in between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# ---------------------------------------------------------------- build
if [[ "${SKIP_BUILD:-}" != 1 ]]; then
    say "building update_driver and sync_shim.so in $build_dir ..."
    # The logs sit beside the build folder, whose parent a fresh clone does not have yet.
    mkdir -p "$(dirname "$build_dir")" || die "cannot create $(dirname "$build_dir")"
    cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARRYDON_TESTS=OFF \
        -DQUARRYDON_BENCH=ON >"$build_dir.configure.log" 2>&1 ||
        die "configure failed: $(tail -n 5 "$build_dir.configure.log")"
    cmake --build "$build_dir" -j 2 --target update_driver sync_shim >"$build_dir.build.log" 2>&1 ||
        die "build failed: $(grep -m 5 -E 'error|Error' "$build_dir.build.log")"
fi
[[ -x "$driver" && -f "$shim" ]] || die "no driver or shim in $build_dir"

# ---------------------------------------------------------------- archives (cached)
mkdir -p "$data_dir" || die "cannot create $data_dir"
generator_hash="$(sha256sum "$here/make_release.py" | cut -c1-12)"
declare -A archive archive_sha archive_bytes
for mb in $sizes_mb; do
    zip="$data_dir/release-${mb}mb-$generator_hash.zip"
    if [[ ! -f "$zip" || ! -f "$zip.sha256" ]]; then
        # Archives of an older generator are of no further use.
        find "$data_dir" -maxdepth 1 -name "release-${mb}mb-*" ! -name "release-${mb}mb-$generator_hash.*" \
            -exec rm -rf {} + 2>/dev/null
        say "generating the $(size_label "$mb") release archive (once; kept in $data_dir) ..."
        files_arg=()
        [[ "$mb" == *x* ]] && files_arg=(--files "${mb#*x}")
        "$python" "$here/make_release.py" "$zip" --size-mb "${mb%%x*}" "${files_arg[@]}" ||
            die "the generator failed"
        sha256sum "$zip" | cut -d' ' -f1 >"$zip.sha256"
    fi
    archive[$mb]="$zip"
    archive_sha[$mb]="$(cat "$zip.sha256")"
    archive_bytes[$mb]="$(stat -c %s "$zip")"
done

# ---------------------------------------------------------------- clean-up, whatever happens
mkdir -p "$work_root" || die "cannot create $work_root"
work="$(mktemp -d "$work_root/quarrydon-update-bench.XXXXXX")" || die "cannot create a work folder"
nginx_pid=""
child_pid=""  # the contestant running now

cleanup() {
    trap - EXIT INT TERM
    stop_process "$child_pid"
    stop_process "$nginx_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------- nginx with the manifests and archives
prefix="$work/nginx"
mkdir -p "$prefix/html"
port="$("$python" "$repo/bench/loopback/loopback_client.py" free-port)" || die "no free port"
for mb in $sizes_mb; do
    # A hard link when the cache is on the same file system, else a copy.
    ln "${archive[$mb]}" "$prefix/html/release-${mb}mb.zip" 2>/dev/null ||
        cp "${archive[$mb]}" "$prefix/html/release-${mb}mb.zip" || die "cannot place the $(size_label "$mb") archive"
    printf '{"schema": 1, "platforms": {"linux-x86_64": {"url": "http://127.0.0.1:%s/release-%smb.zip", "sha256": "%s", "size": %s, "executable": "bin/game"}}}\n' \
        "$port" "$mb" "${archive_sha[$mb]}" "${archive_bytes[$mb]}" >"$prefix/html/manifest-${mb}mb.json"
done
# Started as root, nginx's workers run as an unprivileged user: let them reach the files.
chmod a+x "$work" && chmod -R a+rX "$prefix"
sed -e "s#@PREFIX@#$prefix#g" -e "s#@PORT@#$port#" "$here/nginx.conf.in" >"$prefix/nginx.conf"
"$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
first_mb="${sizes_mb%% *}"
nginx_ok=""
for _ in $(seq 30); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/manifest-${first_mb}mb.json" 2>/dev/null; then nginx_ok=1; break; fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
done
[[ -n "$nginx_ok" ]] || die "nginx did not start: $(cat "$work/nginx.out" "$prefix/error.log" 2>/dev/null | tail -n 3)"

# ---------------------------------------------------------------- the contestants
# Each runs in the background and is waited for, so that a signal reaches the clean-up at once.
run_child() {
    "$@" &
    child_pid=$!
    wait "$child_pid"
    local status=$?
    child_pid=""
    return "$status"
}

# Runs one contestant into folder $2 for archive size $3; sets elapsed (s), cpu (user + system
# seconds of all its processes) and, for the launcher, update_line (the driver's UPDATE line).
# Returns non-zero when a step failed.
contest() {  # name dir mb
    local name="$1" dir="$2" mb="$3" url="http://127.0.0.1:$port/release-${mb}mb.zip" start end status
    mkdir -p "$dir"
    update_line=""
    start=$EPOCHREALTIME
    case "$name" in
    launcher | nosync)
        local mode=timed
        [[ "$name" == nosync ]] && mode=skip
        # The user data folder as the launcher makes it: private to the player.
        mkdir -p -m 700 "$dir/state/quarrydon"
        run_child env LD_PRELOAD="$shim" QUARRYDON_BENCH_SYNC="$mode" "$driver" \
            "http://127.0.0.1:$port/manifest-${mb}mb.json" "$dir/state/quarrydon" \
            >"$dir.out" 2>"$dir.err"
        status=$?
        ;;
    naive)
        run_child bash -c 'curl -s -o "$1/f" "$2" && sha256sum "$1/f" >/dev/null &&
            unzip -q "$1/f" -d "$1/out" && sync && times' naive "$dir" "$url" >"$dir.out" 2>"$dir.err"
        status=$?
        ;;
    fast)
        run_child bash -c 'curl -s -o "$1/f" "$2" && openssl dgst -sha256 "$1/f" >/dev/null &&
            mkdir "$1/out" && bsdtar -xf "$1/f" -C "$1/out" && sync && times' fast "$dir" "$url" >"$dir.out" 2>"$dir.err"
        status=$?
        ;;
    esac
    end=$EPOCHREALTIME
    elapsed="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')"
    if [[ "$name" == launcher || "$name" == nosync ]]; then
        update_line="$(grep '^UPDATE ' "$dir.out")"
        cpu="$(awk -v u="$(field "$update_line" user_s)" -v s="$(field "$update_line" sys_s)" 'BEGIN { printf "%.3f", u + s }')"
    else
        # The last line of bash's "times": the children's user and system time, as 0m1.234s.
        cpu="$(tail -n 1 "$dir.out" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%.3f", t }')"
    fi
    return "$status"
}

field() { sed -n "s/.* $2=\\([^ ]*\\).*/\\1/p" <<<" $1"; }
median() { tr ' ' '\n' <<<"$*" | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { tr ' ' '\n' <<<"$*" | grep -v '^$' | sort -g | tail -n 1; }
# check value op limit -> PASS/MISS
check() { awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    ok = (op == "<=") ? v <= l : (op == ">=") ? v >= l : 0
    print ok ? "PASS" : "MISS" }'; }

cpu_model="$(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -n 1)"
say "update bench: nginx $("$nginx_bin" -v 2>&1 | sed 's#.*/##') on 127.0.0.1:$port; work folder $work ($(df -T "$work" | awk 'NR == 2 { print $2 }'))"
say "machine: $(nproc) CPUs, $cpu_model, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); load average $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A archive_files
for mb in $sizes_mb; do
    archive_files[$mb]="$(unzip -Z1 "${archive[$mb]}" | grep -vc '/$')"
    say "archive $(size_label "$mb"): ${archive_bytes[$mb]} bytes, ${archive_files[$mb]} files, sha256 ${archive_sha[$mb]}"
done

# ---------------------------------------------------------------- warm-up, a check of the result, the floor
declare -A floor_disk floor_cpu
# Reads each archive into the page cache (from disk and once through nginx), and checks once that
# the launcher installs exactly what bsdtar extracts: same files and bytes, ".complete" holding the
# digest, the game executable 0755 and every other file 0644.
for mb in $sizes_mb; do
    say "warm-up and check, $(size_label "$mb") ..."
    cat "${archive[$mb]}" >/dev/null
    curl -s -o /dev/null "http://127.0.0.1:$port/release-${mb}mb.zip" || die "nginx does not serve the $(size_label "$mb") archive"
    dir="$work/check-$mb"
    contest launcher "$dir" "$mb" || die "the launcher's update failed ($(size_label "$mb")): $(cat "$dir.err")"
    release="$dir/state/quarrydon/versions/linux-x86_64/${archive_sha[$mb]}"
    [[ -d "$release" ]] || die "no release folder after the update ($(size_label "$mb")): $update_line"
    mkdir -p "$dir/reference"
    bsdtar -xf "${archive[$mb]}" -C "$dir/reference" || die "bsdtar cannot extract the $(size_label "$mb") archive"
    [[ "$(cat "$release/.complete")" == "${archive_sha[$mb]}" ]] || die "\".complete\" does not hold the digest"
    diff -r -q -x .complete "$dir/reference" "$release" >"$dir.diff" 2>&1 ||
        die "the launcher's release differs from bsdtar's extraction: $(head -n 5 "$dir.diff")"
    [[ "$(stat -c %a "$release/bin/game")" == 755 ]] || die "bin/game is not 0755"
    odd_modes="$(find "$release" -type f ! -path "$release/bin/game" ! -perm 644 | head -n 3)"
    [[ -z "$odd_modes" ]] || die "files not 0644: $odd_modes"
    leftovers="$(find "$dir/state/quarrydon/versions/linux-x86_64" -maxdepth 1 -name '.incoming-*')"
    [[ -z "$leftovers" ]] || die "a staging folder was left behind: $leftovers"
    # The floor: writing what an update writes and flushing it (median of 3), and the CPU time of
    # the hashing and inflating that no update can skip, spread over two cores.
    rm -rf "$release" && sync
    floor_times=""
    for i in 1 2 3; do
        out="$work/floor-$mb-$i"
        mkdir -p "$out"
        start=$EPOCHREALTIME
        cat "${archive[$mb]}" >"$out/f" && cp -r "$dir/reference" "$out/out" && sync ||
            die "the floor's copy failed ($(size_label "$mb"))"
        end=$EPOCHREALTIME
        floor_times+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') "
        rm -rf "$out" && sync
    done
    floor_line="$("$driver" --floor "${archive[$mb]}")" || die "update_driver --floor failed ($(size_label "$mb"))"
    floor_disk[$mb]="$(median $floor_times)"
    floor_cpu[$mb]="$(awk -v h="$(field "$floor_line" hash_cpu_s)" -v i="$(field "$floor_line" inflate_cpu_s)" \
        'BEGIN { printf "%.3f", (h + i) / 2 }')"
    rm -rf "$dir" "$dir".*
    sync
done

# ---------------------------------------------------------------- rounds
declare -A times cpus phases rss hwm syncs
for mb in $sizes_mb; do
    for ((r = 1; r <= rounds; r++)); do
        n=${#contestants[@]}
        order=()
        for ((i = 0; i < n; i++)); do order+=("${contestants[$(((i + r - 1) % n))]}"); done
        line="round $r/$rounds, $(size_label "$mb"):"
        for name in "${order[@]}"; do
            dir="$work/$name-$mb-$r"
            contest "$name" "$dir" "$mb" || die "$name failed ($(size_label "$mb"), round $r): $(tail -n 3 "$dir.err")"
            times[$name,$mb]+="$elapsed "
            cpus[$name,$mb]+="$cpu "
            line+=" $name ${elapsed}s"
            if [[ "$name" == launcher ]]; then
                [[ -n "$update_line" ]] || die "the driver printed no figures: $(cat "$dir.out")"
                for key in manifest_s download_s install_s cleanup_s download_cpu_s install_cpu_s; do
                    phases[$key,$mb]+="$(field "$update_line" "$key") "
                done
                rss[$mb]+="$(field "$update_line" maxrss_kb) "
                hwm[$mb]+="$(field "$update_line" vmhwm_kb) "
                syncs[all,$mb]+="$(field "$update_line" sync_s) "
                syncs[download,$mb]+="$(field "$update_line" download_sync_s) "
                syncs[install,$mb]+="$(field "$update_line" install_sync_s) "
                syncs[calls,$mb]="$(field "$update_line" sync_calls)"
                syncs[syncfs_calls,$mb]="$(field "$update_line" syncfs_calls)"
                syncs[last_syncfs,$mb]+="$(field "$update_line" last_syncfs_s) "
                syncs[wb_calls,$mb]="$(field "$update_line" write_back_calls)"
                syncs[wb,$mb]+="$(field "$update_line" write_back_s) "
                syncs[share,$mb]+="$(awk -v s="$(field "$update_line" sync_s)" -v t="$elapsed" \
                    'BEGIN { printf "%.3f", s / t }') "
            fi
            rm -rf "$dir" "$dir".*
            sync
        done
        say "$line (load $(cut -d' ' -f1 /proc/loadavg))"
    done
done

# ---------------------------------------------------------------- the table
declare -A med
for mb in $sizes_mb; do
    for name in "${contestants[@]}"; do med[$name,$mb]="$(median ${times[$name,$mb]})"; done
done
percent() { awk -v v="$1" 'BEGIN { printf "%.0f%%", v * 100 }'; }
# One figure per archive size: figure_<name> MB prints it.
figure_launcher() { echo "${med[launcher,$1]}"; }
figure_naive() { echo "${med[naive,$1]}"; }
figure_fast() { echo "${med[fast,$1]}"; }
figure_nosync() { echo "${med[nosync,$1]}"; }
figure_vs_naive() { ratio "${med[launcher,$1]}" "${med[naive,$1]}"; }
figure_vs_fast() { ratio "${med[launcher,$1]}" "${med[fast,$1]}"; }
figure_cpu_launcher() { median ${cpus[launcher,$1]}; }
figure_cpu_naive() { median ${cpus[naive,$1]}; }
figure_cpu_fast() { median ${cpus[fast,$1]}; }
figure_download_cpu() { median ${phases[download_cpu_s,$1]}; }
figure_install_cpu() { median ${phases[install_cpu_s,$1]}; }
figure_manifest() { median ${phases[manifest_s,$1]}; }
figure_download() { median ${phases[download_s,$1]}; }
figure_install() { median ${phases[install_s,$1]}; }
figure_cleanup() { median ${phases[cleanup_s,$1]}; }
figure_sync_all() { median ${syncs[all,$1]}; }
figure_sync_download() { median ${syncs[download,$1]}; }
figure_sync_install() { median ${syncs[install,$1]}; }
figure_sync_calls() { echo "${syncs[calls,$1]}"; }
figure_syncfs_calls() { echo "${syncs[syncfs_calls,$1]}"; }
figure_last_syncfs() { median ${syncs[last_syncfs,$1]}; }
figure_sync_share() { percent "$(median ${syncs[share,$1]})"; }
figure_nosync_share() { percent "$(awk -v a="${med[launcher,$1]}" -v b="${med[nosync,$1]}" 'BEGIN { print (a - b) / a }')"; }
figure_cpu_vs_fast() { ratio "$(median ${cpus[launcher,$1]})" "$(median ${cpus[fast,$1]})"; }
figure_floor_disk() { echo "${floor_disk[$1]}"; }
figure_floor_cpu() { echo "${floor_cpu[$1]}"; }
figure_vs_floor() { ratio "${med[launcher,$1]}" "$(maximum "${floor_disk[$1]}" "${floor_cpu[$1]}")"; }
figure_write_back_calls() { echo "${syncs[wb_calls,$1]}"; }
figure_write_back() { median ${syncs[wb,$1]}; }
figure_rss() { maximum ${rss[$1]}; }
per_file() { awk -v s="$1" -v n="${archive_files[$2]}" 'BEGIN { printf "%.0f", (n > 0 ? s * 1e6 / n : 0) }'; }
figure_files() { echo "${archive_files[$1]}"; }
figure_launcher_per_file() { per_file "${med[launcher,$1]}" "$1"; }
figure_install_per_file() { per_file "$(median ${phases[install_s,$1]})" "$1"; }
figure_install_cpu_per_file() { per_file "$(median ${phases[install_cpu_s,$1]})" "$1"; }
figure_hwm() { maximum ${hwm[$1]}; }

results=()
# The limit for archive size MB out of LIMITS: one number for every size, or "100=0.65 500=0.55"
# (empty for a size it does not name).
limit_for() {  # mb limits
    [[ "$2" != *=* ]] && { echo "$2"; return; }
    tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"
}
# row LABEL FIGURE [OP LIMITS]: the figure for each size, and PASS or MISS for each size that has
# a target.
row() {
    local label="$1" figure="$2" op="${3:-}" limits="${4:-}" value verdict="" target="" limit
    printf '%-46s' "$label"
    for mb in $sizes_mb; do
        value="$("figure_$figure" "$mb")"
        printf ' %10s' "$value"
        if [[ -n "$op" ]]; then
            limit="$(limit_for "$mb" "$limits")"
            if [[ -n "$limit" ]]; then verdict+="$(check "$value" "$op" "$limit")/"; else verdict+="-/"; fi
        fi
    done
    if [[ -n "$op" ]]; then
        target="$op $limits"
        verdict="${verdict%/}"
        results+=("$verdict")
    fi
    printf '  %-10s %s\n' "$target" "$verdict"
}

say ""
printf '%-46s' "medians of $rounds rounds, seconds"
for mb in $sizes_mb; do printf ' %10s' "$(size_label "$mb")"; done
printf '  %-10s %s\n' "target" "result"
row "launcher, whole update" launcher
row "naive chain (curl, sha256sum, unzip, sync)" naive
row "fast chain (curl, openssl, bsdtar, sync)" fast
row "launcher / naive" vs_naive "<=" "500=0.30"
row "launcher / fast" vs_fast "<=" "70x9850=0.55 100=0.65 500=0.55"
say "CPU time, user + system, all processes (medians, seconds)"
row "  launcher" cpu_launcher
row "  naive chain" cpu_naive
row "  fast chain" cpu_fast
row "  launcher / fast chain" cpu_vs_fast "<=" 1.0
say "the floor on this machine"
row "  write archive and content, flush (cat, cp, sync)" floor_disk
row "  CPU: hashing + inflating, over two cores" floor_cpu
row "  launcher / the higher floor" vs_floor
say "where the launcher's time goes"
row "  manifest" manifest
row "  download: stream, digest, fsync, verify" download
row "    its CPU time" download_cpu
row "  install: extract, syncs, rename" install
row "    its CPU time" install_cpu
row "  clean-up: staging folder removed" cleanup
row "  inside sync calls, all" sync_all
row "    fsync of download.zip" sync_download
row "    syncs of the installation" sync_install
row "      the last one, which the rename waits for" last_syncfs
row "  sync calls per update" sync_calls
row "    syncfs: passes beside extraction + last" syncfs_calls
row "  write-back started early: calls per update" write_back_calls
row "    time inside them" write_back
row "  time inside syncs (any thread) / the whole" sync_share
row "  launcher with every sync a no-op" nosync
row "  the difference, as a share of the whole" nosync_share
say "per file of the release (medians, microseconds)"
row "  files in the release" files
row "  whole update, per file" launcher_per_file
row "  install (extract, syncs, rename), per file" install_per_file
row "    its CPU time, per file" install_cpu_per_file
say "the launcher's peak resident memory, kB, highest of the rounds"
row "  getrusage ru_maxrss" rss "<=" 24576
row "  /proc/self/status VmHWM" hwm "<=" 24576
# Memory must not grow with the bytes of a release; it does with its entries (libzip's central
# directory, read once per extraction thread), so the releases of many small files are left out.
plain_sizes="$(for mb in $sizes_mb; do [[ "$mb" == *x* ]] || echo "$mb"; done | tr '\n' ' ')"
if [[ "${plain_sizes% }" == *" "* ]]; then
    spread="$(for mb in $plain_sizes; do figure_rss "$mb"; done | sort -g |
        awk 'NR == 1 { lo = $1 } { hi = $1 } END { print hi - lo }')"
    verdict="$(check "$spread" "<=" 2048)"
    results+=("$verdict")
    printf '%-46s %10s  %-10s %s\n' "  ru_maxrss, largest minus smallest MB size" "$spread" "<= 2048" "$verdict"
fi
say ""
say "per round:"
for mb in $sizes_mb; do
    for name in "${contestants[@]}"; do say "  $(size_label "$mb") $name (s): ${times[$name,$mb]}(CPU ${cpus[$name,$mb]})"; done
    say "  $(size_label "$mb") launcher ru_maxrss (kB): ${rss[$mb]}"
done
say "information: load average at the end $(cut -d' ' -f1-3 /proc/loadavg); nosync = the launcher with every sync a no-op (its data is written back later, outside its time)"
missed=0
for result in "${results[@]}"; do [[ "$result" == *MISS* ]] && missed=$((missed + 1)); done
if ((missed)); then say "update bench: $missed target line(s) missed"; else say "update bench: all targets met"; fi
exit 0
