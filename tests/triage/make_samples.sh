#!/bin/bash
# Regenerates the sample task logs in tests/triage/samples/: for each cause
# tovrel_triage knows, the stderr.txt of one short run of the built tovrel
# under the client and hypervisor stand-ins (the settings of the matching
# end-to-end scenario, in a private temporary directory each). A sample
# named CAUSE.HOW.txt is another way to the same cause.
#   usage: tests/triage/make_samples.sh BUILD_DIR [SAMPLE...]
# The runs go in parallel; not_online waits out the 300 s online limit.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: make_samples.sh BUILD_DIR [CAUSE...]}" && pwd)
shift
export ZELKA_BIN_DIR=$build/bin ZELKA_SIM_BIN_DIR=$build/sim/bin E2E_DIR=$here/../e2e
samples=$here/samples

finished() {
    job_xml "<enable_shared_directory/>" "<completion_trigger_file>zelka_finish</completion_trigger_file>"
    guest_script "log guest booted" "sleep 2" "complete zelka_finish 0 0 Done"
    run_task 60
}
guest_failed() {
    job_xml "<enable_shared_directory/>" "<completion_trigger_file>zelka_finish</completion_trigger_file>"
    guest_script "log guest booted" "sleep 2" "complete zelka_finish 1 0 Bad input"
    run_task 60
}
vtx_disabled() {
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 100"
    faults "powerup VERR_VMX_MSR_LOCKED_OR_DISABLED"
    run_task 60
}
vtx_missing() {
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 100"
    faults "powerup VERR_VMX_NO_VMX"
    run_task 60
}
vtx_in_use() {
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 100"
    faults "powerup VERR_VMX_IN_VMX_ROOT_MODE"
    run_task 60
}
# The four reasons to turn acceleration off, each for a 64-bit guest that
# cannot run without it.
host_is_vm() {
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 100"
    run_task 60 --p_features "fpu tsc pae sse sse2 lm vmx hypervisor"
}
vtx_failed_earlier() {
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 100"
    run_task 60 --vm_extensions_disabled 1
}
client_too_old() {
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 100"
    run_task 60 --minor_version 2 --release 0
}
# The registration query never answers.
hypervisor_unresponsive() {
    use_fixture basic
    faults "hang showvminfo 200"
    run_task 200
}
# A first tovrel is killed while its VM runs; a second one in the slot finds
# the VM still running and cannot power it off.
vm_left_running() {
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 100000"
    mkdir -p "$T/second"
    export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
        after_log "$ONLINE_TEXT" 1 "kill -KILL $$; sleep 1;
            echo \"fail controlvm:poweroff 0x80004005\" >\"\$VBOX_USER_HOME/faults.txt\";
            second_tovrel '"$T/second"'"'
    run_task 90
    for ((n = 0; n < 600; n++)); do [ -f "$T/second/status" ] && break; sleep 0.2; done
}
hypervisor_missing() {
    use_fixture basic
    export PATH=$BASE_PATH
    run_task 50
}
hypervisor_not_ready() {
    use_fixture basic
    faults "hostinfo kernel-module"
    run_task 50
}
hypervisor_incompatible() {
    use_fixture basic
    faults "version 4.3.0r91011"
    run_task 50
}
# A quit, then the service stops answering while the next run restores the
# snapshot.
hypervisor_service_lost() {
    job_xml "<enable_shared_directory/>" "<enable_vm_savestate_usage/>" "<job_duration>60</job_duration>"
    guest_script "burn 1" "sleep 100000"
    export E2E_BEFORE_START='[ -f vbox_checkpoint.xml ] &&
        echo "fail snapshot:restorecurrent RPC_S_SERVER_UNAVAILABLE" >"$VBOX_USER_HOME/faults.txt"; true'
    run_task 110 --max-restarts 1 --at 1@12:quit
}
host_out_of_memory() {
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 100"
    faults "powerup VERR_NO_MEMORY"
    run_task 60
}
guest_out_of_memory() {
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 3" "vmlog EXIT_OUT_OF_MEMORY" "sleep 100"
    run_task 80
}
premature_shutdown() {
    job_xml "<enable_shared_directory/>" "<job_duration>100</job_duration>"
    guest_script "sleep 3" "poweroff 3"
    run_task 80
}
vm_unmanageable() {
    use_fixture basic
    faults "fail createvm 0x80bb0007"
    run_task 110
}
not_online() {
    job_xml "<enable_shared_directory/>" "<job_duration>60</job_duration>"
    guest_script "poweroff 0"
    run_task 400
}
client_lost() {
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 200"
    run_task 90 --at 3:stop-heartbeats
}
# The service goes away while the VM is being made.
hypervisor_service_lost.creating() {
    use_fixture basic
    faults "fail storagectl RPC_S_SERVER_UNAVAILABLE"
    run_task 80
}
# A VM of the task's name, registered from another slot, runs there.
vm_in_other_slot() {
    job_xml "<enable_shared_directory/>" "<completion_trigger_file>done</completion_trigger_file>"
    guest_script "sleep 1" "complete done 0 0 this slot's guest"
    export OTHER_SLOT=$T/other_slot
    mkdir -p "$OTHER_SLOT/shared"
    printf '%s\n' "sleep 1000" >"$OTHER_SLOT/vm_image.vdi"
    export E2E_BEFORE_START='name=zelka_$(sed -n "s|.*<result_name>\(.*\)</result_name>.*|\1|p" init_data.xml |
            tr -d "\n" | md5sum | cut -c1-16)
        VBoxManage -q createvm --name "$name" --basefolder "$OTHER_SLOT" --register &&
        VBoxManage -q storagectl "$name" --name "Hard Disk Controller" --add ide &&
        VBoxManage -q storageattach "$name" --storagectl "Hard Disk Controller" --port 0 --device 0 --type hdd \
            --medium "$OTHER_SLOT/vm_image.vdi" &&
        VBoxManage -q sharedfolder add "$name" --name shared --hostpath "$OTHER_SLOT/shared" >/dev/null &&
        VBoxManage -q startvm "$name" --type headless >/dev/null'
    run_task 80
}
job_description() {
    guest_script "sleep 100"
    printf '<vbox_job>\n<os_name>Linux26_64</os_name>\n<memory_size_mb>256' >"$APP/vbox_job.xml"
    run_task 50
}
# A second tovrel gives up on the slot lock while the first still runs; the
# first is then killed, so the second wrote last.
slot_locked() {
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 100000"
    mkdir -p "$T/second"
    export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
        after_log "$ONLINE_TEXT" 1 "second_tovrel '"$T/second"'; kill -KILL $$"'
    run_task 90
}
checkpoint_failed() {
    job_xml "<enable_shared_directory/>" "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>"
    guest_script "sleep 200"
    faults "fail snapshot:take 0x80004005"
    export E2E_IMAGE_MTIME=0
    run_task 90 --checkpoint_period 2
}
guest_temporary_exit() {
    job_xml "<enable_shared_directory/>" "<temporary_exit_trigger_file>zelka_tempexit</temporary_exit_trigger_file>"
    guest_script "sleep 2" "tempexit zelka_tempexit 600 1 Back later"
    run_task 60
}
quit_by_client() {
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 200"
    run_task 60 --at 6:quit
}
# The quit while the VM runs, with its state saved.
quit_by_client.saved_state() {
    job_xml "<enable_shared_directory/>" "<enable_vm_savestate_usage/>"
    guest_script "sleep 200"
    run_task 60 --at 6:quit
}
# A quit while the VM runs, then one while the next run starts it again.
quit_by_client.restart_start() {
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 1000"
    export E2E_BEFORE_START='[ -f vbox_checkpoint.xml ] && echo "hang startvm 10 1" >"$VBOX_USER_HOME/faults.txt"; true'
    run_task 100 --max-restarts 1 --at 1@6:quit --at 2@3:quit
}
aborted_by_client() {
    job_xml "<enable_shared_directory/>" "<job_duration>60</job_duration>"
    guest_script "burn 60"
    run_task 80 --at 5:abort
}
crashed() {
    job_xml "<enable_shared_directory/>"
    guest_script "sleep 200"
    export E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"
        after_log "$ONLINE_TEXT" 1 "kill -SEGV $$"'
    run_task 60
}

# Runs of the real test guest under QEMU (software emulation); they need
# GUEST_IMAGE_DIR, the guest image the ctest guest.image builds.
qemu_task() {
    source "$E2E_DIR/guest_lib.sh"
    qemu_job "$@"
}
# KVM as this host cannot give it, in a private mount namespace: /dev/kvm is
# /dev/null there, so no real KVM is ever opened. With BUSY, a preloaded
# ioctl answers KVM's version and refuses to make a VM as KVM does while
# another hypervisor holds VT-x; QEMU prints its own messages for both.
kvm_namespace() {
    local preload=""
    if [ "${1:-}" = busy ]; then
        cat >"$T/kvm_busy.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/kvm.h>
#include <stdarg.h>
int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (request == KVM_GET_API_VERSION) return KVM_API_VERSION;
    if (request == KVM_CHECK_EXTENSION) return 0;
    if (request == KVM_CREATE_VM) { errno = EBUSY; return -1; }
    int (*next)(int, unsigned long, ...) = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    return next(fd, request, arg);
}
C
        cc -shared -fPIC -o "$T/kvm_busy.so" "$T/kvm_busy.c" -ldl || return 1
        preload=$T/kvm_busy.so
    fi
    export KVM_PRELOAD=$preload
    cat >"$T/kvm_namespace.sh" <<'SH'
#!/bin/sh
exec unshare -m sh -c 'mount --bind /dev/null /dev/kvm || exit 1
[ -n "$KVM_PRELOAD" ] && export LD_PRELOAD=$KVM_PRELOAD
exec "$@"' sh "$@"
SH
    chmod +x "$T/kvm_namespace.sh"
    export E2E_EXEC_WRAPPER=$T/kvm_namespace.sh
}
finished.qemu() {
    qemu_task "<enable_shared_directory/>" "<completion_trigger_file>zelka_finish</completion_trigger_file>"
    guest_image "log booted; complete zelka_finish 0 0 Done; sleep 20"
    run_task 90
}
premature_shutdown.qemu() {
    qemu_task "<enable_shared_directory/>"
    guest_image "log booted; panic"
    run_task 90
}
host_out_of_memory.qemu() {
    qemu_task "<enable_shared_directory/>" "<memory_size_mb>99999999</memory_size_mb>"
    guest_image "idle"
    run_task 60
}
hypervisor_missing.qemu() {
    qemu_task "<enable_shared_directory/>"
    guest_image "idle"
    mkdir -p "$T/bin"
    local tool
    for tool in /usr/bin/*; do
        case ${tool##*/} in qemu-system-*) ;; *) ln -s "$tool" "$T/bin/" ;; esac
    done
    export PATH=$ZELKA_SIM_BIN_DIR:$T/bin
    run_task 60
}
# KVM there but unusable, and the job allows no emulation.
vtx_missing.qemu() {
    source "$E2E_DIR/guest_lib.sh"
    job_xml "<hypervisor>qemu</hypervisor>" "<enable_shared_directory/>"
    guest_image "idle"
    unset TOVREL_QEMU_ACCEL
    kvm_namespace
    run_task 60
}
vtx_disabled.qemu() {
    qemu_task "<enable_shared_directory/>"
    guest_image "idle"
    export TOVREL_QEMU_ACCEL=kvm
    kvm_namespace
    run_task 60
}
vtx_in_use.qemu() {
    qemu_task "<enable_shared_directory/>"
    guest_image "idle"
    export TOVREL_QEMU_ACCEL=kvm
    kvm_namespace busy
    run_task 60
}
qemu_samples="finished.qemu premature_shutdown.qemu host_out_of_memory.qemu hypervisor_missing.qemu vtx_missing.qemu
vtx_disabled.qemu vtx_in_use.qemu"

all="finished guest_failed vtx_disabled vtx_missing host_is_vm vtx_failed_earlier client_too_old vtx_in_use
hypervisor_missing hypervisor_not_ready hypervisor_incompatible hypervisor_service_lost hypervisor_unresponsive
hypervisor_service_lost.creating host_out_of_memory guest_out_of_memory premature_shutdown vm_unmanageable
vm_left_running vm_in_other_slot not_online client_lost job_description slot_locked checkpoint_failed
guest_temporary_exit quit_by_client quit_by_client.saved_state quit_by_client.restart_start aborted_by_client crashed
$qemu_samples"

mkdir -p "$samples"
for cause in ${*:-$all}; do
    (
        source "$E2E_DIR/lib.sh"
        source "$E2E_DIR/faults/faults_lib.sh"
        scenario_begin "sample_$cause"
        "$cause" >/dev/null
        if [ -s "$SLOT/stderr.txt" ]; then
            cp "$SLOT/stderr.txt" "$samples/$cause.txt" && echo "$cause: $(wc -l <"$SLOT/stderr.txt") lines"
        else
            echo "$cause: no stderr.txt"
        fi
    ) &
done
wait
