# A state query fails now and then (once in each of the first two runs): each
# time tovrel gives up on the VM for now and asks for a restart; the third
# run finishes the task, and the banked time never goes back. tovrel asks for
# the state every second here (--poll_period 1), so a query comes soon after
# the fault is set.
# timeout: 180
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_state_query_flaky
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" "<job_duration>8</job_duration>"
guest_script "log guest booted" "burn 1" "sleep 100000"
export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
    echo x >>"'"$T"'/starts"
    if [ "$(wc -l <"'"$T"'/starts")" -le 2 ]; then
        after_log "$ONLINE_TEXT" 3 "rm -f \"\$VBOX_USER_HOME/faults.used\"; echo \"fail showvminfo 0x80004005 1\" >\"\$VBOX_USER_HOME/faults.txt\""
    fi'

run_task 170 --max-restarts 2 -- --poll_period 1

check_status 0
check_summary outcome finished
check_summary temporary_exits 2
check_eq "lost-communication errors" "$(log_count "ERROR: Tovrel lost communication with VirtualBox")" 2
check_checkpoint
check_vm_gone
finish
