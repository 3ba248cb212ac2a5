# Helpers of the fault scenarios, on top of the end-to-end helpers (lib.sh,
# sourced first).

FAULTS_DIR=$E2E_DIR/faults

# checkpoint_value FILE NAME: the number in <NAME>...</NAME> of FILE.
checkpoint_value() {
    sed -n "s|^ *<$2>\(.*\)</$2>\$|\1|p" "$1" | head -n 1
}

# checkpoint_well_formed FILE: FILE is exactly the checkpoint layout tovrel
# writes (six lines, numbers in every field).
checkpoint_well_formed() {
    local f=$1
    [ -f "$f" ] || return 1
    [ "$(wc -l <"$f")" = 6 ] || return 1
    sed -n 1p "$f" | grep -qx '<vbox_checkpoint>' &&
        sed -n 2p "$f" | grep -Eqx '    <elapsed_time>[0-9]+\.[0-9]{6}</elapsed_time>' &&
        sed -n 3p "$f" | grep -Eqx '    <cpu_time>[0-9]+\.[0-9]{6}</cpu_time>' &&
        sed -n 4p "$f" | grep -Eqx '    <webapi_port>[0-9]+</webapi_port>' &&
        sed -n 5p "$f" | grep -Eqx '    <remote_desktop_port>[0-9]+</remote_desktop_port>' &&
        sed -n 6p "$f" | grep -qx '</vbox_checkpoint>'
}

# check_vm_gone: the stand-in has no VM registered and no VM process alive.
check_vm_gone() {
    local vms
    vms=$(VBoxManage -q list vms 2>&1)
    [ -z "$vms" ] || fail "VMs still registered: $vms"
    check_no_vm_process
}

# check_checkpoint: the slot's checkpoint file is well formed.
check_checkpoint() {
    checkpoint_well_formed "$SLOT/vbox_checkpoint.xml" ||
        fail "vbox_checkpoint.xml is not a whole checkpoint: $(tr '\n' '|' <"$SLOT/vbox_checkpoint.xml" 2>/dev/null)"
}

# after_log TEXT SECONDS COMMAND: in the background, once stderr.txt of the
# current directory holds TEXT (given up after 120 s), waits SECONDS and
# runs COMMAND. Meant for E2E_BEFORE_START, which runs in the slot:
#   E2E_BEFORE_START='source "$E2E_DIR/faults/faults_lib.sh"; after_log TEXT 2 "..."'
after_log() {
    local text=$1 pause=$2 command=$3
    (
        for ((n = 0; n < 600; n++)); do
            grep -qsF -- "$text" stderr.txt && break
            sleep 0.2
        done
        sleep "$pause"
        eval "$command"
    ) </dev/null >/dev/null 2>&1 &
}

# The loop is online: the first iteration logs the preference change.
ONLINE_TEXT="Preference change detected"

# kill_frontends: SIGKILL to every VM front end the stand-in recorded.
kill_frontends() {
    local f pid
    for f in "$VBOX_USER_HOME"/run/*.state; do
        [ -f "$f" ] || continue
        pid=$(sed -n 's/^pid=//p' "$f" | head -n 1)
        [ -n "$pid" ] && kill -KILL "$pid"
    done
}

# second_tovrel DIR: runs another tovrel in the current (slot) directory
# while the first holds it; leaves in DIR its exit status ("status"), the
# temporary-exit file it wrote (a copy in "zelka_temporary_exit"; the
# slot keeps its own) and the number of hypervisor calls made while it ran ("calls").
second_tovrel() {
    local dir=$1 before after
    before=$(wc -l <"$VBOX_USER_HOME/invocations.txt")
    "$E2E_TOVREL" >"$dir/output" 2>&1
    echo $? >"$dir/status"
    after=$(tail -n +"$((before + 1))" "$VBOX_USER_HOME/invocations.txt" | grep -c -e $'\t--version' -e $'\tlist\thostinfo')
    echo "$after" >"$dir/calls"
    [ -f zelka_temporary_exit ] && cp zelka_temporary_exit "$dir/zelka_temporary_exit"
}

# mount_small_fs DIR SIZE: mounts a tmpfs of SIZE (for example 4m) on DIR
# (created first) and unmounts it when the scenario ends; false when mounts
# are not possible here.
mount_small_fs() {
    mkdir -p "$1" || return 1
    mount -t tmpfs -o "size=$2,mode=0755" tmpfs "$1" 2>/dev/null || return 1
    unmount_at_exit "$1"
}

# unmount_at_exit DIR: a file system that will be mounted on DIR (perhaps by
# a child) is unmounted when the scenario ends.
unmount_at_exit() {
    MOUNTED_FS+=("$1")
    trap 'unmount_small_fs; scenario_cleanup' EXIT
}

# can_mount: true when this process may mount file systems.
can_mount() {
    local probe
    probe=$(mktemp -d "$T/probe.XXXXXX") || return 1
    mount -t tmpfs -o size=64k tmpfs "$probe" 2>/dev/null || { rmdir "$probe"; return 1; }
    umount "$probe"
    rmdir "$probe"
}

unmount_small_fs() {
    local m
    for m in "${MOUNTED_FS[@]}"; do umount -l "$m" 2>/dev/null; done
}

# skip REASON: the scenario cannot run here; it passes with a note.
skip() {
    echo "SKIP: $SCENARIO: $*"
    exit 0
}

# watch_checkpoint FILE OUT: in the background, checks every 20 ms that the
# checkpoint FILE (once it exists) is a whole checkpoint whose banked elapsed
# time never goes back; writes each problem as a line to OUT. Stopped by
# stop_watching.
watch_checkpoint() {
    local file=$1 out=$2
    (
        last=0
        while [ ! -e "$T/stop_watching" ]; do
            if [ -e "$file" ]; then
                if ! checkpoint_well_formed "$file"; then
                    # A second look: the file may have been replaced between reads.
                    sleep 0.01
                    checkpoint_well_formed "$file" || echo "bad checkpoint: $(tr '\n' '|' <"$file")" >>"$out"
                else
                    e=$(checkpoint_value "$file" elapsed_time)
                    if awk -v a="$e" -v b="$last" 'BEGIN { exit !(a < b) }'; then
                        echo "elapsed went back from $last to $e" >>"$out"
                    fi
                    last=$e
                fi
            fi
            sleep 0.02
        done
    ) &
    WATCHER=$!
}

stop_watching() {
    touch "$T/stop_watching"
    wait "$WATCHER" 2>/dev/null
}
