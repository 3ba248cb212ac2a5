#!/usr/bin/env bash
# The QEMU engine beside the hypervisor tool's engine (on its stand-in), in
# one run: the same kind of task under each, and per engine
#   - tovrel's own CPU seconds per hour of VM time, over a quiet stretch;
#   - the commands tovrel sends to its hypervisor per hour of VM time over a
#     second quiet stretch: tool runs (the stand-in records each) or monitor
#     messages (QMP commands sent and events read, counted with strace);
#   - the latency from the client's suspend message to the paused VM,
#     median and worst of N tries (the stand-in's state file, or the time
#     tovrel reads QEMU's STOP event);
#   - the pause of a checkpoint: QEMU's STOP to RESUME around each snapshot,
#     by QEMU's own event time stamps, over a task that checkpoints every 5 s
#     (the stand-in takes no time to snapshot: not shown);
#   - the time from the start of the task to its first progress report.
# QEMU runs the test guest (tests/guest, built into BUILD_DIR/guest) under
# software emulation; the figures are printed side by side at the end.
#
# usage: bench/qemu_bench.sh [--measure SECONDS] [--tries N] [--checkpoints SECONDS]
#   BUILD_DIR=DIR  build folder (default: build)
# Needs strace, qemu-system-x86_64 and qemu-img, and the guest's packages
# (tests/guest/README.md).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
measure=60
tries=10
checkpoints=60
while [ $# -gt 0 ]; do
    case $1 in
        --measure) measure=${2:?}; shift ;;
        --tries) tries=${2:?}; shift ;;
        --checkpoints) checkpoints=${2:?}; shift ;;
        *) echo "usage: $0 [--measure SECONDS] [--tries N] [--checkpoints SECONDS]" >&2; exit 2 ;;
    esac
    shift
done
command -v strace >/dev/null || { echo "$0: needs strace (apt-get install strace)" >&2; exit 2; }

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j8 --target tovrel zelka_client VBoxManage VBoxHeadless >/dev/null
guest_dir=$build/guest
"$root/tests/guest/make_image.sh" build "$guest_dir" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tovrel-qemu-bench.XXXXXX")
client_pid=
strace_pid=
cleanup() {
    local f pid d
    [ -n "$strace_pid" ] && kill "$strace_pid" 2>/dev/null || true
    [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
    for f in "$work"/*/vbox/run/*.state; do
        [ -f "$f" ] || continue
        pid=$(sed -n 's/^pid=//p' "$f" | head -n 1)
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    done
    for d in /proc/[0-9]*; do
        case $(readlink "$d/cwd" 2>/dev/null) in "$work"/*) ;; *) continue ;; esac
        case $(readlink "$d/exe" 2>/dev/null) in */qemu-system-*) kill -KILL "${d#/proc/}" 2>/dev/null || true ;; esac
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

path0=$PATH
now() { printf '%s' "$EPOCHREALTIME"; }
mkfifo "$work/nap"
exec {nap_fd}<>"$work/nap"
nap() { read -r -t "$1" -u "$nap_fd" _ || true; }
calc() { awk "BEGIN { printf \"%.4f\", $1 }"; }
per_hour() { awk -v a="$1" -v t="$2" 'BEGIN { printf "%.2f", a / t * 3600 }'; }

# CPU seconds of process $1's threads so far, from their schedstat in
# nanoseconds (clock ticks are too coarse for a quiet stretch).
cpu_of() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.4f", s / 1e9 }'
}

# strace of tovrel's reads and writes, with epoch time stamps.
trace_start() {
    strace -f -ttt -s 4096 -e trace=read,write,recvfrom,sendto,recvmsg,sendmsg -p "$1" -o "$2" 2>/dev/null &
    strace_pid=$!
    nap 1
}
trace_stop() {
    kill "$strace_pid" 2>/dev/null || true
    wait "$strace_pid" 2>/dev/null || true
    strace_pid=
}

# engine_dir ENGINE NAME: a task folder with the job and disk image.
engine_dir() {
    local engine=$1 dir=$work/$2
    mkdir -p "$dir/app" "$dir/home" "$dir/vbox"
    local extra=""
    [ "$engine" = qemu ] && extra="<hypervisor>qemu</hypervisor><qemu_allow_emulation/>"
    cat >"$dir/app/vbox_job.xml" <<JOB
<vbox_job>
    <os_name>Linux26_64</os_name>
    <memory_size_mb>128</memory_size_mb>
    <enable_shared_directory/>
    <fraction_done_filename>progress</fraction_done_filename>
    <minimum_checkpoint_interval>2</minimum_checkpoint_interval>
    $extra
</vbox_job>
JOB
    # A guest that reports progress at once, then writes a file every 2 s.
    if [ "$engine" = qemu ]; then
        "$root/tests/guest/make_image.sh" scenario "$guest_dir" "$dir/app/vm_image.vdi" \
            "progress progress 0.01; count counter 100000 2" >/dev/null
    else
        {
            echo "#disk-image VDI"
            echo "progress progress 0.01"
            for ((i = 0; i < 5000; i++)); do echo "burn 0.05"; echo "sleep 1.95"; echo "progress progress 0.01"; done
        } >"$dir/app/vm_image.vdi"
    fi
    echo "$dir"
}

# start_client DIR OPTIONS...: the client in the background, tovrel through
# the scenarios' launcher (the disk image's time 0 fixes the checkpoint offset).
start_client() {
    local dir=$1
    shift
    export PATH=$build/sim/bin:$path0 VBOX_USER_HOME=$dir/vbox HOME=$dir/home TOVREL_QEMU_ACCEL=tcg
    export E2E_TOVREL=$build/bin/tovrel E2E_IMAGE_MTIME=0
    out=$dir/client.out
    "$build/bin/zelka_client" --data-dir "$dir/data" --project bench --app-dir "$dir/app" \
        --progress lines --report-interval 1 --grace 60 "$@" \
        -- /bin/bash "$root/tests/e2e/launch.sh" >"$out" 2>&1 &
    client_pid=$!
    started=$(now)
    pid=
    local n=0
    while [ -z "$pid" ] && [ $n -lt 600 ]; do
        pid=$(sed -n 's/.*run 1: started .* (pid \([0-9]*\)).*/\1/p' "$out" | head -n 1)
        [ -z "$pid" ] && nap 0.05
        n=$((n + 1))
    done
    [ -n "$pid" ] || { echo "tovrel did not start:" >&2; cat "$out" >&2; exit 1; }
}

# bench_engine ENGINE: the main task; sets R_* figures.
bench_engine() {
    local engine=$1 dir settle=5 k
    dir=$(engine_dir "$engine" "$engine")
    local first=$((120 + 2 * measure))
    local schedule=()
    for ((k = 0; k < tries; k++)); do
        schedule+=(--at "$((first + 4 * k)):suspend" --at "$((first + 4 * k + 2)):resume")
    done
    schedule+=(--at "$((first + 4 * tries + 2)):abort")
    echo "== $engine: starting the task"
    start_client "$dir" --checkpoint_period 100000 "${schedule[@]}"
    local line progress=
    while [ -z "$progress" ]; do
        while IFS= read -r line; do
            [[ $line == *"progress fraction_done=0.0100"* ]] && progress=$(now) && break
        done <"$out"
        [ -z "$progress" ] && nap 0.02
        kill -0 "$client_pid" 2>/dev/null || {
            echo "the client ended early:" >&2
            tail -n 20 "$out" "$dir/data/slots/0/stderr.txt" >&2
            exit 1
        }
    done
    R_BOOT=$(calc "$progress - $started")
    nap "$settle"

    echo "== $engine: measuring tovrel's CPU for $measure s"
    local t0 t1 c0 c1 runs0=0
    t0=$(now); c0=$(cpu_of "$pid")
    nap "$measure"
    t1=$(now); c1=$(cpu_of "$pid")
    R_CPU=$(per_hour "$(calc "$c1 - $c0")" "$(calc "$t1 - $t0")")

    echo "== $engine: counting commands for $measure s"
    local trace=$dir/trace
    [ -f "$dir/vbox/invocations.txt" ] && runs0=$(wc -l <"$dir/vbox/invocations.txt")
    [ "$engine" = qemu ] && trace_start "$pid" "$trace"
    t0=$(now)
    nap "$measure"
    t1=$(now)
    if [ "$engine" = qemu ]; then
        local sent events
        sent=$(awk -v a="$t0" -v b="$t1" '$2 >= a && $2 <= b && /\\"execute\\"/' "$trace" | wc -l)
        events=$(awk -v a="$t0" -v b="$t1" '$2 >= a && $2 <= b && /\\"event\\"/' "$trace" | { grep -o '\\"event\\"' || true; } | wc -l)
        R_CMDS="$(per_hour "$sent" "$(calc "$t1 - $t0")") sent, $(per_hour "$events" "$(calc "$t1 - $t0")") events"
    else
        R_CMDS="$(per_hour "$(($(wc -l <"$dir/vbox/invocations.txt") - runs0))" "$(calc "$t1 - $t0")") tool runs"
    fi

    echo "== $engine: $tries suspend/resume tries"
    local latencies=() sent_at paused count state_file n
    state_file=$(ls "$dir"/vbox/run/*.state 2>/dev/null | head -n 1 || true)
    for ((k = 1; k <= tries; k++)); do
        sent_at=
        while [ -z "$sent_at" ]; do
            count=$(grep -c "sending <suspend/>" "$out" || true)
            if [ "$count" -ge "$k" ]; then sent_at=$(now); else nap 0.005; fi
            kill -0 "$client_pid" 2>/dev/null || { echo "the client ended early" >&2; exit 1; }
        done
        paused=
        n=0
        while [ -z "$paused" ] && [ $n -lt 2000 ]; do
            n=$((n + 1))
            if [ "$engine" = qemu ]; then
                paused=$(awk -v a="$sent_at" '$2 >= a && /\\"event\\": \\"STOP\\"/ { print $2; exit }' "$trace")
            else
                grep -qx state=paused "$state_file" && paused=$(now)
            fi
            [ -z "$paused" ] && nap 0.005
        done
        [ -n "$paused" ] && latencies+=("$(calc "$paused - $sent_at")")
    done
    wait "$client_pid" || true
    client_pid=
    [ "$engine" = qemu ] && trace_stop
    printf '%s\n' "${latencies[@]}" | sort -n >"$dir/lat"
    R_LAT_N=${#latencies[@]}
    R_LAT_MEDIAN=$(awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }' "$dir/lat")
    R_LAT_WORST=$(tail -n 1 "$dir/lat")
}

# bench_checkpoints: a QEMU task that checkpoints every 5 s; sets R_PAUSE_*.
bench_checkpoints() {
    local dir
    dir=$(engine_dir qemu checkpoints)
    echo "== qemu: checkpoints every 5 s for $checkpoints s"
    start_client "$dir" --checkpoint_period 5 --at "$((checkpoints + 30)):abort"
    trace_start "$pid" "$dir/trace"
    wait "$client_pid" || true
    client_pid=
    trace_stop
    # QEMU's own time stamps of each STOP and the RESUME after it.
    { grep -o '{\\"timestamp\\": {\\"seconds\\": [0-9]*, \\"microseconds\\": [0-9]*}, \\"event\\": \\"\(STOP\|RESUME\)\\"' "$dir/trace" || true; } |
        sed 's/.*seconds\\": \([0-9]*\), \\"microseconds\\": \([0-9]*\)}, \\"event\\": \\"\([A-Z]*\)\\"/\3 \1 \2/' |
        awk '$1 == "STOP" { s = $2 + $3 / 1e6 } $1 == "RESUME" && s { printf "%.3f\n", $2 + $3 / 1e6 - s; s = 0 }' |
        sort -n >"$dir/pauses"
    R_PAUSE_N=$(wc -l <"$dir/pauses")
    R_PAUSE_MEDIAN=$(awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }' "$dir/pauses")
    R_PAUSE_WORST=$(tail -n 1 "$dir/pauses")
    R_SKIPPED=$(grep -c "Checkpoint skipped" "$dir/data/slots/0/stderr.txt" || true)
}

bench_engine vbox
V=("$R_CPU" "$R_CMDS" "$R_LAT_MEDIAN" "$R_LAT_WORST" "$R_LAT_N" "$R_BOOT")
bench_engine qemu
Q=("$R_CPU" "$R_CMDS" "$R_LAT_MEDIAN" "$R_LAT_WORST" "$R_LAT_N" "$R_BOOT")
bench_checkpoints

row() { printf '  %-46s %28s %40s\n' "$@"; }
echo
echo "QEMU engine beside the hypervisor tool's stand-in ($measure s per figure, $(nproc) CPUs, QEMU under emulation)"
row "" "hypervisor tool (stand-in)" "QEMU (test guest)"
row "tovrel's own CPU per hour of VM time (s)" "${V[0]}" "${Q[0]}"
row "commands per hour of VM time" "${V[1]}" "${Q[1]}"
row "suspend -> paused, median of ${Q[4]} (s)" "${V[2]}" "${Q[2]}"
row "suspend -> paused, worst (s)" "${V[3]}" "${Q[3]}"
row "checkpoint pause, median of $R_PAUSE_N (s)" "- (takes no time)" "$R_PAUSE_MEDIAN"
row "checkpoint pause, worst (s)" "-" "${R_PAUSE_WORST:--} ($R_SKIPPED skipped)"
row "task start to first progress report (s)" "${V[5]}" "${Q[5]}"
