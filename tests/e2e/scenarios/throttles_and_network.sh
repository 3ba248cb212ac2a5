# A preference change with a CPU limit and a bandwidth limit reaches the VM
# as an execution cap and a bandwidth group limit; a limit under 1 KB/s stays
# a limit and a cleared one is lifted again; the client's network suspension
# (through the heartbeat) unplugs the running VM's cable and plugs it in
# again, through the running VM (its settings are locked).
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin throttles_and_network
job_xml "<enable_shared_directory/>" "<enable_network/>" "<job_duration>14</job_duration>"
guest_script "sleep 60"

run_task 110 --at 4:reread:cpu_usage_limit=50,max_bytes_sec_down=20480,max_bytes_sec_up=0 \
    --at 6:network-off --at 7:reread:max_bytes_sec_down=500 --at 10:network-on \
    --at 11:reread:max_bytes_sec_down=0

check_status 0
vm=$(vm_name)
check_log "Setting CPU throttle for VM. (50%)"
check_invoked controlvm "$vm" cpuexecutioncap 50
check_log "Setting network throttle for VM. (20KB)"
check_invoked bandwidthctl "$vm" set "${vm}_net" --limit 20K
check_log "Setting network throttle for VM. (1KB)"
check_log "Setting network throttle for VM. (1024GB)"
limits=$(grep -F "bandwidthctl"$'\t'"$vm"$'\t'set "$VBOX_USER_HOME/invocations.txt" | awk -F '\t' '{print $NF}' | tr '\n' ' ')
check_eq "bandwidth limits in order" "$limits" "20K 1K 1024G "
check_eq "preference changes logged" "$(log_count "Preference change detected")" 4
check_log "Disabling network access for VM."
check_log "Enabling network access for VM."
check_invoked controlvm "$vm" setlinkstate1 off
check_invoked controlvm "$vm" setlinkstate1 on
check_no_log "Error in"
finish
