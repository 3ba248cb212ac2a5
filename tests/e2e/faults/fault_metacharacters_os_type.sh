# A job whose guest OS type carries shell metacharacters: the tool gets the
# text as one literal argument and refuses it, nothing is run, and the task
# ends for good with the tool's error code, the half-built VM removed.
# timeout: 90
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin fault_metacharacters_os_type
mark=$T/pwned
os="Linux26\"; touch $mark; \$(touch $mark) \`touch $mark\`"
job_xml "<os_name>$(printf '%s' "$os" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g')</os_name>" \
    "<enable_shared_directory/>" "<job_duration>6</job_duration>"
guest_script "log guest booted"

run_task 80

check_absent "$mark"
check_invoked createvm --name "$(vm_name)" --basefolder "$SLOT" --ostype "$os" --register
check_summary outcome failed
[ "$(summary finish_status)" != 0 ] || fail "the task finished with status 0"
check_vm_gone
finish
