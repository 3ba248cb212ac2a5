# Another management application holds the VM's session while tovrel builds
# the VM: every attempt fails with the session-lock code, tovrel gives up
# after its retries and asks for a restart so the client can clean up.
# timeout: 120
source "$E2E_DIR/lib.sh"
scenario_begin session_lock_at_start
use_fixture basic
faults "fail createvm 0x80bb0007"

run_task 110

check_status 5
check_file_text zelka_temporary_exit "86400\nVM environment needed to be cleaned up."
check_log "NOTE: VM session lock error encountered."
check_log "This might be a temporary problem and so this job will be rescheduled for another time."
check_eq "createvm attempts" "$(invocation_count createvm)" 6
check_not_invoked startvm
finish
