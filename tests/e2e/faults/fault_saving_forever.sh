# On quit with saved state the VM never leaves "saving": the save command
# does not come back, tovrel kills it at its 45-second limit, waits the
# further 300 s a slow save may take while the VM still shows "saving", then
# terminates the VM process and makes its temporary exit; the restarted task
# restores the last snapshot and finishes normally.
# timeout: 480
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_saving_forever
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" "<enable_vm_savestate_usage/>" \
    "<job_duration>20</job_duration>"
guest_script "log guest booted" "burn 1" "sleep 100000"
faults "slow saving 100000"
# Only the first run's save hangs.
export E2E_BEFORE_START='[ -f vbox_checkpoint.xml ] && : >"$VBOX_USER_HOME/faults.txt"; true'

run_task 470 --max-restarts 1 --grace 420 --at 1@12:quit

check_status 0
check_summary outcome finished
check_summary temporary_exits 1
check_log "Error in stop VM for VM: -182"
check_log "VM did not stop when requested."
stamp() { date -d "$(grep -m1 -F -- "$1" "$SLOT/stderr.txt" | cut -c1-19)" +%s; }
check_num "seconds the saving VM was waited for" \
    "$(($(stamp "VM did not stop when requested.") - $(stamp "Error in stop VM for VM: -182")))" ">=" 295
check_log "VM was successfully terminated."
check_log "Restore completed."
check_checkpoint
check_vm_gone
finish
