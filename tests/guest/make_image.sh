#!/usr/bin/env bash
# Builds the test guest from Debian packages: a bootable disk image with an
# MBR, one FAT partition holding syslinux, Debian's kernel and a busybox
# initramfs whose init (guest_init.sh) plays a scenario (see README.md).
#
#   make_image.sh build DIR
#       builds DIR/guest.raw and DIR/vm_image.vdi, unless DIR holds a build
#       of the same inputs already; parallel callers wait for one build.
#   make_image.sh scenario DIR OUT.vdi 'SCENARIO'
#       writes OUT.vdi: the image of DIR with SCENARIO on its kernel command
#       line.
#
# Needs, without root or mounts: qemu-utils busybox-static syslinux
# syslinux-common mtools dosfstools fdisk, and apt-get able to download the
# kernel package (its lists up to date). A missing tool is named with the
# apt-get line that installs it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
packages="qemu-system-x86 qemu-utils busybox-static syslinux syslinux-common mtools dosfstools fdisk"
disk_mb=32
part_start=2048 # sectors: the partition starts at 1 MiB
modules="floppy virtio_pci 9pnet_virtio 9p pvpanic-mmio pvpanic-pci e1000 virtio_net"

die() { echo "make_image.sh: $*" >&2; exit 1; }

need_tools() {
    local missing=() tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "make_image.sh: missing ${missing[*]}. Install them with:" >&2
    echo "    apt-get install --no-install-recommends $packages" >&2
    exit 1
}

# The kernel package that linux-image-amd64 currently depends on.
kernel_package() {
    local name
    name=$(apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
    [ -n "$name" ] || die "apt-cache knows no linux-image-amd64; run apt-get update"
    echo "$name"
}

# modules_in_load_order ROOT NAME...: the .ko paths (relative to ROOT) of the
# named modules and of all they depend on, each after its dependencies, read
# from the modules' own dependency lists (the package has no modules.dep).
declare -A module_path=() module_listed=()
modules_in_load_order() {
    local root=$1 f base
    shift
    while IFS= read -r f; do
        base=${f##*/}
        base=${base%.ko}
        module_path[$base]=$f
        module_path[${base//-/_}]=$f
    done < <(cd "$root" && find kernel -name '*.ko')
    for f in "$@"; do
        list_module "$root" "$f"
    done
}
list_module() {
    local root=$1 name=$2 dep deps
    [ -n "${module_listed[$name]:-}" ] && return 0
    [ -n "${module_path[$name]:-}" ] || die "kernel module $name not found"
    deps=$(tr '\0' '\n' <"$root/${module_path[$name]}" | sed -n 's/^depends=//p' | head -n 1)
    for dep in ${deps//,/ }; do
        list_module "$root" "$dep"
    done
    module_listed[$name]=1
    echo "${module_path[$name]}"
}

build() {
    local dir=$1
    need_tools qemu-img busybox sfdisk mkfs.vfat mcopy syslinux apt-get apt-cache dpkg-deb gzip flock
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    exec 9>"$dir/.lock"
    flock 9

    local kpkg stamp
    kpkg=$(kernel_package)
    stamp="$kpkg $(cat "$here/make_image.sh" "$here/guest_init.sh" | sha256sum | cut -d' ' -f1)"
    if [ -f "$dir/vm_image.vdi" ] && [ "$(cat "$dir/stamp" 2>/dev/null)" = "$stamp" ]; then
        return 0
    fi
    rm -f "$dir/stamp" "$dir/vm_image.vdi" "$dir/guest.raw"

    local work
    work=$(mktemp -d "$dir/work.XXXXXX")
    # shellcheck disable=SC2064
    trap "rm -rf '$work'" EXIT

    # The kernel package is kept for later builds; it is unpacked, not installed.
    local deb
    deb=$(ls "$dir/$kpkg"_*.deb 2>/dev/null | head -n 1 || true)
    if [ -z "$deb" ]; then
        rm -f "$dir"/linux-image-*.deb
        (cd "$work" && apt-get download "$kpkg" >/dev/null 2>"$work/apt.err") ||
            die "cannot download $kpkg: $(cat "$work/apt.err")"
        mv "$work/$kpkg"_*.deb "$dir/"
        deb=$(ls "$dir/$kpkg"_*.deb | head -n 1)
    fi
    dpkg-deb -x "$deb" "$work/kernel"
    local kroot
    kroot=$(ls -d "$work"/kernel/lib/modules/*/ | head -n 1)

    # The initramfs: busybox, the init and the modules with their load order.
    local root=$work/initramfs m
    mkdir -p "$root"/bin "$root"/lib/modules "$root"/proc "$root"/sys "$root"/dev "$root"/mnt "$root"/tmp
    cp "$(command -v busybox)" "$root/bin/busybox"
    cp "$here/guest_init.sh" "$root/init"
    chmod 755 "$root/init"
    : >"$root/lib/modules/load-order"
    # shellcheck disable=SC2086
    for m in $(modules_in_load_order "$kroot" $modules); do
        cp "$kroot/$m" "$root/lib/modules/"
        echo "${m##*/}" >>"$root/lib/modules/load-order"
    done
    (cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -9 >"$work/initrd.img"

    # The FAT partition, built as a file of its own and then placed in the disk.
    local part=$work/part.img
    local part_sectors=$(( disk_mb * 2048 - part_start ))
    truncate -s $(( part_sectors * 512 )) "$part"
    mkfs.vfat -n GUEST "$part" >/dev/null
    syslinux --install "$part"
    cp "$work"/kernel/boot/vmlinuz-* "$work/vmlinuz"
    config "" >"$work/syslinux.cfg"
    mcopy -i "$part" "$work/vmlinuz" "$work/initrd.img" "$work/syslinux.cfg" ::/

    local raw=$work/guest.raw
    truncate -s $(( disk_mb * 1024 * 1024 )) "$raw"
    echo "start=$part_start, type=6, bootable" | sfdisk -q "$raw"
    dd if="$part" of="$raw" bs=512 seek=$part_start conv=notrunc status=none
    dd if=/usr/lib/syslinux/mbr/mbr.bin of="$raw" bs=440 count=1 conv=notrunc status=none
    qemu-img convert -f raw -O vdi "$raw" "$work/vm_image.vdi"

    mv "$raw" "$dir/guest.raw"
    mv "$work/vm_image.vdi" "$dir/vm_image.vdi"
    echo "$stamp" >"$dir/stamp"
}

# config SCENARIO: the boot loader's configuration; the scenario, when given,
# goes onto the kernel command line.
config() {
    local append="initrd=initrd.img console=ttyS0 quiet"
    [ -n "$1" ] && append="$append scenario=\"$1\""
    printf 'DEFAULT guest\nPROMPT 0\nTIMEOUT 0\nLABEL guest\n  KERNEL vmlinuz\n  APPEND %s\n' "$append"
}

scenario() {
    local dir=$1 out=$2 text=$3
    need_tools qemu-img mcopy
    case $text in *'"'*) die "a scenario cannot hold a double quote" ;; esac
    [ -f "$dir/guest.raw" ] || die "no image in $dir: run make_image.sh build $dir first"
    local raw
    raw=$(mktemp "$(dirname "$out")/.guest.XXXXXX")
    # shellcheck disable=SC2064
    trap "rm -f '$raw' '$raw.cfg'" EXIT
    cp "$dir/guest.raw" "$raw"
    config "$text" >"$raw.cfg"
    mcopy -o -i "$raw@@$(( part_start * 512 ))" "$raw.cfg" ::/syslinux.cfg
    qemu-img convert -f raw -O vdi "$raw" "$out"
}

case ${1:-} in
    build) [ $# -eq 2 ] || die "usage: make_image.sh build DIR"; build "$2" ;;
    scenario) [ $# -eq 4 ] || die "usage: make_image.sh scenario DIR OUT.vdi SCENARIO"; scenario "$2" "$3" "$4" ;;
    *) die "usage: make_image.sh build DIR | scenario DIR OUT.vdi SCENARIO" ;;
esac
