# The hypervisor answers but its kernel modules are not loaded: a temporary
# exit with the reason the readiness check gives, before any VM is made.
# timeout: 60
source "$E2E_DIR/lib.sh"
scenario_begin not_ready_kernel_modules
use_fixture basic
faults "hostinfo kernel-module"

run_task 50

check_status 5
check_file_text zelka_temporary_exit "86400\nPlease update/recompile VirtualBox kernel drivers."
check_log "WARNING: The VirtualBox kernel modules are not loaded."
check_log "Could not communicate with VM Hypervisor. Rescheduling execution for a later date."
check_not_invoked createvm
finish
