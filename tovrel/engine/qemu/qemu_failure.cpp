#include "tovrel/engine/qemu/qemu_failure.h"

#include <cstring>

namespace {

bool has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// `word` standing alone, not as part of a longer name (GUEST_PANICKED_X).
bool has_word(const std::string& text, const char* word) {
    size_t len = strlen(word);
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        bool starts = at == 0 || !is_name_char(text[at - 1]);
        bool ends = at + len == text.size() || !is_name_char(text[at + len]);
        if (starts && ends) return true;
    }
    return false;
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
    return has(text, "Kernel panic - not syncing") || has_word(text, "GUEST_PANICKED");
}
