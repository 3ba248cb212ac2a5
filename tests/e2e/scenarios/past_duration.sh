# The checkpoint says the job has already run longer than its duration:
# tovrel ends at once with status 197, before any VM operation, and says so
# in the finish file, so the client records the task as ended with 197.
# timeout: 60
source "$E2E_DIR/lib.sh"
scenario_begin past_duration
use_fixture basic
export E2E_BEFORE_START='printf "<vbox_checkpoint>\n<elapsed_time>6.5</elapsed_time>\n<cpu_time>1</cpu_time>\n</vbox_checkpoint>\n" >vbox_checkpoint.xml'

run_task 50

check_summary exit_status 197
check_summary finish_status 197
check_file_text zelka_finish_called "197"
check_absent zelka_temporary_exit
check_not_invoked createvm
check_not_invoked startvm
finish
