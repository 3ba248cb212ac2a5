# A job description that ends before its closing tag: the task finishes with
# the parser's error code as its status, and no VM is made.
# timeout: 60
source "$E2E_DIR/lib.sh"
scenario_begin bad_job_file
guest_script "sleep 100"
printf '<vbox_job>\n<os_name>Linux26_64</os_name>\n<memory_size_mb>256' >"$APP/vbox_job.xml"

run_task 50

check_summary finish_status -112
check_summary exit_status 144
check_file_text zelka_finish_called "-112"
check_log "ERROR: Cannot parse job file: -112"
check_not_invoked createvm
finish
