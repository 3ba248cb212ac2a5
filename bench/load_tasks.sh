#!/usr/bin/env bash
# Load benchmark: TASKS tasks (default 16) at once, each in its own slot under
# its own client stand-in, each with its own VM, all in one hypervisor
# stand-in home (one registry). A quarter of them is suspended and resumed, a
# quarter quits once and is restarted (resuming from its saved state), a
# quarter does both, the rest runs straight through. Prints, per task, the
# outcome and tovrel's own CPU seconds and peak RSS, then the totals, and
# checks that every task finished with status 0 and that no VM is left
# registered.
#
#   bench/load_tasks.sh [BUILD_DIR]      (default: build)
#   TASKS=16 DURATION=120 bench/load_tasks.sh
set -u
cd "$(dirname "$0")/.."
source bench/bench_setup.sh
bench_setup load "${1:-build}"
tasks=${TASKS:-16}
duration=${DURATION:-120}

cat >"$work/app/vbox_job.xml" <<EOF
<vbox_job>
    <os_name>Linux26</os_name>
    <memory_size_mb>256</memory_size_mb>
    <enable_shared_directory/>
    <enable_vm_savestate_usage/>
    <job_duration>$duration</job_duration>
</vbox_job>
EOF
printf '%s\n' "#disk-image VDI" "log guest booted" "burn 2" "sleep 100000" >"$work/app/vm_image.vdi"

# sample: every second, per tovrel process of this run: pid, slot, CPU
# ticks (user, system), RSS in kB, time.
sample() {
    local d exe stat now
    while [ ! -e "$work/stop" ]; do
        now=$(date +%s)
        for d in /proc/[0-9]*; do
            exe=$(readlink "$d/exe" 2>/dev/null) || continue
            [ "$exe" = "$tovrel" ] || continue
            tr '\0' '\n' <"$d/environ" 2>/dev/null | grep -qxF "VBOX_USER_HOME=$VBOX_USER_HOME" || continue
            stat=$(cut -d' ' -f14,15 "$d/stat" 2>/dev/null) || continue
            echo "${d#/proc/} $(readlink "$d/cwd") $stat $(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "$d/status") $now"
        done >>"$work/samples"
        sleep 1
    done
}
sample &
sampler=$!

start=$(date +%s)
for ((i = 0; i < tasks; i++)); do
    sched=()
    case $((i % 4)) in
        1) sched=(--at 20:suspend --at 35:resume) ;;
        2) sched=(--at 30:quit) ;;
        3) sched=(--at 15:suspend --at 25:resume --at 40:quit --at 2@10:suspend --at 2@15:resume) ;;
    esac
    "$client" --data-dir "$work/data$i" --project load --slot "$i" --app-dir "$work/app" \
        --result_name "load_task_$i" --progress none --max-restart-delay 2 --max-restarts 2 \
        --summary-file "$work/summary$i" "${sched[@]}" -- "$tovrel" >"$work/client$i.out" 2>&1 &
done
wait_clients() {
    local pid
    for pid in $(jobs -p); do [ "$pid" = "$sampler" ] || wait "$pid"; done
}
wait_clients
touch "$work/stop"
wait "$sampler"
wall=$(($(date +%s) - start))

hz=$(getconf CLK_TCK)
failures=0
printf '%-6s %-10s %6s %5s %9s %12s %10s\n' task outcome status runs elapsed tovrel_cpu_s peak_rss_kb
for ((i = 0; i < tasks; i++)); do
    s=$work/summary$i
    value() { sed -n "s/^$1=//p" "$s" 2>/dev/null | head -n 1; }
    slot=$work/data$i/slots/$i
    # Last sample per pid gives its CPU; the largest RSS of any of its runs.
    cpu=$(awk -v slot="$slot" -v hz="$hz" '$2 == slot { t[$1] = $3 + $4; if ($5 > r) r = $5 }
        END { for (p in t) s += t[p]; printf "%.2f %d", s / hz, r }' "$work/samples")
    printf '%-6s %-10s %6s %5s %9s %12s %10s\n' "$i" "$(value outcome)" "$(value finish_status)" \
        "$(value runs)" "$(value elapsed)" ${cpu}
    [ "$(value outcome)" = finished ] || failures=$((failures + 1))
done
vms=$(VBoxManage -q list vms 2>&1)
# The control loop's own rate: CPU from 30 s after a process's first sample
# (start-up and VM creation done) to its last sample.
awk -v hz="$hz" -v d="$duration" -v n="$tasks" '
    { t[$1] = $3 + $4; if ($5 > r) r = $5
      if (!($1 in t0)) t0[$1] = $6
      if ($6 >= t0[$1] + 30) { if (!($1 in a)) { a[$1] = $3 + $4; at[$1] = $6 } b[$1] = $3 + $4; bt[$1] = $6 } }
    END { for (p in t) s += t[p]; s /= hz
          for (p in a) if (bt[p] > at[p]) { lc += b[p] - a[p]; lt += bt[p] - at[p] }
          printf "total tovrel CPU %.2f s for %d tasks of %d s: %.3f s per task with start-up and clean-up (%.2f s per hour of VM time)\n",
              s, n, d, s / n, s / n * 3600 / d
          if (lt > 0) printf "control loop alone: %.2f s of CPU per hour of VM time (%.4f%% of a core)\n", lc / hz / lt * 3600, lc / hz / lt * 100
          printf "peak RSS of any tovrel: %d kB\n", r }' "$work/samples"
echo "wall time ${wall} s"
if [ -n "$vms" ]; then
    echo "FAIL: VMs left registered: $vms"
    failures=$((failures + 1))
fi
[ "$failures" = 0 ] && echo "PASS: all $tasks tasks finished, no VM left registered" || echo "FAIL: $failures problems"
[ "$failures" = 0 ]
