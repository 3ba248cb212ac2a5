#!/usr/bin/env bash
# Whole-task benchmark: runs one task under the client stand-in against the
# hypervisor stand-in and prints what tovrel costs while the VM runs:
#   - tovrel's own CPU seconds per hour of VM time, alone and with the tool
#     processes (VBoxManage) it starts, measured over a quiet stretch with a
#     VM log grown to 50 MB;
#   - its peak resident set size;
#   - the latency from the client's suspend message to the VM being paused,
#     median and worst of 20 tries.
# Then it runs the micro-benchmarks (tovrel_micro_bench) beside it.
#
# usage: bench/task_bench.sh [--measure SECONDS] [--tries N] [--log-mb N] [--no-micro]
#   BUILD_DIR=DIR  build folder (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
measure=180
tries=20
log_mb=50
micro=1
while [ $# -gt 0 ]; do
    case $1 in
        --measure) measure=${2:?}; shift ;;
        --tries) tries=${2:?}; shift ;;
        --log-mb) log_mb=${2:?}; shift ;;
        --no-micro) micro=0 ;;
        *) echo "usage: $0 [--measure SECONDS] [--tries N] [--log-mb N] [--no-micro]" >&2; exit 2 ;;
    esac
    shift
done

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target tovrel zelka_client VBoxManage VBoxHeadless tovrel_micro_bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tovrel-bench.XXXXXX")
client_pid=
cleanup() {
    local f pid
    [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
    for f in "$work"/vbox/run/*.state; do
        [ -f "$f" ] || continue
        pid=$(sed -n 's/^pid=//p' "$f" | head -n 1)
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export PATH=$build/sim/bin:$PATH VBOX_USER_HOME=$work/vbox HOME=$work/home
mkdir -p "$HOME" "$work/app"
cat >"$work/app/vbox_job.xml" <<'JOB'
<vbox_job>
    <os_name>Linux26_64</os_name>
    <memory_size_mb>256</memory_size_mb>
    <enable_shared_directory/>
    <fraction_done_filename>progress</fraction_done_filename>
</vbox_job>
JOB
# A guest that works a little every second, writes its progress and now and
# then a line into the guest log (which tovrel relays).
total=$((measure + 60 + tries * 4 + 60))
{
    for ((i = 1; i <= total; i++)); do
        echo "burn 0.05"
        echo "sleep 0.95"
        echo "progress progress $(awk -v i="$i" -v n="$total" 'BEGIN { printf "%.4f", i / n }')"
        [ $((i % 10)) = 0 ] && echo "log benchmark guest at step $i"
    done
} >"$work/app/vm_image.vdi"

# Schedule: a quiet stretch first, then the suspend/resume tries, then abort.
settle=25
first=$((settle + measure + 10))
schedule=()
for ((k = 0; k < tries; k++)); do
    schedule+=(--at "$((first + 4 * k)):suspend" --at "$((first + 4 * k + 2)):resume")
done
schedule+=(--at "$((first + 4 * tries + 3)):abort")
out=$work/client.out
"$build/bin/zelka_client" --data-dir "$work/data" --project bench --app-dir "$work/app" \
    --progress lines --report-interval 60 --grace 60 --checkpoint_period 3600 "${schedule[@]}" \
    -- "$build/bin/tovrel" >"$out" 2>&1 &
client_pid=$!

now() { printf '%s' "$EPOCHREALTIME"; }
# A sleep without starting a process (the polling below must not disturb).
mkfifo "$work/nap"
exec {nap_fd}<>"$work/nap"
nap() { read -r -t "$1" -u "$nap_fd" _ || true; }

echo "== waiting for the VM to come online"
pid=
for ((n = 0; n < 600; n++)); do
    pid=$(sed -n 's/.*run 1: started .* (pid \([0-9]*\)).*/\1/p' "$out" | head -n 1)
    [ -n "$pid" ] && grep -qs "Preference change detected" "$work/data/slots/0/stderr.txt" && break
    nap 0.1
done
if [ -z "$pid" ]; then
    echo "tovrel did not start; client output:" >&2
    cat "$out" >&2
    exit 1
fi
vm_log=$(ls "$work"/data/slots/0/zelka_*/Logs/VBox.log 2>/dev/null | head -n 1)
if [ -z "$vm_log" ]; then
    echo "no VM log found under the slot" >&2
    exit 1
fi
echo "== growing the VM log to $log_mb MB"
{ yes "00:00:05.000000 PGM: filler line of the benchmark, standing in for a long-running VM's log" || true; } |
    head -c $((log_mb * 1048576)) >>"$vm_log"
nap "$settle"

# CPU seconds of tovrel (fields 14, 15) and of its waited-for children
# (16, 17), from /proc/PID/stat.
cpu_sample() {
    local stat ticks
    stat=$(<"/proc/$pid/stat")
    stat=${stat##*) }
    ticks=$(getconf CLK_TCK)
    read -r -a f <<<"$stat"
    self=$(awk -v u="${f[11]}" -v s="${f[12]}" -v t="$ticks" 'BEGIN { printf "%.3f", (u + s) / t }')
    kids=$(awk -v u="${f[13]}" -v s="${f[14]}" -v t="$ticks" 'BEGIN { printf "%.3f", (u + s) / t }')
}

echo "== measuring tovrel for $measure s of VM time"
t0=$(now)
cpu_sample
self0=$self kids0=$kids
nap "$measure"
t1=$(now)
cpu_sample
rss=$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$pid/status")

echo "== $tries suspend/resume tries"
latencies=()
state_file=$(ls "$VBOX_USER_HOME"/run/*.state | head -n 1)
seen=0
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
    seen=$k
done
wait "$client_pid" || true
client_pid=

printf '%s\n' "${latencies[@]}" | sort -n >"$work/lat"
median=$(awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }' "$work/lat")
worst=$(tail -n 1 "$work/lat")
echo
echo "Whole task against the stand-in ($log_mb MB VM log, $measure s measured, $(nproc) CPUs)"
awk -v s0="$self0" -v s1="$self" -v k0="$kids0" -v k1="$kids" -v t0="$t0" -v t1="$t1" 'BEGIN {
    h = (t1 - t0) / 3600
    printf "  tovrel CPU per hour of VM time        %8.2f s (%.3f%% of one core)\n", (s1 - s0) / h, (s1 - s0) / (t1 - t0) * 100
    printf "  with the VBoxManage runs it started   %8.2f s (%.3f%% of one core)\n", (s1 - s0 + k1 - k0) / h, (s1 - s0 + k1 - k0) / (t1 - t0) * 100
}'
echo "  peak resident set size                $rss"
echo "  suspend latency (client message -> VM paused), $seen tries: median ${median} s, worst ${worst} s"
echo

if [ $micro = 1 ]; then
    "$build/bin/tovrel_micro_bench" --log-mb "$log_mb"
fi
