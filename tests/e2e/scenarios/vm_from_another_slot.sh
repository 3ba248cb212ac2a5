# A VM of this task's name is registered from another slot (its settings
# file and disk lie there), is not running, and no wrapper holds that slot:
# it was left by an earlier run of the task. Its registration is removed,
# its files stay where they are, and the task builds and runs its own VM
# from this slot's image.
# timeout: 90
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/faults/faults_lib.sh"
scenario_begin vm_from_another_slot
job_xml "<enable_shared_directory/>" "<completion_trigger_file>done</completion_trigger_file>"
guest_script "sleep 1" "complete done 0 0 this slot's guest"
other=$T/other_slot
mkdir -p "$other/shared"
image_text "sleep 1" "complete done 0 0 the other slot's guest" >"$other/vm_image.vdi"
export OTHER_SLOT=$other
export E2E_BEFORE_START='name=zelka_$(sed -n "s|.*<result_name>\(.*\)</result_name>.*|\1|p" init_data.xml | tr -d "\n" |
        md5sum | cut -c1-16)
    VBoxManage -q createvm --name "$name" --basefolder "$OTHER_SLOT" --register &&
    VBoxManage -q storagectl "$name" --name "Hard Disk Controller" --add ide &&
    VBoxManage -q storageattach "$name" --storagectl "Hard Disk Controller" --port 0 --device 0 --type hdd \
        --medium "$OTHER_SLOT/vm_image.vdi" &&
    VBoxManage -q sharedfolder add "$name" --name shared --hostpath "$OTHER_SLOT/shared" >/dev/null'

run_task 80

vm=$(vm_name)
check_status 0
check_log "Unregistering a VM of the same name from another slot."
check_log "VM Completion Message: this slot's guest."
check_invoked createvm --name "$vm"
check_exists "$other/$vm/$vm.vbox"
check_exists "$other/vm_image.vdi"
check_vm_gone
finish
