# A hypervisor release known not to work (4.3.0): a temporary exit whose
# reason is shown to the volunteer as a notice.
# timeout: 60
source "$E2E_DIR/lib.sh"
scenario_begin incompatible_version
use_fixture basic
faults "version 4.3.0r91011"

run_task 50

check_status 5
check_file_text zelka_temporary_exit "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice"
check_log "Detected: VirtualBox VboxManage Interface (Version: 4.3.0)"
check_log "Incompatible version of VirtualBox detected. Please upgrade to a later version."
check_not_invoked createvm
finish
