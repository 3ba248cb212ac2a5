# The client quits a job that uses saved states: tovrel snapshots and saves
# the VM and makes a temporary exit; the restarted tovrel restores the
# snapshot and goes on with the elapsed and CPU time banked by the first run.
# timeout: 150
source "$E2E_DIR/lib.sh"
scenario_begin quit_savestate
job_xml "<enable_shared_directory/>" "<enable_vm_savestate_usage/>" "<job_duration>30</job_duration>"
guest_script "burn 4" "sleep 200"

# The quit comes after the tenth loop iteration, when CPU time has been read.
run_task 140 --max-restarts 1 --at 1@22:quit

check_status 0
check_summary runs 2
check_summary temporary_exits 1
check_file_text zelka_finish_called "0"
vm=$(vm_name)
check_invoked controlvm "$vm" savestate
check_eq "snapshots taken" "$(invocation_count snapshot "$vm" take)" 1
check_invoked snapshot "$vm" restorecurrent
check_eq "VMs created" "$(invocation_count createvm --name "$vm")" 1
check_eq "tovrel starts" "$(log_count "tovrel (7.7.26170): starting")" 2
# The second run starts from the banked elapsed time and CPU time.
check_num "first progress of run 2" "$(run_values 2 fraction_done | min_nonzero_of)" ">=" 0.35
check_num "checkpoint CPU time in run 2" "$(run_values 2 checkpoint_cpu_time | max_of)" ">=" 2
check_num "CPU time at the end" "$(summary cpu_time)" ">=" 3
check_no_vm_process
finish
