# A guest that writes huge trigger files, binary garbage and lines without
# newlines: tovrel keeps its progress in 0..1, refuses a trickle body over
# 1 MB, sends a garbage one as it is, reads a completion file of one 3 MB line
# and ends the task without crashing or hanging.
# timeout: 150
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_hostile_guest_content
job_xml "<os_name>Linux26</os_name>" "<enable_shared_directory/>" \
    "<fraction_done_filename>progress</fraction_done_filename>" \
    "<completion_trigger_file>finished</completion_trigger_file>" \
    "<trickle_trigger_file>trk_huge</trickle_trigger_file>" \
    "<trickle_trigger_file>trk_garbage</trickle_trigger_file>"
guest_script "log guest booted" \
    "fill progress 20000000" \
    "fill trk_huge 5000000" \
    "fill trk_garbage 4000" \
    "sleep 15" \
    "write progress 0.25\n1e308\n-7\nNaN\n12345678901234567890123456789012345678901234567890" \
    "sleep 3" \
    "fill finished 3000000"

run_task 140

finish_status=$(summary finish_status)
[ "$finish_status" = 0 ] || [ "$finish_status" = 1 ] || fail "finish status is '$finish_status', expected 0 or 1"
check_exists zelka_finish_called
check_num "progress shown" "$(summary fraction_done)" "<=" 1
check_num "progress shown" "$(summary fraction_done)" ">=" 0
check_summary trickles 1
check_log "ERROR: can't read trickle trigger file trk_huge"
check_log "VM Completion File Detected."
check_no_log "signal"
check_absent "$SLOT/shared/trk_huge"
check_vm_gone
finish
