# The first run's VM creation fails at its last step (the shared folder; a
# locked session, which only postpones the task): the VM stays registered
# without its shared folder. The next run finds it incomplete, takes it
# apart and builds it again; the guest then finds its shared folder and
# ends the task by its completion file. With HALF_BUILT_UNREGISTERED=1
# (half_built_vm_unregistered) the VM is unregistered between the runs, its
# settings file kept: registered again from that file, it is found
# incomplete all the same.
# timeout: 150
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin "half_built_vm${HALF_BUILT_UNREGISTERED:+_unregistered}"
job_xml "<enable_shared_directory/>" "<completion_trigger_file>done</completion_trigger_file>"
guest_script "sleep 1" "complete done 0 0 built whole"
# Six attempts: the runner's retries of a locked session, all refused.
faults "fail sharedfolder 0x80bb0007 6"
if [ -n "${HALF_BUILT_UNREGISTERED:-}" ]; then
    export E2E_BEFORE_START='if [ -f ../../ran ]; then n=$(VBoxManage -q list vms | sed "s/\"\([^\"]*\)\".*/\1/"); VBoxManage -q unregistervm "$n"; [ -f "$n/$n.vbox" ] && touch ../../unregistered; else touch ../../ran; fi'
fi

run_task 140 --max-restarts 1

vm=$(vm_name)
check_summary temporary_exits 1
check_status 0
check_summary outcome finished
check_log "The VM was not completely built (no shared directory): building it again."
check_log "VM Completion Message: built whole."
if [ -n "${HALF_BUILT_UNREGISTERED:-}" ]; then
    check_exists "$DATA/unregistered"
    check_log "Register VM."
fi
check_eq "VM creations" "$(invocation_count createvm --name "$vm")" 2
check_vm_gone
finish
