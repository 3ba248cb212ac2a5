#!/usr/bin/env bash
# How soon tovrel acts on a VM that ends by itself: tasks whose guest powers
# the VM off, and tasks whose VM process crashes, each run TRIES times (5)
# under the client stand-in with tovrel's default loop; for each, the time
# from the VM process's end to tovrel's log line that it saw the new state
# ("VM state change detected. (old = 'running', new = 'poweroff')", or
# 'aborted' after a crash), median and worst.
#
#   bench/exit_bench.sh [BUILD_DIR]      (default: build)
#   TRIES=5 bench/exit_bench.sh
set -u
cd "$(dirname "$0")/.."
source bench/bench_setup.sh
bench_setup exit "${1:-build}"
tries=${TRIES:-5}
path=$PATH

now() { printf '%s' "$EPOCHREALTIME"; }
mkfifo "$work/nap"
exec {nap_fd}<>"$work/nap"
nap() { read -r -t "$1" -u "$nap_fd" _ || true; }

# The VM process $1 has ended (gone, or a zombie nobody collected yet).
ended() {
    local stat
    stat=$(<"/proc/$1/stat") 2>/dev/null || return 0
    stat=${stat##*) }
    [ "${stat:0:1}" = Z ] || [ "${stat:0:1}" = X ]
}

# file_has FILE TEXT, read without starting a process.
file_has() {
    local line
    while IFS= read -r line; do
        [[ $line == *"$2"* ]] && return 0
    done <"$1"
    return 1
}

# one_task KIND N: prints the latency of one task in seconds.
one_task() {
    local kind=$1 dir=$work/$1$2 event line pid= state t_end t_act
    export HOME=$dir/home VBOX_USER_HOME=$dir/vbox PATH=$path
    mkdir -p "$HOME" "$VBOX_USER_HOME" "$dir/app"
    printf '%s\n' "<vbox_job><os_name>Linux26_64</os_name><memory_size_mb>256</memory_size_mb></vbox_job>" \
        >"$dir/app/vbox_job.xml"
    if [ "$kind" = poweroff ]; then
        event="poweroff 0"
        line="VM state change detected. (old = 'running', new = 'poweroff')"
    else
        event="crash"
        line="VM state change detected. (old = 'running', new = 'aborted')"
    fi
    # The tries end at phases spread over tovrel's one-second loop.
    printf '%s\n' "#disk-image VDI" "sleep $(awk -v k="$2" -v n="$tries" 'BEGIN { printf "%.3f", 8 + k / n }')" "$event" \
        >"$dir/app/vm_image.vdi"
    "$client" --data-dir "$dir/data" --project bench --app-dir "$dir/app" --timeout 60 -- "$tovrel" \
        >"$dir/client.out" 2>&1 &
    local client_pid=$! n=0
    while [ -z "$pid" ] && [ $((n++)) -lt 600 ]; do
        for state in "$VBOX_USER_HOME"/run/*.state; do
            [ -f "$state" ] && pid=$(sed -n 's/^pid=\([1-9][0-9]*\)$/\1/p' "$state" | head -n 1)
        done
        [ -z "$pid" ] && nap 0.05
    done
    [ -n "$pid" ] || { echo "no VM process" >&2; return 1; }
    until ended "$pid"; do nap 0.002; done
    t_end=$(now)
    until file_has "$dir/data/slots/0/stderr.txt" "$line"; do nap 0.002; done
    t_act=$(now)
    wait "$client_pid"
    awk -v a="$t_end" -v b="$t_act" 'BEGIN { printf "%.3f\n", b - a }'
}

echo "VM ending by itself to tovrel acting on it ($tries tries each, $(nproc) CPUs)"
for kind in poweroff crash; do
    : >"$work/$kind.lat"
    for ((k = 1; k <= tries; k++)); do one_task "$kind" "$k" >>"$work/$kind.lat" || exit 1; done
    sort -n "$work/$kind.lat" -o "$work/$kind.lat"
    median=$(awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }' "$work/$kind.lat")
    printf '  %-9s median %s s, worst %s s\n' "$kind" "$median" "$(tail -n 1 "$work/$kind.lat")"
done
