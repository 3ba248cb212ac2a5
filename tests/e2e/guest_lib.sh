# Helpers of the end-to-end scenarios with the real test guest under QEMU
# (tests/e2e/guest/*.sh, label "guest"): sourced after lib.sh and
# scenario_begin. The guest image is built once by the ctest guest.image
# into GUEST_IMAGE_DIR; each scenario writes its own copy that plays its
# scenario. QEMU always runs under software emulation here.

: "${GUEST_IMAGE_DIR:?GUEST_IMAGE_DIR must name the built guest image folder}"
GUEST_DIR=$(cd "$E2E_DIR/../guest" && pwd)
export TOVREL_QEMU_ACCEL=tcg

# Pids of the QEMU processes working in this scenario's directory.
qemu_pids() {
    local d cwd
    for d in /proc/[0-9]*; do
        case $(readlink "$d/exe" 2>/dev/null) in
            */qemu-system-*) ;;
            *) continue ;;
        esac
        cwd=$(readlink "$d/cwd" 2>/dev/null) || continue
        case $cwd in "$T"/*) echo "${d#/proc/}" ;; esac
    done
}

guest_cleanup() {
    local pid
    for pid in $(qemu_pids); do kill -KILL "$pid" 2>/dev/null; done
    scenario_cleanup
}
trap guest_cleanup EXIT

# guest_image 'SCENARIO': the application's disk image is the test guest
# playing SCENARIO (commands of tests/guest/README.md).
guest_image() {
    "$GUEST_DIR/make_image.sh" scenario "$GUEST_IMAGE_DIR" "$APP/vm_image.vdi" "$1" >"$T/make_image.out" 2>&1 ||
        { fail "the guest image cannot be made: $(cat "$T/make_image.out")"; finish; }
}

# qemu_job ELEMENTS...: a job description for QEMU with emulation allowed.
qemu_job() {
    job_xml "<hypervisor>qemu</hypervisor>" "<qemu_allow_emulation/>" "$@"
}

# check_no_qemu: no QEMU process of this scenario is left.
check_no_qemu() {
    local pids
    pids=$(qemu_pids)
    [ -z "$pids" ] || fail "QEMU processes left: $pids"
}
