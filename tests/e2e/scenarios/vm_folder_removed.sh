# The VM's folder is removed from outside between two runs (a cleaner, a
# volunteer by hand): the VM stays registered with settings that cannot be
# read. The next run removes that registration, builds the VM again from the
# slot's image, and the task finishes.
# timeout: 120
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin vm_folder_removed
job_xml "<enable_shared_directory/>" "<completion_trigger_file>done</completion_trigger_file>"
guest_script "sleep 8" "complete done 0 0 built again"
export E2E_BEFORE_START='if [ -f ../first_run ]; then rm -rf zelka_*/; else touch ../first_run; fi'

run_task 110 --max-restarts 1 --at 1@4:quit

check_summary temporary_exits 1
check_status 0
check_summary outcome finished
check_file_text zelka_finish_called "0"
check_log "The VM's settings cannot be read (its folder was removed): removing its registration and building it again."
check_log "VM Completion Message: built again."
check_eq "VMs created" "$(invocation_count createvm)" 2
check_vm_gone
finish
