# A checkpoint whose times are no number of seconds ("nan", a negative
# value) counts as none: the job runs its whole duration from 0 instead of
# finishing at once, the log says why, and the checkpoint written back holds
# real numbers.
# timeout: 90
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin damaged_checkpoint
use_fixture basic
export E2E_BEFORE_START='printf "<vbox_checkpoint>\n<elapsed_time>nan</elapsed_time>\n<cpu_time>-3</cpu_time>\n</vbox_checkpoint>\n" >vbox_checkpoint.xml'

run_task 80

check_status 0
check_summary outcome finished
check_log "VBOX_CHECKPOINT::parse(): unexpected text elapsed_time"
check_log "VBOX_CHECKPOINT::parse(): cpu_time -3.000000 is not a number of seconds; counted as 0"
check_num "elapsed time reached" "$(run_values 1 elapsed | max_of)" ">=" 5
check_checkpoint
check_invoked startvm "$(vm_name)" --type headless
check_no_vm_process
finish
