# The client quits while tovrel still creates the VM: tovrel logs the quit
# before the clean-up note, and tovrel_triage reads the task as stopped by
# the client (not as a VM held by another program).
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin triage_quit_at_start
job_xml "<enable_shared_directory/>"
guest_script "sleep 100"
faults "hang createvm 8 1"
run_task 90 --at 3:quit --max-restarts 0
quit_line=$(grep -n "Quit requested by the client." "$SLOT/stderr.txt" | head -n 1 | cut -d: -f1)
note_line=$(grep -n "ZELKA will be notified that it needs to clean up the environment." "$SLOT/stderr.txt" | head -n 1 | cut -d: -f1)
[ -n "$quit_line" ] && [ -n "$note_line" ] && [ "$quit_line" -lt "$note_line" ] ||
    fail "no quit line before the clean-up note: $(tail -n 8 "$SLOT/stderr.txt")"
check_eq "triage" "$("$ZELKA_BIN_DIR/tovrel_triage" --list "$SLOT/stderr.txt")" "quit_by_client $SLOT/stderr.txt"
finish
