#!/bin/busybox sh
# shellcheck shell=dash
# The test guest's init: loads the drivers, reads the floppy, then plays the
# scenario (README.md) from the floppy or the kernel command line, logging to
# the serial console. The shared folder is mounted only around each file
# operation, so the host can snapshot the VM between them.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
set -f

say() { echo "guest: $*"; }

while read -r module; do
    insmod "/lib/modules/$module" 2>/dev/null || say "cannot load $module"
done </lib/modules/load-order

share_tag=shared

# Floppy channel, guest side: the host's text fills the start of the first
# 14335 bytes, followed by zero bytes; the control byte at 28670 is 1 while
# the text has not been taken. Taking it sets the byte back to 0 (where the
# drive is read-only the byte stays).
floppy_text=
floppy_state=none
read_floppy() {
    [ -b /dev/fd0 ] || return 0
    local control
    control=$(dd if=/dev/fd0 bs=1 skip=28670 count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
    case $control in
        1) ;;
        0) floppy_state=empty; return 0 ;;
        *) return 0 ;;
    esac
    floppy_text=$(dd if=/dev/fd0 bs=14335 count=1 2>/dev/null | tr -d '\000')
    floppy_state=text
    printf '\000' | dd of=/dev/fd0 bs=1 seek=28670 conv=notrunc,fsync 2>/dev/null ||
        say "floppy is read-only: text left marked as new"
}

# with_share COMMAND...: runs COMMAND with the share mounted on /mnt.
with_share() {
    if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 "$share_tag" /mnt; then
        say "cannot mount share $share_tag"
        return 1
    fi
    "$@"
    local status=$?
    umount /mnt || say "cannot unmount share $share_tag"
    return $status
}

# put NAME TEXT: NAME in the share holds TEXT; written aside and renamed, so
# the host never reads a half-written file.
put_file() {
    local dir base
    dir=$(dirname "/mnt/$1")
    base=$(basename "$1")
    printf '%s' "$2" >"$dir/.$base.part" && mv "$dir/.$base.part" "$dir/$base"
}
put() {
    with_share put_file "$1" "$2" || say "cannot write $1"
}

link_file() { ln -sfn "$2" "/mnt/$1"; }

# run COMMAND [ARGS...]: one scenario command.
run() {
    local cmd=$1
    shift
    case $cmd in
        share) share_tag=$1 ;;
        log) say "$*" ;;
        sleep) sleep "$1" ;;
        floppy)
            case $floppy_state in
                none) say "floppy: no drive or no text" ;;
                empty) say "floppy: empty" ;;
                text) printf '%s\n' "$floppy_text" | while IFS= read -r line; do say "floppy: $line"; done ;;
            esac ;;
        progress) put "$1" "$2
" ;;
        complete | tempexit)
            local name=$1 first=$2 notice=$3
            shift 3
            if [ $# -gt 0 ]; then put "$name" "$first
$notice
$*
"; else put "$name" "$first
$notice
"; fi ;;
        trickle)
            local name=$1
            shift
            put "$name" "$*" ;;
        count)
            local name=$1 n=$2 period=$3 i=1
            while [ "$i" -le "$n" ]; do
                put "$name" "$i
"
                say "count $i"
                i=$((i + 1))
                [ "$i" -le "$n" ] && sleep "$period"
            done ;;
        symlink) with_share link_file "$1" "$2" || say "cannot link $1" ;;
        net)
            # The address is the one the host's user-mode network hands out.
            ip link set eth0 up && ip addr add 10.0.2.15/24 dev eth0 &&
                ip route add default via 10.0.2.2 || say "cannot configure eth0"
            local tries=0
            while [ "$(cat /sys/class/net/eth0/carrier 2>/dev/null)" != 1 ] && [ $tries -lt 20 ]; do
                sleep 0.5
                tries=$((tries + 1))
            done ;;
        link) put "$1" "$(cat /sys/class/net/eth0/carrier 2>/dev/null || echo none)
" ;;
        serve)
            mkdir -p /tmp/www
            local port=$1
            shift
            printf '%s\n' "$*" >/tmp/www/index.html
            httpd -p "$port" -h /tmp/www || say "cannot serve on $port" ;;
        poweroff)
            say "powering off"
            sync
            poweroff -f ;;
        panic)
            say "panicking"
            echo c >/proc/sysrq-trigger ;;
        idle) ;;
        *) say "unknown command: $cmd" ;;
    esac
}

read_floppy

scenario_text=$(printf '%s\n' "$floppy_text" | sed -n 's/^[[:space:]]*guest_scenario:[[:space:]]*//p' | tr '\n' ';')
source=floppy
if [ -z "$scenario_text" ]; then
    scenario_text=${scenario:-}
    source="kernel command line"
fi
say "scenario from $source: $scenario_text"

IFS=';'
for step in $scenario_text; do
    IFS=' 	'
    # shellcheck disable=SC2086
    set -- $step
    [ $# -gt 0 ] && run "$@"
    IFS=';'
done
IFS=' 	
'
say "scenario done, idling"
while :; do sleep 3600; done
