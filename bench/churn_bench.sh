#!/usr/bin/env bash
# Banked time under suspend/resume churn: runs one task under the client
# stand-in against the hypervisor stand-in, with PAIRS suspend/resume pairs
# (suspend, resume 0.25 s later, the next pair 0.6 s after that), then a
# quit; the job uses saved states, so the quit banks the elapsed time in the
# checkpoint file. Prints that elapsed time beside the time the VM ran,
# read from the VM log's own stamps (its state changes, from the first
# iteration of the control loop, which sets the CPU cap, to the quit's
# pause), and the difference in per cent.
# With --before DIR (the build folder of an earlier version, tovrel in
# DIR/bin) the same task runs under that tovrel too, in a column of its own.
#
# usage: bench/churn_bench.sh [--pairs N] [--before DIR]
#   BUILD_DIR=DIR  build folder (default: build)
#   BUILD_JOBS=N   build jobs (default: one per processor, at most 8)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
pairs=100
before=
while [ $# -gt 0 ]; do
    case $1 in
        --pairs) pairs=${2:?}; shift ;;
        --before) before=$(cd "${2:?}" && pwd); shift ;;
        *) echo "usage: $0 [--pairs N] [--before DIR]" >&2; exit 2 ;;
    esac
    shift
done

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# One build job per processor, at most 8 on a shared host; BUILD_JOBS sets it.
cpus=$(nproc)
cmake --build "$build" -j"${BUILD_JOBS:-$((cpus < 8 ? cpus : 8))}" --target tovrel zelka_client VBoxManage VBoxHeadless >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tovrel-churn.XXXXXX")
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

# The VM's running seconds by its log: from the CPU cap line to the last
# change out of 'Running'.
vm_running_seconds() {
    awk '
        function secs(stamp,   t) { split(stamp, t, ":"); return t[1] * 3600 + t[2] * 60 + t[3] }
        / CPUM: execution cap set to / && !started { started = 1; since = secs($1); running = 1; next }
        !started { next }
        /Console: Machine state changed to / {
            now = secs($1)
            if (running) total += now - since
            running = index($0, "'"'"'Running'"'"'") > 0
            since = now
        }
        END { printf "%.3f\n", total }
    ' "$1"
}

# churn_task NAME TOVREL: one task; sets R_ELAPSED, R_RAN, R_DIFF.
churn_task() {
    local name=$1 tovrel=$2
    local dir=$work/$name
    export PATH=$build/sim/bin:$path0 VBOX_USER_HOME=$dir/vbox HOME=$dir/home
    mkdir -p "$HOME" "$VBOX_USER_HOME" "$dir/app"
    cat >"$dir/app/vbox_job.xml" <<'JOB'
<vbox_job>
    <os_name>Linux26_64</os_name>
    <memory_size_mb>256</memory_size_mb>
    <enable_shared_directory/>
    <enable_vm_savestate_usage/>
</vbox_job>
JOB
    printf '%s\n' "#disk-image VDI" "sleep 100000" >"$dir/app/vm_image.vdi"
    local schedule=() k t
    for ((k = 0; k < pairs; k++)); do
        t=$(awk -v k="$k" 'BEGIN { printf "%.2f", 20 + 0.85 * k }')
        schedule+=(--at "$t:suspend" --at "$(awk -v t="$t" 'BEGIN { printf "%.2f", t + 0.25 }'):resume")
    done
    schedule+=(--at "$(awk -v k="$pairs" 'BEGIN { printf "%.2f", 20 + 0.85 * k + 10 }'):quit")
    echo "== $name: $pairs suspend/resume pairs, then a quit"
    "$build/bin/zelka_client" --data-dir "$dir/data" --project bench --app-dir "$dir/app" \
        --progress lines --report-interval 60 --grace 60 --checkpoint_period 3600 --max-restarts 0 \
        "${schedule[@]}" -- "$tovrel" >"$dir/client.out" 2>&1 &
    client_pid=$!
    wait "$client_pid" || true
    client_pid=
    local slot=$dir/data/slots/0
    R_ELAPSED=$(sed -n 's|^ *<elapsed_time>\(.*\)</elapsed_time>$|\1|p' "$slot/vbox_checkpoint.xml" | head -n 1)
    local log
    log=$(ls "$slot"/zelka_*/Logs/VBox.log 2>/dev/null | head -n 1)
    R_RAN=$(vm_running_seconds "${log:-$slot/VBox.log}")
    R_DIFF=$(awk -v e="$R_ELAPSED" -v r="$R_RAN" 'BEGIN { if (r > 0) printf "%+.2f %%", (e - r) / r * 100; else print "-" }')
}

if [ -n "$before" ]; then
    [ -x "$before/bin/tovrel" ] || { echo "no tovrel in $before/bin" >&2; exit 2; }
    churn_task before "$before/bin/tovrel"
    O=("$R_ELAPSED" "$R_RAN" "$R_DIFF")
fi
churn_task now "$build/bin/tovrel"
A=("$R_ELAPSED" "$R_RAN" "$R_DIFF")

row() {
    if [ -n "$before" ]; then
        printf '  %-44s %14s %14s\n' "$@"
    else
        printf '  %-44s %14s\n' "$1" "$3"
    fi
}
echo
echo "Banked time over $pairs suspend/resume pairs ($(nproc) CPUs)"
row "" "before" "now"
row "elapsed time banked by the quit (s)" "${O[0]:-}" "${A[0]}"
row "time the VM ran, by its log (s)" "${O[1]:-}" "${A[1]}"
row "banked against ran" "${O[2]:-}" "${A[2]}"
echo
