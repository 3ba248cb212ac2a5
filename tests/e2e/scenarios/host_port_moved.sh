# A task between two runs keeps the host port of its web application's
# forward: its lease names the task's slot. If another task holds that port
# all the same when the task restarts, the registered VM's forward is moved
# to a fresh leased port, and the client is told that one.
# timeout: 150
source "$E2E_DIR/lib.sh"
scenario_begin host_port_moved
job_xml "<enable_shared_directory/>" "<enable_vm_savestate_usage/>" "<enable_network/>" \
    "<pf_guest_port>80</pf_guest_port>" "<job_duration>30</job_duration>"
guest_script "burn 4" "sleep 200"

# Before the second run: the lease names the slot (the task still has the
# port); then another task takes the port over and holds it.
export E2E_BEFORE_START="
if [ -f vbox_checkpoint.xml ] && [ ! -e '$T/holder.pid' ]; then
    port=\$(sed -n 's/.*<webapi_port>\([0-9]*\)<.*/\1/p' vbox_checkpoint.xml)
    cp '$DATA/host_port_leases/'\$port '$T/lease_between_runs'
    rm -f '$DATA/host_port_leases/'\$port
    (exec 9>>'$DATA/host_port_leases/'\$port && flock -n 9 && touch '$T/held' && exec sleep 120) \
        </dev/null >/dev/null 2>&1 &
    echo \$! >'$T/holder.pid'
    printf '%s\n/elsewhere/slots/7\n' \$! >'$DATA/host_port_leases/'\$port
    for i in \$(seq 100); do [ -e '$T/held' ] && break; sleep 0.1; done
fi"
start_task 140 --max-restarts 1 --at 1@12:quit
wait_for 60 logged "forwarding host port"
port=$(sed -n 's/.*forwarding host port \([0-9]*\) to guest port 80$/\1/p' "$SLOT/stderr.txt" | head -n 1)
wait_task
holder=$(cat "$T/holder.pid" 2>/dev/null)

check_status 0
check_summary runs 2
check_file_text "$T/lease_between_runs" "$(sed -n 1p "$T/lease_between_runs" 2>/dev/null)
$SLOT"
check_log "WARNING: host port $port from the checkpoint is leased by another task (process $holder)."
moved=$(sed -n "s/.*Host port $port from the checkpoint is held by another task; forwarding host port \([0-9]*\) to guest port 80 instead\.$/\1/p" "$SLOT/stderr.txt" | head -n 1)
if [ -z "$moved" ]; then
    fail "the forward was not moved off port $port"
else
    check_summary web_graphics_url "http://localhost:$moved"
    check_invoked --natpf1 delete "tcp_${port}_80"
    check_invoked --natpf1 ",tcp,127.0.0.1,$moved,,80"
    check_absent "$DATA/host_port_leases/$moved"
fi
[ -n "$holder" ] && kill "$holder" 2>/dev/null
check_no_vm_process
finish
