#!/usr/bin/env bash
# Soak benchmark: one task for MINUTES minutes of VM time (default 30) under
# the client stand-in, with a guest that writes a progress line and a guest
# log line every second and checkpoints every minute. Every 10 s it samples
# tovrel's resident memory and open descriptors; at the end it prints the
# early and late figures of each and tovrel's CPU seconds, and passes when
# the task finished and neither figure grew (256 kB of RSS slack).
#
#   bench/soak_task.sh [BUILD_DIR]      (default: build)
#   MINUTES=30 bench/soak_task.sh
set -u
cd "$(dirname "$0")/.."
source bench/bench_setup.sh
bench_setup soak "${1:-build}"
minutes=${MINUTES:-30}
duration=$((minutes * 60))

cat >"$work/app/vbox_job.xml" <<EOF
<vbox_job>
    <os_name>Linux26</os_name>
    <memory_size_mb>256</memory_size_mb>
    <enable_shared_directory/>
    <job_duration>$duration</job_duration>
    <minimum_checkpoint_interval>60</minimum_checkpoint_interval>
    <trickle_trigger_file>status</trickle_trigger_file>
</vbox_job>
EOF
{
    echo "#disk-image VDI"
    echo "log guest booted"
    for ((s = 1; s <= duration + 60; s++)); do
        echo "sleep 1"
        echo "log second $s of the soak"
        [ $((s % 300)) = 0 ] && echo "write status second $s"
    done
} >"$work/app/vm_image.vdi"

"$client" --data-dir "$work/data" --project soak --slot 0 --app-dir "$work/app" --progress none \
    --checkpoint_period 60 --summary-file "$work/summary" -- "$tovrel" >"$work/client.out" 2>&1 &
client_pid=$!

pid=
for ((n = 0; n < 300; n++)); do
    for d in /proc/[0-9]*; do
        [ "$(readlink "$d/exe" 2>/dev/null)" = "$tovrel" ] || continue
        tr '\0' '\n' <"$d/environ" 2>/dev/null | grep -qxF "VBOX_USER_HOME=$VBOX_USER_HOME" && pid=${d#/proc/}
    done
    [ -n "$pid" ] && break
    sleep 0.2
done
[ -n "$pid" ] || { echo "FAIL: tovrel did not start"; exit 1; }

hz=$(getconf CLK_TCK)
echo "soak: $minutes minutes of VM time, tovrel pid $pid; samples every 10 s (seconds rss_kb fds cpu_s)"
t0=$(date +%s)
while kill -0 "$pid" 2>/dev/null; do
    rss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$pid/status" 2>/dev/null)
    fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
    cpu=$(awk -v hz="$hz" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$pid/stat" 2>/dev/null)
    [ -n "$rss" ] && echo "$(($(date +%s) - t0)) $rss $fds $cpu" | tee -a "$work/samples"
    sleep 10
done
wait "$client_pid"
outcome=$(sed -n 's/^outcome=//p' "$work/summary")

# Growth: the smallest figure of the last ten samples above the largest of
# the first ten after the first minute (a command's pipe may be open at a
# sample, so single samples vary).
awk -v outcome="$outcome" -v minutes="$minutes" '
    { t[NR] = $1; r[NR] = $2; f[NR] = $3; c = $4 }
    END {
        n = NR; first = 1; while (first < n && t[first] < 60) first++
        er = 0; ef = 0; for (i = first; i < first + 10 && i <= n; i++) { if (r[i] > er) er = r[i]; if (f[i] > ef) ef = f[i] }
        lr = 1e18; lf = 1e18; for (i = n - 9; i <= n; i++) if (i >= 1) { if (r[i] < lr) lr = r[i]; if (f[i] < lf) lf = f[i] }
        printf "rss kB: first %d, early max %d, late min %d, last %d; descriptors: first %d, early max %d, late min %d, last %d\n",
            r[1], er, lr, r[n], f[1], ef, lf, f[n]
        printf "tovrel CPU %.2f s over %d min: %.2f s per hour of VM time\n", c, minutes, c * 60 / minutes
        ok = outcome == "finished" && lf <= ef && lr <= er + 256
        print (ok ? "PASS" : "FAIL") ": outcome " outcome
        exit !ok }' "$work/samples"
