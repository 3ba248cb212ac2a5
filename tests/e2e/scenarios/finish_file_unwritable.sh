# The task is done (its duration reached, or the guest's completion file says
# 0) but "zelka_finish_called" cannot be written for a while (a directory
# stands in its place): the file is tried again with an error line each time
# and written once it can be, and only then is the VM taken apart. The
# client sees one run that finished; a status 0 without the file would read
# as a quit and have the whole work done again.
# timeout: 200
source "$E2E_DIR/lib.sh"
scenario_begin finish_file_unwritable

# NAME|JOB FILE LINE|GUEST SCRIPT LINE
cases=(
    "duration reached|<job_duration>8</job_duration>|sleep 100000"
    "completion file 0|<completion_trigger_file>zelka_finish</completion_trigger_file>|append zelka_finish 0\n"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name job guest <<<"$c"
    echo "case: $name"
    rm -rf "$VBOX_USER_HOME" "$DATA"
    mkdir -p "$VBOX_USER_HOME"
    job_xml "<enable_shared_directory/>" "$job"
    guest_script "sleep 3" "$guest" "sleep 100000"
    export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
        mkdir zelka_finish_called
        after_log "ERROR: can'"'"'t write the finish file" 2 "rmdir zelka_finish_called"'

    run_task 120 --max-restarts 1

    check_status 0
    check_summary outcome finished
    check_summary runs 1
    check_summary finish_status 0
    check_eq "$name: finish-file errors" "$(log_count "ERROR: can't write the finish file")" 1
    check_log "trying again in 10 seconds."
    check_eq "$name: VMs made" "$(log_count "Create VM.")" 1
    check_invoked unregistervm "$(vm_name)" --delete
    check_no_vm_process
done
finish
