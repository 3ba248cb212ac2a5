# `tovrel --check` under the stand-in: each host situation the hypervisor
# tool can show (launcher warnings, no answer, no VT-x, a refused version,
# no tool at all) reaches its reason and fix, and so do a missing QEMU or
# disk tool and a QEMU kept off KVM; --json gives one object whose
# exit status is 0 exactly when an engine is usable; a bad option gives 2.
# The folder it runs in stays empty, and the tool is asked only its version
# and the host's information: no VM is touched.
# timeout: 150
source "$E2E_DIR/lib.sh"
scenario_begin check_host
here=$T/here
mkdir "$here"

# A QEMU of our own that only tells its version: the check finds it, and,
# with TOVREL_QEMU_ACCEL=tcg, never runs a guest (KVM is never tried here).
mkdir "$T/qemu"
printf '#!/bin/sh\n[ "$1" = --version ] && echo "QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7)"\n' \
    >"$T/qemu/qemu-system-x86_64"
printf '#!/bin/sh\nexit 0\n' >"$T/qemu/qemu-img"
chmod +x "$T/qemu/qemu-system-x86_64" "$T/qemu/qemu-img"
CHECK_PATH=$ZELKA_SIM_BIN_DIR:$T/qemu

# run_check ARGS...: the check in the empty folder, with CHECK_PATH as its
# PATH; sets OUTPUT and STATUS.
run_check() {
    OUTPUT=$(cd "$here" && timeout 100 env PATH="$CHECK_PATH" TOVREL_QEMU_ACCEL=tcg "$TOVREL" --check "$@" \
        2>"$T/check.err")
    STATUS=$?
}

# The exit status agrees with the engines the report calls usable.
check_status_agrees() {
    if grep -qF '"usable_engines":[]' <<<"$OUTPUT"; then
        check_eq "exit status with no usable engine" "$STATUS" 1
    else
        check_eq "exit status with a usable engine" "$STATUS" 0
    fi
}

check_nothing_touched() {
    check_eq "files the check left in its folder" "$(ls -A "$here")" ""
    local other
    other=$(grep -v -e $'\t--version$' -e $'\tlist\thostinfo$' "$VBOX_USER_HOME/invocations.txt" 2>/dev/null)
    check_eq "tool calls other than the version and the host's information" "$other" ""
}

# FAULT|REASON|FIX: the stand-in's fault rule, and what the report says.
while IFS='|' read -r rule reason fix; do
    echo "host: ${rule:-no fault}"
    rm -f "$VBOX_USER_HOME/invocations.txt" "$VBOX_USER_HOME/faults.used"
    faults "$rule"
    run_check --json
    check_status_agrees
    check_nothing_touched
    [ "$(wc -l <<<"$OUTPUT")" = 1 ] || fail "$rule: the JSON report is not one line"
    grep -qF '"name":"virtualbox"' <<<"$OUTPUT" || fail "$rule: no virtualbox engine in the report"
    grep -qF '"found":true' <<<"$OUTPUT" || fail "$rule: the stand-in's tool was not found"
    if [ -n "$reason" ]; then
        grep -qF "\"reason\":\"$reason" <<<"$OUTPUT" || fail "$rule: no reason '$reason' in $OUTPUT"
        grep -q -- "$fix" <<<"$OUTPUT" || fail "$rule: no fix '$fix' in $OUTPUT"
        grep -qF '"usable_engines":["virtualbox"' <<<"$OUTPUT" && fail "$rule: virtualbox called usable"
    else
        grep -qF '"version":"7.0.14","version_accepted":true' <<<"$OUTPUT" || fail "$rule: version not accepted"
        grep -qF "VBoxManage list hostinfo" <<<"$OUTPUT" && fail "$rule: the host's information was refused"
    fi
done <<LIST
||
hostinfo kernel-module|VirtualBox's kernel module (vboxdrv) is not loaded|sudo /sbin/vboxconfig
hostinfo kernel-module-rpm|VirtualBox's kernel module (vboxdrv) is not loaded|akmods --kernels
hostinfo device-missing|the device /dev/vboxdrv does not exist|sudo /sbin/vboxconfig
hostinfo device-missing-deb|the device /dev/vboxdrv does not exist|virtualbox-dkms
hostinfo compile-failed|VirtualBox's kernel module (vboxdrv) failed to build|headers
hostinfo libxml|VirtualBox was built against a newer libxml2|reinstall VirtualBox
hostinfo empty|'VBoxManage list hostinfo' printed nothing|free memory
hostinfo no-vtx|VirtualBox reports no VT-x/AMD-V|"fix":"turn on nested VT-x/AMD-V\|"fix":"enable VT-x/AMD-V
version 4.3.0r93012|VirtualBox 4.3.0 has faults that stop VM tasks|upgrade VirtualBox
fail list:hostinfo 0x80004005|'VBoxManage list hostinfo' failed|restart VirtualBox's service
fail list:hostinfo 0x80080005 2||
LIST

echo "text report, kernel module not loaded"
faults "hostinfo kernel-module"
run_check
check_eq "exit status with the module not loaded" "$STATUS" \
    "$(tail -n 1 <<<"$OUTPUT" | grep -q '^This host cannot' && echo 1 || echo 0)"
grep -qx "  problem: *VirtualBox's kernel module (vboxdrv) is not loaded" <<<"$OUTPUT" || fail "no problem line: $OUTPUT"
grep -qx "    fix: *rebuild and load it: sudo /sbin/vboxconfig" <<<"$OUTPUT" || fail "no fix line: $OUTPUT"
grep -qx '  a task would say: *"Please update/recompile VirtualBox kernel drivers."' <<<"$OUTPUT" ||
    fail "no task message: $OUTPUT"
last=$(tail -n 1 <<<"$OUTPUT")
case $last in
    "This host can run VM tasks with "*. | "This host cannot run VM tasks: "*.) ;;
    *) fail "last line: $last" ;;
esac

echo "no tool on PATH, QEMU kept off KVM"
faults ""
CHECK_PATH=$T/qemu run_check --json
check_eq "exit status without the tool and without KVM" "$STATUS" 1
grep -qF '"reason":"VBoxManage was found neither on PATH nor in' <<<"$OUTPUT" || fail "no missing-tool reason: $OUTPUT"
grep -qF '"name":"qemu","program":"qemu-system-x86_64","looked_in":["'"$T"'/qemu"],"found":true' <<<"$OUTPUT" ||
    fail "QEMU not found: $OUTPUT"
grep -qF '"version":"7.2.22","version_accepted":true' <<<"$OUTPUT" || fail "QEMU's version: $OUTPUT"
grep -qF '"problems":[{"reason":"this host'"'"'s TOVREL_QEMU_ACCEL=tcg keeps QEMU off KVM"' <<<"$OUTPUT" ||
    fail "QEMU without KVM: $OUTPUT"
grep -qF '"verdict":"This host cannot run VM tasks: this host'"'"'s TOVREL_QEMU_ACCEL=tcg keeps QEMU off KVM."' \
    <<<"$OUTPUT" || fail "the verdict names the found engine's reason: $OUTPUT"

echo "jobs for QEMU without KVM"
printf '<vbox_job>\n<hypervisor>qemu</hypervisor>\n<qemu_allow_emulation/>\n</vbox_job>\n' >"$T/qemu_job.xml"
run_check --job "$T/qemu_job.xml"
check_eq "exit status for a QEMU job that allows emulation" "$STATUS" 0
check_eq "verdict for a QEMU job that allows emulation" "$(tail -n 1 <<<"$OUTPUT")" \
    "This host can run VM tasks with qemu."
grep -q "^  accelerator: *software emulation (the job allows it)$" <<<"$OUTPUT" || fail "no emulation: $OUTPUT"
printf '<vbox_job>\n<hypervisor>qemu</hypervisor>\n</vbox_job>\n' >"$T/qemu_job.xml"
run_check --job "$T/qemu_job.xml"
check_eq "exit status for a QEMU job that needs KVM" "$STATUS" 1
check_eq "verdict for a QEMU job that needs KVM" "$(tail -n 1 <<<"$OUTPUT")" \
    "This host cannot run VM tasks: this host's TOVREL_QEMU_ACCEL=tcg keeps QEMU off KVM."

echo "no QEMU, no disk tool"
rm "$T/qemu/qemu-img"
run_check --json
grep -qF '"reason":"qemu-img (which converts the task'"'"'s disk) was not found on PATH"' <<<"$OUTPUT" ||
    fail "no missing qemu-img: $OUTPUT"
CHECK_PATH=$ZELKA_SIM_BIN_DIR run_check --json
grep -qF '"reason":"qemu-system-x86_64 was not found on PATH","fix":"install QEMU' <<<"$OUTPUT" ||
    fail "no missing QEMU: $OUTPUT"

echo "a job whose VM cannot fit"
printf '<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>99999999</memory_size_mb>\n</vbox_job>\n' >"$T/job.xml"
run_check --job "$T/job.xml"
check_eq "exit status for a job too big" "$STATUS" 1
grep -q "^This host cannot run VM tasks: the job's VM needs 99999999 MB of memory and [0-9]* MB are free\.$" \
    <<<"$OUTPUT" || fail "verdict for a job too big: $(tail -n 1 <<<"$OUTPUT")"
grep -q "^  engine: *virtualbox$" <<<"$OUTPUT" || fail "the engine of a job without one named"
grep -q "^  auto would choose: *virtualbox$" <<<"$OUTPUT" || fail "auto's choice with the tool ready"

echo "bad options"
for args in "--jsn" "--job" "--job $T/missing.xml"; do
    # shellcheck disable=SC2086
    run_check $args
    check_eq "exit status of --check $args" "$STATUS" 2
    check_eq "report of --check $args" "$OUTPUT" ""
    grep -q "^tovrel --check: " "$T/check.err" || fail "--check $args says nothing on stderr"
done
check_nothing_touched

echo "a request further on the command line"
for args in "--json --check" "--nthreads 2 --help" "--trickle --version"; do
    # shellcheck disable=SC2086
    OUTPUT=$(cd "$here" && timeout 100 env PATH="$CHECK_PATH" TOVREL_QEMU_ACCEL=tcg "$TOVREL" $args 2>"$T/check.err")
    STATUS=$?
    check_eq "exit status of tovrel $args" "$STATUS" 2
    check_eq "output of tovrel $args" "$OUTPUT" ""
    grep -q "must be the first argument" "$T/check.err" || fail "tovrel $args says nothing on stderr"
done
check_nothing_touched
finish
