#!/usr/bin/env bash
# Whole-task benchmark: runs one task under the client stand-in against the
# hypervisor stand-in and prints what tovrel costs while the VM runs, then
# runs the same task again with `--poll_period 1` (a state query every
# second) and prints both side by side with their ratio:
#   - the hypervisor tool runs (VBoxManage) per hour of VM time;
#   - tovrel's own CPU seconds per hour of VM time, alone and with the tool
#     runs it starts, measured over a quiet stretch with a VM log grown to
#     50 MB;
#   - the same whole-host figure (tovrel and its tool runs) over a second
#     stretch in which every tool run costs 50 ms of CPU (the stand-in's
#     `cost 50` rule), as the real tool's client start-up does;
#   - its peak resident set size;
#   - the latency from the client's suspend message to the VM being paused,
#     median and worst of 20 tries.
# Then it runs the micro-benchmarks (tovrel_micro_bench) beside it.
#
# With --before DIR (the build folder of an earlier version of the code,
# tovrel built in DIR/bin) the default task runs under that tovrel too, and
# its figures are printed in a column of their own before the others.
#
# usage: bench/task_bench.sh [--measure SECONDS] [--tries N] [--log-mb N] [--cost MS] [--before DIR] [--no-micro]
#   BUILD_DIR=DIR  build folder (default: build)
#   BUILD_JOBS=N   build jobs (default: one per processor, at most 8)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# Absolute: tovrel runs in its slot and finds the stand-in through PATH.
mkdir -p "${BUILD_DIR:-$root/build}"
build=$(cd "${BUILD_DIR:-$root/build}" && pwd)
measure=180
tries=20
log_mb=50
cost_ms=50
micro=1
before=
while [ $# -gt 0 ]; do
    case $1 in
        --measure) measure=${2:?}; shift ;;
        --tries) tries=${2:?}; shift ;;
        --log-mb) log_mb=${2:?}; shift ;;
        --cost) cost_ms=${2:?}; shift ;;
        --before) before=$(cd "${2:?}" && pwd); shift ;;
        --no-micro) micro=0 ;;
        *) echo "usage: $0 [--measure SECONDS] [--tries N] [--log-mb N] [--cost MS] [--before DIR] [--no-micro]" >&2; exit 2 ;;
    esac
    shift
done

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# One build job per processor, at most 8 on a shared host; BUILD_JOBS sets it.
cpus=$(nproc)
cmake --build "$build" -j"${BUILD_JOBS:-$((cpus < 8 ? cpus : 8))}" --target tovrel zelka_client VBoxManage VBoxHeadless tovrel_micro_bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tovrel-bench.XXXXXX")
client_pid=
cleanup() {
    local f pid
    [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
    for f in "$work"/*/vbox/run/*.state; do
        [ -f "$f" ] || continue
        pid=$(sed -n 's/^pid=//p' "$f" | head -n 1)
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

path0=$PATH
now() { printf '%s' "$EPOCHREALTIME"; }
# A sleep without starting a process (the polling below must not disturb).
mkfifo "$work/nap"
exec {nap_fd}<>"$work/nap"
nap() { read -r -t "$1" -u "$nap_fd" _ || true; }

# CPU seconds of tovrel, all its threads, from their schedstat (nanoseconds:
# the 10 ms clock ticks of /proc/PID/stat would be 0.9 s an hour over a
# 40 s stretch), and of its waited-for children (fields 16, 17 of stat).
cpu_sample() {
    local stat ticks t ns=0 run
    for t in /proc/$pid/task/*/schedstat; do
        read -r run _ <"$t" || continue
        ns=$((ns + run))
    done
    self=$(awk -v n="$ns" 'BEGIN { printf "%.6f", n / 1e9 }')
    stat=$(<"/proc/$pid/stat")
    stat=${stat##*) }
    ticks=$(getconf CLK_TCK)
    read -r -a f <<<"$stat"
    kids=$(awk -v u="${f[13]}" -v s="${f[14]}" -v t="$ticks" 'BEGIN { printf "%.3f", (u + s) / t }')
}

# Tool runs so far: the stand-in records one line per call.
tool_runs() {
    local n=0
    while IFS= read -r _; do n=$((n + 1)); done <"$VBOX_USER_HOME/invocations.txt"
    echo "$n"
}

# per_hour AMOUNT SECONDS
per_hour() { awk -v a="$1" -v t="$2" 'BEGIN { printf "%.2f", a / t * 3600 }'; }

# bench_task NAME TOVREL [TOVREL ARGUMENTS...]: one whole task; sets R_* figures.
bench_task() {
    local name=$1 tovrel=$2
    shift 2
    local dir=$work/$name
    export PATH=$build/sim/bin:$path0 VBOX_USER_HOME=$dir/vbox HOME=$dir/home
    mkdir -p "$HOME" "$VBOX_USER_HOME" "$dir/app"
    cat >"$dir/app/vbox_job.xml" <<'JOB'
<vbox_job>
    <os_name>Linux26_64</os_name>
    <memory_size_mb>256</memory_size_mb>
    <enable_shared_directory/>
    <fraction_done_filename>progress</fraction_done_filename>
</vbox_job>
JOB
    # A guest that works a little every second, writes its progress and now
    # and then a line into the guest log (which tovrel relays).
    local total=$((2 * measure + 60 + tries * 4 + 60)) i
    {
        echo "#disk-image VDI"
        for ((i = 1; i <= total; i++)); do
            echo "burn 0.05"
            echo "sleep 0.95"
            echo "progress progress $(awk -v i="$i" -v n="$total" 'BEGIN { printf "%.4f", i / n }')"
            [ $((i % 10)) = 0 ] && echo "log benchmark guest at step $i"
        done
    } >"$dir/app/vm_image.vdi"

    # Schedule: two quiet stretches first, then the suspend/resume tries, then abort.
    local settle=25 k
    local first=$((settle + 2 * measure + 20))
    local schedule=()
    for ((k = 0; k < tries; k++)); do
        schedule+=(--at "$((first + 4 * k)):suspend" --at "$((first + 4 * k + 2)):resume")
    done
    schedule+=(--at "$((first + 4 * tries + 3)):abort")
    out=$dir/client.out
    "$build/bin/zelka_client" --data-dir "$dir/data" --project bench --app-dir "$dir/app" \
        --progress lines --report-interval 60 --grace 60 --checkpoint_period 3600 "${schedule[@]}" \
        -- "$tovrel" "$@" >"$out" 2>&1 &
    client_pid=$!

    echo "== $name: waiting for the VM to come online"
    pid=
    local n
    for ((n = 0; n < 600; n++)); do
        pid=$(sed -n 's/.*run 1: started .* (pid \([0-9]*\)).*/\1/p' "$out" | head -n 1)
        [ -n "$pid" ] && grep -qs "Preference change detected" "$dir/data/slots/0/stderr.txt" && break
        nap 0.1
    done
    if [ -z "$pid" ]; then
        echo "tovrel did not start; client output:" >&2
        cat "$out" >&2
        exit 1
    fi
    local vm_log
    vm_log=$(ls "$dir"/data/slots/0/zelka_*/Logs/VBox.log 2>/dev/null | head -n 1)
    if [ -z "$vm_log" ]; then
        echo "no VM log found under the slot" >&2
        exit 1
    fi
    echo "== $name: growing the VM log to $log_mb MB"
    { yes "00:00:05.000000 PGM: filler line of the benchmark, standing in for a long-running VM's log" || true; } |
        head -c $((log_mb * 1048576)) >>"$vm_log"
    nap "$settle"

    echo "== $name: measuring tovrel for $measure s of VM time"
    local t0 t1 self0 kids0 runs0
    t0=$(now); runs0=$(tool_runs); cpu_sample; self0=$self kids0=$kids
    nap "$measure"
    t1=$(now); cpu_sample
    R_RUNS=$(per_hour "$(($(tool_runs) - runs0))" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    R_SELF=$(per_hour "$(awk -v a="$self0" -v b="$self" 'BEGIN { print b - a }')" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    R_HOST=$(per_hour "$(awk -v a="$self0" -v b="$self" -v c="$kids0" -v d="$kids" 'BEGIN { print b - a + d - c }')" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")

    echo "== $name: the same with every tool run costing $cost_ms ms of CPU"
    echo "cost $cost_ms" >"$VBOX_USER_HOME/faults.txt"
    t0=$(now); cpu_sample; self0=$self kids0=$kids
    nap "$measure"
    t1=$(now); cpu_sample
    rm -f "$VBOX_USER_HOME/faults.txt"
    R_HOST_COST=$(per_hour "$(awk -v a="$self0" -v b="$self" -v c="$kids0" -v d="$kids" 'BEGIN { print b - a + d - c }')" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    R_RSS=$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$pid/status")

    echo "== $name: $tries suspend/resume tries"
    local latencies=() state_file sent paused count line
    state_file=$(ls "$VBOX_USER_HOME"/run/*.state | head -n 1)
    R_SEEN=0
    for ((k = 1; k <= tries; k++)); do
        # Wait for the client's k-th suspend message, then for the paused VM.
        sent=
        while [ -z "$sent" ]; do
            count=0
            while IFS= read -r line; do
                [[ $line == *"sending <suspend/>"* ]] && count=$((count + 1))
            done <"$out"
            if [ "$count" -ge "$k" ]; then sent=$(now); else nap 0.005; fi
            kill -0 "$client_pid" 2>/dev/null || { echo "the client ended early" >&2; exit 1; }
        done
        paused=
        while [ -z "$paused" ]; do
            while IFS= read -r line; do
                [ "$line" = state=paused ] && paused=$(now)
            done <"$state_file"
            [ -z "$paused" ] && nap 0.005
        done
        latencies+=("$(awk -v a="$sent" -v b="$paused" 'BEGIN { printf "%.3f", b - a }')")
        R_SEEN=$k
    done
    wait "$client_pid" || true
    client_pid=

    printf '%s\n' "${latencies[@]}" | sort -n >"$dir/lat"
    R_MEDIAN=$(awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }' "$dir/lat")
    R_WORST=$(tail -n 1 "$dir/lat")
}

if [ -n "$before" ]; then
    [ -x "$before/bin/tovrel" ] || { echo "no tovrel in $before/bin" >&2; exit 2; }
    bench_task before "$before/bin/tovrel"
    O=("$R_RUNS" "$R_SELF" "$R_HOST" "$R_HOST_COST" "$R_RSS" "$R_MEDIAN" "$R_WORST" "$R_SEEN")
fi
bench_task run60 "$build/bin/tovrel"
A=("$R_RUNS" "$R_SELF" "$R_HOST" "$R_HOST_COST" "$R_RSS" "$R_MEDIAN" "$R_WORST" "$R_SEEN")
bench_task run1 "$build/bin/tovrel" --poll_period 1
B=("$R_RUNS" "$R_SELF" "$R_HOST" "$R_HOST_COST" "$R_RSS" "$R_MEDIAN" "$R_WORST" "$R_SEEN")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0) printf "%.1fx", b / a; else print "-" }'; }
# row TITLE BEFORE NOW POLL1 RATIO: the before column only with --before.
row() {
    if [ -n "$before" ]; then
        printf '  %-52s %16s %16s %16s %8s\n' "$@"
    else
        printf '  %-52s %16s %16s %8s\n' "$1" "$3" "$4" "$5"
    fi
}
echo
echo "Whole task against the stand-in ($log_mb MB VM log, $measure s measured per figure, $(nproc) CPUs)"
row "" "before" "--poll_period 60" "--poll_period 1" "ratio"
row "hypervisor tool runs per hour of VM time" "${O[0]:-}" "${A[0]}" "${B[0]}" "$(ratio "${A[0]}" "${B[0]}")"
row "tovrel's own CPU per hour of VM time (s)" "${O[1]:-}" "${A[1]}" "${B[1]}" "$(ratio "${A[1]}" "${B[1]}")"
row "... with the tool runs it started (s)" "${O[2]:-}" "${A[2]}" "${B[2]}" "$(ratio "${A[2]}" "${B[2]}")"
row "whole host per hour, tool run costing $cost_ms ms (s)" "${O[3]:-}" "${A[3]}" "${B[3]}" "$(ratio "${A[3]}" "${B[3]}")"
row "peak resident set size" "${O[4]:-}" "${A[4]}" "${B[4]}" ""
row "suspend latency median, ${A[7]} tries (s)" "${O[5]:-}" "${A[5]}" "${B[5]}" ""
row "suspend latency worst (s)" "${O[6]:-}" "${A[6]}" "${B[6]}" ""
echo

if [ $micro = 1 ]; then
    "$build/bin/tovrel_micro_bench" --log-mb "$log_mb"
fi
