# A VM of this task's name, registered from another slot, runs there: it is
# that slot's, so it is neither powered off nor removed. Each run says so and
# puts the task off with a reason that names it; the third run in a row ends
# the task for good (206, the code of a duplicate name in the finish file),
# so that a VM left running for good cannot keep the task waiting for ever.
# The other slot's VM still runs at the end, with its files.
# timeout: 120
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin vm_of_another_slot_running
job_xml "<enable_shared_directory/>" "<completion_trigger_file>done</completion_trigger_file>"
guest_script "sleep 1" "complete done 0 0 this slot's guest"
other=$T/other_slot
mkdir -p "$other/shared"
image_text "sleep 1000" >"$other/vm_image.vdi"
export OTHER_SLOT=$other
export E2E_BEFORE_START='[ -f "$OTHER_SLOT/made" ] || {
    touch "$OTHER_SLOT/made"
    name=zelka_$(sed -n "s|.*<result_name>\(.*\)</result_name>.*|\1|p" init_data.xml | tr -d "\n" |
        md5sum | cut -c1-16)
    VBoxManage -q createvm --name "$name" --basefolder "$OTHER_SLOT" --register &&
    VBoxManage -q storagectl "$name" --name "Hard Disk Controller" --add ide &&
    VBoxManage -q storageattach "$name" --storagectl "Hard Disk Controller" --port 0 --device 0 --type hdd \
        --medium "$OTHER_SLOT/vm_image.vdi" &&
    VBoxManage -q sharedfolder add "$name" --name shared --hostpath "$OTHER_SLOT/shared" >/dev/null &&
    VBoxManage -q startvm "$name" --type headless >/dev/null
}'

run_task 100 --max-restarts 5

vm=$(vm_name)
check_summary temporary_exits 2
check_summary outcome failed
check_summary exit_status 206
check_file_text zelka_finish_called "-220"
check_eq "runs that found the other slot's VM" "$(log_count "A VM of the same name from another slot is running.")" 3
check_eq "temporary exits naming it" \
    "$(log_count "Reason: A VM of the same name is running for another slot.")" 2
check_log "The VM of the same name kept running for another slot: this job cannot run and ends here."
check_no_log "VM environment needed to be cleaned up."
check_not_invoked createvm --name "$vm" --basefolder "$SLOT"
check_not_invoked controlvm "$vm" poweroff
check_not_invoked unregistervm
check_eq "the other slot's VM" "$(vm_state "$vm")" running
check_exists "$other/$vm/$vm.vbox"
finish
