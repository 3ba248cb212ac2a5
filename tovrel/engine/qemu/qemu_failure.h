// What QEMU's own messages and the guest's serial log say about why a VM
// could not start or stopped: the texts QEMU 7 prints (to its standard
// error, or as QMP events) for the failures the wrapper has outcomes for.
// Each function looks for its texts anywhere in `text`, which may hold many
// lines; the KVM cases exclude each other.
// Thread safety: pure functions.
#pragma once

#include <string>

// KVM cannot be used at all: no /dev/kvm (no module, or no virtualisation
// in the processor), no access to it, or a device that is not KVM's.
// ("Could not access KVM kernel module: No such file or directory",
// "failed to initialize kvm: Permission denied", "kvm version too old").
bool qemu_shows_kvm_missing(const std::string& text);

// KVM is there but another hypervisor holds the processor's virtualisation
// ("ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy",
// "failed to initialize kvm: Device or resource busy").
bool qemu_shows_kvm_busy(const std::string& text);

// The host could not give QEMU the memory it needs: the guest's RAM or the
// emulator's code buffer ("cannot set up guest memory 'pc.ram': Cannot
// allocate memory", "allocate 1073741824 bytes for jit buffer: Cannot
// allocate memory", "GLib: ../../../glib/gmem.c:207: failed to allocate
// 53248 bytes"). A guest that runs
// out of its own memory is not this.
bool qemu_shows_out_of_memory(const std::string& text);

// The guest's kernel crashed: a line of the serial console that is a Linux
// kernel's "Kernel panic - not syncing" (after its time stamp, if any). The
// panic device's GUEST_PANICKED comes as a monitor event, not from here.
bool qemu_shows_guest_panic(const std::string& text);
