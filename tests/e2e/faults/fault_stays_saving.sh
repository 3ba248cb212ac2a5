# On quit with saved state the VM stays in "saving" for 15 s: tovrel waits
# for it, then makes its temporary exit; the restarted task restores the
# saved VM and finishes normally.
# timeout: 150
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_stays_saving
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" "<enable_vm_savestate_usage/>" \
    "<job_duration>20</job_duration>"
guest_script "log guest booted" "burn 1" "sleep 100000"
faults "slow saving 15"

run_task 140 --max-restarts 1 --at 1@12:quit

check_status 0
check_summary outcome finished
check_summary temporary_exits 1
check_log "Successfully stopped VM."
check_log "Restore completed."
check_no_log "VM did not stop when requested."
check_checkpoint
check_vm_gone
finish
