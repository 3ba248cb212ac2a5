# The client quits the task before its first checkpoint: the next run finds
# the VM registered and boots the guest afresh, which reads its floppy
# context again and finds it (not a control byte left at 0 for good).
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin floppy_context_after_reboot
job_xml "<enable_shared_directory/>" "<enable_floppyio/>" "<completion_trigger_file>done</completion_trigger_file>"
guest_script "floppy context.txt" "log read the context" "sleep 6" "complete done 0 0 context read twice"

run_task 110 --max-restarts 1 --at 1@4:quit

check_summary temporary_exits 1
check_status 0
check_summary outcome finished
check_log "VM Completion Message: context read twice."
check_eq "guest reads of the context" "$(log_count "Guest Log: read the context")" 2
if ! cmp -s "$SLOT/init_data.xml" "$SLOT/shared/context.txt"; then
    fail "the rebooted guest did not read init_data.xml from the floppy"
fi
finish
