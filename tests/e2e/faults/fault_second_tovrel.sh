# A second tovrel started in the slot while the first runs: it cannot take
# the slot lock, touches no VM and asks for a restart in 600 s; the first
# task goes on and finishes normally.
# timeout: 120
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_second_tovrel
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" "<job_duration>50</job_duration>"
guest_script "log guest booted" "sleep 100000"
second=$T/second
mkdir -p "$second"
# The second copy runs in the slot with the client's environment; its own
# files are compared before and after.
export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
    after_log "$ONLINE_TEXT" 1 "second_tovrel '"$second"'"'

run_task 110

check_status 0
check_summary outcome finished
check_summary temporary_exits 0
check_file_text zelka_finish_called "0"
check_file_text "$second/status" "0"
check_file_text "$second/zelka_temporary_exit" \
    "600\nWaiting to acquire slot directory lock.  Another instance may be running."
check_file_text "$second/calls" "0"
check_eq "tovrel starts logged" "$(log_count "tovrel (7.7.26170): starting")" 1
check_log "Can't acquire lockfile"
check_eq "VMs created" "$(invocation_count createvm)" 1
check_vm_gone
finish
