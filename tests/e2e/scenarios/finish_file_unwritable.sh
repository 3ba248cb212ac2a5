# The task is done (its duration reached, or the guest's completion file says
# 0) but "zelka_finish_called" cannot be written for a while (a directory
# stands in its place): the file is tried again with an error line each time
# and written once it can be, and only then is the VM taken apart. The
# client sees one run that finished; a status 0 without the file would read
# as a quit and have the whole work done again.
# timeout: 200
source "$E2E_DIR/lib.sh"
scenario_begin finish_file_unwritable

# The same fault with a quit during the retry: the run ends in the quit form
# and the next one ends the task. With the image 18 s old and checkpoints
# due every 12 s, a checkpoint falls due in the pass that passes the
# duration; banked there, it would make the next run a task already done
# (197), a failure to the client.
# NAME|JOB FILE LINES|GUEST SCRIPT LINE|FAULT|CLIENT OPTIONS|RUNS|FINISH-FILE ERRORS
# FAULT: "directory" stands until the second error; "link" stands a
# dangling link for the first run only.
cases=(
    "duration reached|<job_duration>8</job_duration>|sleep 100000|directory||1|1"
    "completion file 0|<completion_trigger_file>zelka_finish</completion_trigger_file>|append zelka_finish 0\n|directory||1|1"
    "duration reached with a checkpoint due, then a quit|<job_duration>29.5</job_duration><minimum_checkpoint_interval>12</minimum_checkpoint_interval>|sleep 100000|link|--checkpoint_period 1 --at 1@45:quit|2|2"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name job guest fault client runs errors <<<"$c"
    echo "case: $name"
    rm -rf "$VBOX_USER_HOME" "$DATA"
    mkdir -p "$VBOX_USER_HOME"
    job_xml "<enable_shared_directory/>" "$job"
    guest_script "sleep 3" "$guest" "sleep 100000"
    export E2E_IMAGE_MTIME=
    [ -n "$client" ] && export E2E_IMAGE_MTIME=0
    if [ "$fault" = directory ]; then
        export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
            mkdir zelka_finish_called
            after_log "ERROR: can'"'"'t write the finish file" 2 "rmdir zelka_finish_called"'
    else
        export E2E_BEFORE_START='if [ ! -f ../../first-run-done ]; then
                touch ../../first-run-done
                ln -s /nonexistent/x zelka_finish_called
            fi'
    fi

    # shellcheck disable=SC2086
    run_task 120 --max-restarts 1 $client

    check_status 0
    check_summary outcome finished
    check_summary runs "$runs"
    check_summary finish_status 0
    check_eq "$name: finish-file errors" "$(log_count "ERROR: can't write the finish file")" "$errors"
    check_log "trying again in 10 seconds."
    check_eq "$name: VMs made" "$(log_count "Create VM.")" 1
    check_invoked unregistervm "$(vm_name)" --delete
    check_no_vm_process
done
finish
