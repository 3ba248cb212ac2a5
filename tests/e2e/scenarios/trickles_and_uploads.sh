# The guest's trickle trigger file becomes a trickle-up message, its
# intermediate upload file is uploaded through to the client's status file,
# and the periodic trickle is sent.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin trickles_and_uploads
job_xml "<enable_shared_directory/>" "<trickle_trigger_file>trickle_a</trickle_trigger_file>" \
    "<intermediate_upload_file>result_1.dat</intermediate_upload_file>" "<job_duration>34</job_duration>"
guest_script "sleep 3" "write trickle_a <msg>hello from the guest</msg>" "write result_1.dat result data" \
    "sleep 200"
# As for any output file, the slot holds a link file naming where the file is.
echo "<soft_link>shared/result_1.dat</soft_link>" >"$APP/result_1.dat"

run_task 110 -- --trickle 6

check_status 0
check_log "Feature: Enabling trickle-ups (Interval: 6.000000)"
check_log "Reporting a trickle. (trickle_a)"
check_absent shared/trickle_a
check_log "Reporting an intermediate file. (result_1.dat)"
check_log "Intermediate file uploaded. (result_1.dat)"
check_log "Status Report: Trickle-Up Event."
guest_trickle=$(grep -l "hello from the guest" "$OUTBOX"/* 2>/dev/null | head -n 1)
if [ -z "$guest_trickle" ]; then
    fail "no trickle-up message with the guest's text in the outbox"
else
    grep -q "<variety>trickle_a</variety>" "$guest_trickle" || fail "the guest's trickle has not the variety trickle_a"
fi
grep -l "<variety>cpu_time</variety>" "$OUTBOX"/* >/dev/null 2>&1 || fail "no periodic trickle (variety cpu_time) in the outbox"
check_file_text "$UPLOADS/result_1.dat" "result data"
check_summary uploads 1
check_num "trickles" "$(summary trickles)" ">=" 3
finish
