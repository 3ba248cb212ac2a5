# The guest writes eight trickle trigger files at once, a checkpoint
# follows, and the client quits a few seconds later: the messages still
# queued when the task is put off reach the client before tovrel ends (the
# next run goes on from the snapshot, so the guest never writes them again).
# timeout: 170
source "$E2E_DIR/lib.sh"
scenario_begin trickles_none_lost_at_quit
triggers=(); writes=()
for i in 1 2 3 4 5 6 7 8; do
    triggers+=("<trickle_trigger_file>t$i</trickle_trigger_file>")
    writes+=("write t$i <msg>m$i</msg>")
done
job_xml "<enable_shared_directory/>" "${triggers[@]}" "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>" \
    "<job_duration>40</job_duration>"
guest_script "sleep 15" "${writes[@]}" "sleep 200"
export E2E_IMAGE_MTIME=0
run_task 160 --checkpoint_period 2 --max-restarts 1 --at 1@24:quit

check_summary temporary_exits 1
check_log "Quit requested by the client."
for i in 1 2 3 4 5 6 7 8; do
    grep -l "<msg>m$i</msg>" "$OUTBOX"/* >/dev/null 2>&1 || fail "the client has not the guest's trickle m$i"
done
if grep -q "did not end within" "$OUT"; then fail "the client had to kill tovrel"; fi
finish
