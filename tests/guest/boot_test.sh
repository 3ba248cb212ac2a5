#!/usr/bin/env bash
# boot_test.sh CASE: boots the test guest built in $GUEST_IMAGE_DIR under
# software emulation and checks what it did.
#   share   a scenario on the kernel command line writes progress and
#           completion files into the shared folder and powers off
#   floppy  the scenario comes from the floppy; the guest echoes the floppy's
#           lines to the serial log and takes the text off the channel
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
image_dir=${GUEST_IMAGE_DIR:?GUEST_IMAGE_DIR names the folder of make_image.sh build}
limit=${GUEST_BOOT_LIMIT:-120}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
serial=$work/serial.log

fail() {
    echo "FAIL: $*" >&2
    if [ -f "$serial" ]; then
        echo "--- serial log:" >&2
        cat "$serial" >&2
    fi
    exit 1
}

# boot DISK [QEMU-ARGS...]: runs the guest until it powers off.
boot() {
    local disk=$1 status=0
    shift
    # Never an accelerator: emulation is the one that behaves the same everywhere.
    timeout --kill-after=5 "$limit" qemu-system-x86_64 -accel tcg -m 128 -smp 1 \
        -nodefaults -no-user-config -display none -no-reboot \
        -drive "file=$disk,format=vdi,if=ide" -serial "file:$serial" "$@" || status=$?
    # The console ends its lines with CR LF.
    sed -i 's/\r$//' "$serial"
    [ "$status" -eq 124 ] && fail "the guest did not power off within ${limit}s"
    [ "$status" -eq 0 ] || fail "qemu-system-x86_64 ended with status $status"
    grep -q '^guest: powering off' "$serial" || fail "the guest did not power off by itself"
}

# expect_file PATH CONTENT
expect_file() {
    [ -f "$1" ] || fail "no file ${1#"$work"/}"
    local want got
    want=$(printf '%s' "$2" | od -c)
    got=$(od -c <"$1")
    [ "$got" = "$want" ] || fail "${1#"$work"/} holds"$'\n'"$got"$'\n'"instead of"$'\n'"$want"
}

case ${1:-} in
    share)
        mkdir "$work/shared"
        "$here/make_image.sh" scenario "$image_dir" "$work/vm_image.vdi" \
            'progress progress.txt 0.25; progress progress.txt 0.5; complete done.txt 0 0 finished in the guest; poweroff'
        boot "$work/vm_image.vdi" \
            -virtfs "local,path=$work/shared,mount_tag=shared,security_model=none"
        expect_file "$work/shared/progress.txt" $'0.5\n'
        expect_file "$work/shared/done.txt" $'0\n0\nfinished in the guest\n'
        shopt -s nullglob dotglob
        for f in "$work"/shared/*; do
            case ${f##*/} in progress.txt | done.txt) ;; *) fail "the share holds ${f##*/} too" ;; esac
        done
        ;;
    floppy)
        # The host's side of the channel: its text at the start of the image,
        # its control byte set.
        floppy=$work/floppy.img
        truncate -s 28672 "$floppy"
        printf 'ZELKA_USERNAME=tester\nZELKA_HOSTID=17\n  guest_scenario: floppy; poweroff\n' |
            dd of="$floppy" conv=notrunc status=none
        printf '\001' | dd of="$floppy" bs=1 seek=28670 conv=notrunc status=none
        cp "$image_dir/vm_image.vdi" "$work/vm_image.vdi"
        boot "$work/vm_image.vdi" -drive "file=$floppy,format=raw,if=floppy"
        grep -q -x 'guest: floppy: ZELKA_HOSTID=17' "$serial" ||
            fail "the guest did not echo the floppy's line"
        control=$(od -An -tu1 -j28670 -N2 "$floppy" | tr -s ' ')
        [ "$control" = " 0 0" ] || fail "control bytes after the guest's read:$control, not 0 0"
        ;;
    *)
        echo "usage: boot_test.sh share|floppy" >&2
        exit 2
        ;;
esac
echo "guest test $1 passed"
