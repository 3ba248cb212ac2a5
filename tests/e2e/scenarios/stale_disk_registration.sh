# The hypervisor still has a medium registered at the slot's disk path, made
# for another image that is no longer there (a task before this one left
# it): the path now holds this task's image, whose identity differs. The
# stale registration is closed by its UUID and the task runs to its end.
# timeout: 60
source "$E2E_DIR/lib.sh"
scenario_begin stale_disk_registration
use_fixture basic
export E2E_BEFORE_START='if [ ! -f stale_made ]; then
    touch stale_made && cp vm_image.vdi this_task.vdi && printf "%s\n" "#disk-image VDI" "burn 1" >vm_image.vdi &&
    VBoxManage -q createvm --name earlier --basefolder "$PWD/earlier" --register &&
    VBoxManage -q storagectl earlier --name c --add sata &&
    VBoxManage -q storageattach earlier --storagectl c --port 0 --device 0 --type hdd --medium "$PWD/vm_image.vdi" &&
    VBoxManage -q storagectl earlier --name c --remove &&
    VBoxManage -q unregistervm earlier --delete && mv this_task.vdi vm_image.vdi
fi >/dev/null'

run_task 50

check_status 0
check_summary outcome finished
check_log "Removing stale virtual disk registration from VirtualBox."
check_invoked createvm --name "$(vm_name)"
check_eq "VM state after the task" "$(vm_state "$(vm_name)")" unregistered
check_no_vm_process
finish
