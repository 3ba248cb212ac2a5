# The guest writes two trickle trigger files at once and the periodic
# trickle falls due every second: every message reaches the client, each
# in its own file, and the client never finds a notice without its file.
# timeout: 90
source "$E2E_DIR/lib.sh"
scenario_begin trickles_none_lost
job_xml "<enable_shared_directory/>" "<trickle_trigger_file>trickle_a</trickle_trigger_file>" \
    "<trickle_trigger_file>trickle_b</trickle_trigger_file>" "<job_duration>16</job_duration>"
guest_script "sleep 3" "write trickle_a <msg>first</msg>" "write trickle_b <msg>second</msg>" "sleep 200"

run_task 80 -- --trickle 1

check_status 0
check_log "Reporting a trickle. (trickle_a)"
check_log "Reporting a trickle. (trickle_b)"
grep -l "<msg>first</msg>" "$OUTBOX"/* >/dev/null 2>&1 || fail "the client has not the guest's first trickle"
grep -l "<msg>second</msg>" "$OUTBOX"/* >/dev/null 2>&1 || fail "the client has not the guest's second trickle"
! grep -q "but no trickle_up.xml" "$OUT" || fail "the client found a trickle-up notice without its file"
sent=$(log_count "Status Report: Trickle-Up Event.")
check_eq "periodic trickles the client saved" "$(grep -l "<variety>cpu_time</variety>" "$OUTBOX"/* 2>/dev/null | wc -l)" "$sent"
check_eq "trickles the client saved" "$(summary trickles)" "$((sent + 2))"
finish
