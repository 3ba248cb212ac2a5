# A guest that plants FIFOs and links to host files (with "..") under every
# name tovrel reads: tovrel neither blocks nor reads outside shared/, sends
# nothing of them, and goes on; a regular completion file written over the
# FIFO then ends the task.
# timeout: 120
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_hostile_guest_links
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" \
    "<fraction_done_filename>progress</fraction_done_filename>" \
    "<completion_trigger_file>finished</completion_trigger_file>" \
    "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>" \
    "<trickle_trigger_file>trk_fifo</trickle_trigger_file>" \
    "<trickle_trigger_file>trk_link</trickle_trigger_file>" \
    "<intermediate_upload_file>up_link</intermediate_upload_file>" \
    "<intermediate_upload_file>up_fifo</intermediate_upload_file>"
guest_script "log guest booted" \
    "symlink progress ../init_data.xml" \
    "fifo finished" \
    "symlink later ../../../../../../../../etc/passwd" \
    "fifo trk_fifo" \
    "symlink trk_link ../init_data.xml" \
    "symlink up_link ../init_data.xml" \
    "fifo up_fifo" \
    "sleep 25" \
    "write finished 0\n1\nguest done"

run_task 110

check_status 0
check_summary outcome finished
check_summary temporary_exits 0
check_summary trickles 0
check_summary uploads 0
check_summary message "guest done"
# A progress file that is not a regular file counts as missing.
check_num "progress shown" "$(summary fraction_done)" "==" 0.001
check_no_log "VM Temporary Exit File Detected."
check_no_log "Reporting a trickle."
check_no_log "Reporting an intermediate file."
[ -z "$(ls -A "$OUTBOX" 2>/dev/null)" ] || fail "the outbox is not empty: $(ls "$OUTBOX")"
[ -z "$(ls -A "$UPLOADS" 2>/dev/null)" ] || fail "uploads were made: $(ls "$UPLOADS")"
[ -L "$SLOT/shared/trk_link" ] || [ ! -e "$SLOT/shared/trk_link" ] || fail "trk_link was replaced by a file"
grep -q '^root:' /etc/passwd && [ -s /etc/passwd ] || fail "/etc/passwd was harmed"
check_vm_gone
finish
