#!/usr/bin/env bash
# Loopback benchmark: the launcher's page server (--no-open) against nginx serving a static file of
# the same size as the status reply, both on 127.0.0.1, keep-alive off, measured in the same run
# with wrk. Prints a table of figures and ratios and PASS/FAIL per target; exits 1 when a target
# fails, 2 when something it needs is missing or a server does not start.
#
# Needs the Debian packages nginx, wrk and python3 (it installs nothing itself):
#   apt-get install nginx wrk python3
# and a built launcher:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARRYDON_TESTS=OFF
#   cmake --build build-bench --target quarrydon-launcher
#
# Usage: bench/loopback/run.sh [path/to/quarrydon-launcher]
# Settings (environment): ROUNDS (5, at least 3), ROUND_SECONDS (5), NGINX_WORKERS (1),
#   C20_THREADS (wrk threads for the 20-client rounds, 2), IDLE_CONNECTIONS (10000).
#
# What it measures, in this order, on one launcher run:
#   baseline   VmRSS, Threads (/proc/PID/status) and open descriptors (/proc/PID/fd), after 3 s
#   idle       wake-ups per second over 10 s: voluntary context switches summed over every thread
#              (/proc/PID/task/*/status); target at most 1
#   memory     100,000 POST /status (wrk -t2 -c20, each thread stops after half), then the launcher
#              settles: VmRSS grown by less than 2 MB, threads and descriptors back at the baseline
#   rounds     ROUNDS x (wrk -t1 -c1, then -c20) against each server, who goes first alternating;
#              medians: c1 requests/s >= 0.8 x nginx and median latency <= 1.5 x nginx, c20
#              requests/s >= 1.0 x nginx and 99th percentile latency <= 1.5 x nginx (nginx serving
#              a static file is the floor this bench compares against)
#   idle conns IDLE_CONNECTIONS connections that send nothing, all still open, then one good
#              POST /status must be answered 200 (the launcher reads at most 512 at once, the
#              oldest making room, so it drops most of them); afterwards threads and descriptors back again,
#              and VmRSS within 4 MB of the baseline
# The launcher gets POST /status with its token and "Connection: close"; nginx gets the same head
# as GET (its static module refuses POST), with keepalive_timeout 0 and access_log off. wrk's
# latency runs from writing the request to the end of the answer, connecting not included.
# Ratios swing when other work shares the CPUs; the load average is printed with the figures.
#
# Everything runs under one temporary folder (launcher copy, its HOME, nginx prefix, pid and logs);
# every process started here is stopped on exit, whatever happens. One run takes 3 to 4 minutes.
set -u -o pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../common.sh
source "$here/../common.sh"
repo="$(cd "$here/../.." && pwd)"
launcher_bin="${1:-$repo/build-bench/quarrydon-launcher}"
rounds="${ROUNDS:-5}"
round_seconds="${ROUND_SECONDS:-5}"
nginx_workers="${NGINX_WORKERS:-1}"
c20_threads="${C20_THREADS:-2}"
idle_connections="${IDLE_CONNECTIONS:-10000}"
memory_requests=100000
lua="$here/status_request.lua"
client="$here/loopback_client.py"

say() { printf '%s\n' "$*"; }
die() { printf 'loopback bench: %s\n' "$*" >&2; exit 2; }

# ---------------------------------------------------------------- what it needs
nginx_bin="$(command -v nginx || true)"
[[ -z "$nginx_bin" && -x /usr/sbin/nginx ]] && nginx_bin=/usr/sbin/nginx
missing=()
[[ -n "$nginx_bin" ]] || missing+=(nginx)
command -v wrk >/dev/null || missing+=(wrk)
command -v python3 >/dev/null || missing+=(python3)
((${#missing[@]} == 0)) || die "missing Debian packages: ${missing[*]} (apt-get install ${missing[*]})"
[[ -x "$launcher_bin" ]] || die "no launcher at $launcher_bin; build it first (see the head of this script)"
((rounds >= 3)) || die "ROUNDS must be at least 3"

# ---------------------------------------------------------------- clean-up, whatever happens
work="$(mktemp -d "${TMPDIR:-/tmp}/quarrydon-loopback-bench.XXXXXX")"
launcher_pid=""
nginx_pid=""
nginx_workers_pids=""
load_pid=""  # the wrk or idle-connection client running now

cleanup() {
    trap - EXIT INT TERM
    stop_process "$load_pid"
    stop_process "$launcher_pid"
    stop_process "$nginx_pid"
    # The master stops its workers; these are only left when it had to be killed.
    for pid in $nginx_workers_pids; do kill -KILL "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------- the launcher
mkdir -p "$work/launcher" "$work/home" "$work/state"
cp "$launcher_bin" "$work/launcher/quarrydon-launcher"  # a folder without launcher.json
(
    cd "$work/launcher" &&
        HOME="$work/home" XDG_STATE_HOME="$work/state" exec ./quarrydon-launcher \
            --no-open --backend http://127.0.0.1:9 >"$work/launcher.out" 2>"$work/launcher.err"
) &
launcher_pid=$!

page_url=""
for _ in $(seq 100); do
    page_url="$(sed -n 's/^Quarrydon launcher: \(http:\/\/127\.0\.0\.1:[0-9]*\/[0-9a-f]*\/\)$/\1/p' \
        "$work/launcher.out" 2>/dev/null)"
    [[ -n "$page_url" ]] && break
    kill -0 "$launcher_pid" 2>/dev/null || break
    sleep 0.1
done
[[ -n "$page_url" ]] || die "the launcher printed no page address: $(cat "$work/launcher.err" 2>/dev/null)"
launcher_port="$(sed 's#^http://127\.0\.0\.1:\([0-9]*\)/.*#\1#' <<<"$page_url")"
token="$(sed 's#^http://127\.0\.0\.1:[0-9]*/\([0-9a-f]*\)/$#\1#' <<<"$page_url")"

read -r status_code reply_bytes < <(python3 "$client" request "$launcher_port" "$token" /status)
[[ "$status_code" == 200 ]] || die "the launcher did not answer POST /status (status $status_code)"

# ---------------------------------------------------------------- nginx, same reply size
prefix="$work/nginx"
mkdir -p "$prefix/html"
head -c "$reply_bytes" /dev/zero | tr '\0' 'x' >"$prefix/html/status"
# Started as root, nginx's workers run as an unprivileged user: let them reach the file.
chmod a+x "$work" && chmod -R a+rX "$prefix"
nginx_port="$(python3 "$client" free-port)"
sed -e "s#@WORKERS@#$nginx_workers#" -e "s#@PREFIX@#$prefix#g" -e "s#@PORT@#$nginx_port#" \
    "$here/nginx.conf.in" >"$prefix/nginx.conf"
"$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" \
    >"$work/nginx.out" 2>&1 &
nginx_pid=$!
nginx_ok=""
for _ in $(seq 20); do
    read -r code bytes < <(python3 "$client" get "$nginx_port" /status 2>/dev/null)
    if [[ "${code:-0}" == 200 && "${bytes:-0}" == "$reply_bytes" ]]; then nginx_ok=1; break; fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
done
[[ -n "$nginx_ok" ]] || die "nginx did not start: $(cat "$work/nginx.out" "$prefix/error.log" 2>/dev/null | tail -n 3)"
nginx_workers_pids="$(cat /proc/"$nginx_pid"/task/*/children 2>/dev/null)"

# ---------------------------------------------------------------- readings
proc_field() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
rss_kb() { proc_field "$launcher_pid" VmRSS; }
threads() { proc_field "$launcher_pid" Threads; }
fds() { find "/proc/$launcher_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# Sum over the launcher's threads of one context-switch counter.
switches() {
    cat /proc/"$launcher_pid"/task/*/status 2>/dev/null | awk -v key="$1:" '$1 == key { s += $2 } END { print s + 0 }'
}

# Waits (at most 15 s) until threads and descriptors are back at the baseline, then 2 s more.
settle() {
    for _ in $(seq 150); do
        [[ "$(threads)" == "$base_threads" && "$(fds)" == "$base_fds" ]] && break
        sleep 0.1
    done
    sleep 2
}

# Runs one bounded load client in the background and waits for it, so that a signal reaches the
# clean-up at once; its output goes to $work/load.out.
run_load() {
    "$@" >"$work/load.out" 2>&1 &
    load_pid=$!
    wait "$load_pid"
    load_pid=""
}

# Runs wrk once against one server; sets round_rps, round_p50, round_p99 (us), round_errors.
wrk_round() {  # server(launcher|nginx) threads connections seconds
    local server="$1" threads="$2" connections="$3" seconds="$4" port method
    if [[ "$server" == launcher ]]; then port="$launcher_port" method=POST; else port="$nginx_port" method=GET; fi
    run_load env BENCH_METHOD="$method" BENCH_TOKEN="$token" timeout $((seconds + 20)) \
        wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 5s -s "$lua" "http://127.0.0.1:$port/status"
    read -r round_rps round_p50 round_p99 round_errors < <(awk '$1 == "BENCH" {
        for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        errors = v["connect_errors"] + v["read_errors"] + v["write_errors"] + v["status_errors"] + v["timeouts"]
        printf "%.0f %d %d %d\n", v["requests"] / (v["duration_us"] / 1e6), v["p50_us"], v["p99_us"], errors
        found = 1
    } END { if (!found) print "0 0 0 1" }' "$work/load.out")
}

median() { tr ' ' '\n' <<<"$*" | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.0f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# check value op limit -> PASS/FAIL
check() { awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    ok = (op == ">=") ? v >= l : (op == "<=") ? v <= l : (op == "<") ? v < l : (op == "==") ? v == l : 0
    print ok ? "PASS" : "FAIL" }'; }

say "loopback bench: launcher http://127.0.0.1:$launcher_port/ (pid $launcher_pid), nginx $("$nginx_bin" -v 2>&1 | sed 's#.*/##') on 127.0.0.1:$nginx_port with worker_processes $nginx_workers (pid $nginx_pid)"
say "machine: $(nproc) CPUs, $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n1); load average $(cut -d' ' -f1-3 /proc/loadavg); $(wrk -v 2>&1 | head -n1 | cut -d' ' -f1-2); reply $reply_bytes bytes"

sleep 3
base_rss="$(rss_kb)" base_threads="$(threads)" base_fds="$(fds)"
say "baseline: VmRSS $base_rss kB, $base_threads threads, $base_fds descriptors"

# ---------------------------------------------------------------- idle wake-ups over 10 s
say "idle: 10 s ..."
t0="$(date +%s.%N)" v0="$(switches voluntary_ctxt_switches)" n0="$(switches nonvoluntary_ctxt_switches)"
sleep 10
t1="$(date +%s.%N)" v1="$(switches voluntary_ctxt_switches)" n1="$(switches nonvoluntary_ctxt_switches)"
wakeups="$(awk -v a="$v0" -v b="$v1" -v s="$t0" -v e="$t1" 'BEGIN { printf "%.1f", (b - a) / (e - s) }')"
preempted="$(awk -v a="$n0" -v b="$n1" -v s="$t0" -v e="$t1" 'BEGIN { printf "%.1f", (b - a) / (e - s) }')"

# ---------------------------------------------------------------- 100,000 requests, then memory
say "memory: $memory_requests requests (wrk -t2 -c20) ..."
run_load env BENCH_METHOD=POST BENCH_TOKEN="$token" BENCH_STOP_AFTER=$((memory_requests / 2)) timeout 100 \
    wrk -t2 -c20 -d80s --timeout 5s -s "$lua" "http://127.0.0.1:$launcher_port/status"
memory_done="$(sed -n 's/^BENCH requests=\([0-9]*\) .*/\1/p' "$work/load.out")"
memory_done="${memory_done:-0}"
settle
after_rss="$(rss_kb)" after_threads="$(threads)" after_fds="$(fds)"
rss_growth=$((after_rss - base_rss))

# ---------------------------------------------------------------- rounds, alternating who goes first
declare -a l1_rps l1_p50 n1_rps n1_p50 l20_rps l20_p99 n20_rps n20_p99
errors_seen=0
for ((r = 1; r <= rounds; r++)); do
    say "round $r/$rounds: wrk -t1 -c1 and -t$c20_threads -c20, ${round_seconds} s each ..."
    if ((r % 2)); then order="launcher nginx"; else order="nginx launcher"; fi
    for server in $order; do
        wrk_round "$server" 1 1 "$round_seconds"
        errors_seen=$((errors_seen + round_errors))
        if [[ "$server" == launcher ]]; then l1_rps+=("$round_rps") l1_p50+=("$round_p50")
        else n1_rps+=("$round_rps") n1_p50+=("$round_p50"); fi
    done
    for server in $order; do
        wrk_round "$server" "$c20_threads" 20 "$round_seconds"
        errors_seen=$((errors_seen + round_errors))
        if [[ "$server" == launcher ]]; then l20_rps+=("$round_rps") l20_p99+=("$round_p99")
        else n20_rps+=("$round_rps") n20_p99+=("$round_p99"); fi
    done
done

# ---------------------------------------------------------------- many idle connections
settle
say "idle connections: $idle_connections held open, then one status request ..."
run_load timeout 120 python3 "$client" idle "$launcher_port" "$token" "$idle_connections"
idle_line="$(grep '^IDLE ' "$work/load.out")"
idle_value() { sed -n "s/.* $1=\\([0-9.]*\\).*/\\1/p" <<<"$idle_line"; }
idle_opened="$(idle_value opened)" idle_closed="$(idle_value closed_before)"
idle_status="$(idle_value status)" idle_ms="$(idle_value answer_ms)"
settle
final_rss="$(rss_kb)" final_threads="$(threads)" final_fds="$(fds)"

# ---------------------------------------------------------------- the launcher still answers, then ends
read -r last_status _ < <(python3 "$client" request "$launcher_port" "$token" /status)
read -r close_status _ < <(python3 "$client" request "$launcher_port" "$token" /close)
for _ in $(seq 50); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$launcher_pid" 2>/dev/null; then ended="no"; else wait "$launcher_pid"; ended="exit $?"; launcher_pid=""; fi

# ---------------------------------------------------------------- the table
m_l1_rps="$(median "${l1_rps[*]}")" m_n1_rps="$(median "${n1_rps[*]}")"
m_l1_p50="$(median "${l1_p50[*]}")" m_n1_p50="$(median "${n1_p50[*]}")"
m_l20_rps="$(median "${l20_rps[*]}")" m_n20_rps="$(median "${n20_rps[*]}")"
m_l20_p99="$(median "${l20_p99[*]}")" m_n20_p99="$(median "${n20_p99[*]}")"
r1_rps="$(ratio "$m_l1_rps" "$m_n1_rps")" r1_p50="$(ratio "$m_l1_p50" "$m_n1_p50")"
r20_rps="$(ratio "$m_l20_rps" "$m_n20_rps")" r20_p99="$(ratio "$m_l20_p99" "$m_n20_p99")"

results=()
row() { printf '%-40s %12s %12s %8s  %-14s %s\n' "$@"; results+=("${@: -1}"); }
say ""
say "medians of $rounds rounds; per round launcher: c1 rps [${l1_rps[*]}] p50 us [${l1_p50[*]}], c20 rps [${l20_rps[*]}] p99 us [${l20_p99[*]}]"
say "                                nginx:    c1 rps [${n1_rps[*]}] p50 us [${n1_p50[*]}], c20 rps [${n20_rps[*]}] p99 us [${n20_p99[*]}]"
say ""
printf '%-40s %12s %12s %8s  %-14s %s\n' "figure" "launcher" "nginx" "ratio" "target" "result"
row "c1 requests/s" "$m_l1_rps" "$m_n1_rps" "$r1_rps" "ratio >= 0.8" "$(check "$r1_rps" '>=' 0.8)"
row "c1 median latency (us)" "$m_l1_p50" "$m_n1_p50" "$r1_p50" "ratio <= 1.5" "$(check "$r1_p50" '<=' 1.5)"
row "c20 requests/s" "$m_l20_rps" "$m_n20_rps" "$r20_rps" "ratio >= 1.0" "$(check "$r20_rps" '>=' 1.0)"
row "c20 99th percentile latency (us)" "$m_l20_p99" "$m_n20_p99" "$r20_p99" "ratio <= 1.5" "$(check "$r20_p99" '<=' 1.5)"
row "wrk errors in all rounds" "$errors_seen" "" "" "0" "$(check "$errors_seen" '==' 0)"
row "requests in the memory run" "$memory_done" "" "" ">= $memory_requests" "$(check "$memory_done" '>=' "$memory_requests")"
row "VmRSS growth after them (kB)" "$rss_growth" "" "" "< 2048" "$(check "$rss_growth" '<' 2048)"
row "threads after them (baseline $base_threads)" "$after_threads" "" "" "== $base_threads" "$(check "$after_threads" '==' "$base_threads")"
row "descriptors after them (baseline $base_fds)" "$after_fds" "" "" "== $base_fds" "$(check "$after_fds" '==' "$base_fds")"
row "idle wake-ups per second (10 s)" "$wakeups" "" "" "<= 1" "$(check "$wakeups" '<=' 1)"
row "idle connections opened" "${idle_opened:-0}" "" "" "== $idle_connections" "$(check "${idle_opened:-0}" '==' "$idle_connections")"
# At 512 connections being read the oldest make room, so most of them are dropped by design.
printf '%-40s %12s\n' "  dropped before the good request" "${idle_closed:-?}"
row "  good request: status" "${idle_status:-0}" "" "" "== 200" "$(check "${idle_status:-0}" '==' 200)"
printf '%-40s %12s\n' "  good request: answered in (ms)" "${idle_ms:-?}"
final_growth=$((final_rss - base_rss))
row "VmRSS afterwards, growth (kB)" "$final_growth" "" "" "<= 4096" "$(check "$final_growth" '<=' 4096)"
row "threads afterwards (baseline $base_threads)" "$final_threads" "" "" "== $base_threads" "$(check "$final_threads" '==' "$base_threads")"
row "descriptors afterwards (baseline $base_fds)" "$final_fds" "" "" "== $base_fds" "$(check "$final_fds" '==' "$base_fds")"
row "status, then /close: launcher ended" "${last_status:-0}/${close_status:-0}" "" "" "200/200, ends" \
    "$( [[ "${last_status:-0}" == 200 && "${close_status:-0}" == 200 && "$ended" == "exit 0" ]] && echo PASS || echo FAIL)"
say ""
say "information: load average at the end $(cut -d' ' -f1-3 /proc/loadavg); idle preemptions/s $preempted; VmRSS at the end $final_rss kB (baseline $base_rss); launcher after /close: $ended"

failed=0
for result in "${results[@]}"; do [[ "$result" == PASS ]] || failed=$((failed + 1)); done
if ((failed)); then say "loopback bench: $failed target(s) FAILED"; exit 1; fi
say "loopback bench: all targets passed"
