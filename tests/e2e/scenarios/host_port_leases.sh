# The host port of the web application's forward is leased in the client's
# data directory while the task has it: the lease names the tovrel process,
# the restarted task takes over the lease of its own ended first run and
# keeps the port, and the lease goes when the task ends.
# timeout: 150
source "$E2E_DIR/lib.sh"
scenario_begin host_port_leases
job_xml "<enable_shared_directory/>" "<enable_vm_savestate_usage/>" "<enable_network/>" \
    "<pf_guest_port>80</pf_guest_port>" "<job_duration>30</job_duration>"
guest_script "burn 4" "sleep 200"

start_task 140 --max-restarts 1 --at 1@12:quit
wait_for 60 logged "forwarding host port"
port=$(sed -n 's/.*forwarding host port \([0-9]*\) to guest port 80$/\1/p' "$SLOT/stderr.txt" | head -n 1)
lease=$DATA/host_port_leases/$port
if [ -z "$port" ]; then
    fail "no forward to guest port 80 logged"
else
    wait_for 10 test -s "$lease"
    first_pid=$(head -n 1 "$lease" 2>/dev/null)
    holder=""
    for p in $(pgrep -x tovrel); do
        [ "$(readlink "/proc/$p/cwd" 2>/dev/null)" = "$SLOT" ] && holder=$p
    done
    check_eq "lease holder" "$first_pid" "$holder"
fi
wait_task

check_status 0
check_summary runs 2
check_summary web_graphics_url "http://localhost:$port"
check_log "Taking over the lease of host port $port from process $first_pid, which has ended."
check_eq "forwards set up" "$(log_count "forwarding host port")" 1
check_absent "$lease"
check_no_vm_process
finish
