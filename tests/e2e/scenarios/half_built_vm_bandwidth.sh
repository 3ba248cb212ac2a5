# The first run's VM creation fails at its bandwidth group (a locked
# session, which only postpones the task), in a job with a network and no
# shared folder: nothing in the VM's description shows the gap. The next
# run asks for the VM's groups, finds it incomplete, takes it apart and
# builds it again; the network limit can then be set, and the task ends by
# its job duration.
# timeout: 150
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin half_built_vm_bandwidth
job_xml "<enable_network/>" "<job_duration>3</job_duration>"
guest_script "sleep 60"
# Six attempts: the runner's retries of a locked session, all refused.
faults "fail bandwidthctl:add 0x80bb0007 6"

run_task 140 --max-restarts 1

vm=$(vm_name)
check_summary temporary_exits 1
check_status 0
check_summary outcome finished
check_log "The VM was not completely built (no bandwidth group): building it again."
check_no_log "Could not find a bandwidth group"
check_eq "VM creations" "$(invocation_count createvm --name "$vm")" 2
check_vm_gone
finish
