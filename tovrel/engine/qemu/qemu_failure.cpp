#include "tovrel/engine/qemu/qemu_failure.h"


namespace {

bool has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The accelerator's set-up failed; its reason follows on the same line.
const char* const KVM_INIT_FAILED = "failed to initialize kvm: ";
const char* const BUSY = "Device or resource busy";

}  // namespace

bool qemu_shows_kvm_busy(const std::string& text) {
    return has(text, "ioctl(KVM_CREATE_VM) failed: 16 ") || has(text, (std::string(KVM_INIT_FAILED) + BUSY).c_str());
}

bool qemu_shows_kvm_missing(const std::string& text) {
    if (qemu_shows_kvm_busy(text)) return false;
    return has(text, "Could not access KVM kernel module") || has(text, KVM_INIT_FAILED) ||
           has(text, "kvm version too old");
}

bool qemu_shows_out_of_memory(const std::string& text) {
    if (has(text, "cannot set up guest memory")) return true;
    if (has(text, "for jit buffer: Cannot allocate memory")) return true;
    // GLib ends the process when an allocation fails, with a line of its own.
    for (size_t at = text.find("failed to allocate "); at != std::string::npos;
         at = text.find("failed to allocate ", at + 1)) {
        size_t line = text.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        size_t glib = text.find("GLib: ", line);
        if (glib < at) return true;
    }
    return false;
}

bool qemu_shows_guest_panic(const std::string& text) {
    // Only the kernel's own line counts: the panic text anywhere else in a
    // line is something the guest's programs printed (an echo, a log of an
    // earlier boot), and a healthy task must not end on it.
    static const std::string PANIC = "Kernel panic - not syncing";
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t at = start;
        // The kernel's time stamp, "[    9.873] ", may lead the line.
        if (at < end && text[at] == '[') {
            size_t close = text.find(']', at);
            if (close != std::string::npos && close < end) at = text.find_first_not_of(' ', close + 1);
        }
        if (at != std::string::npos && at < end && text.compare(at, PANIC.size(), PANIC) == 0) return true;
        start = end + 1;
    }
    return false;
}
