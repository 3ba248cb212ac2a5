/*
 * Fills the memory and processor facts from sysctl values through two small readers, one for text
 * and one for numbers. A value that cannot be read leaves its fact at the default, and the KVM and
 * device facts are not touched here.
 */
#include "tovrel/common/host_facts.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/sysctl.h>
#include <sys/types.h>

namespace {

std::string sysctl_text(const char* name) {
    char buf[4096];
    size_t size = sizeof(buf) - 1;
    // size goes in as the room available and comes back as the length written; the byte held back
    // leaves room for the terminator.
    if (sysctlbyname(name, buf, &size, nullptr, 0) != 0) return "";
    buf[size] = '\0';
    return buf;
}

int64_t sysctl_number(const char* name) {
    int64_t value = 0;
    size_t size = sizeof(value);
    if (sysctlbyname(name, &value, &size, nullptr, 0) != 0) return -1;
    // A 32-bit value fills only part of the 64-bit variable; the returned size tells which width
    // came back, and the cast keeps its sign.
    return size == sizeof(int32_t) ? static_cast<int32_t>(value) : value;
}

}  // namespace

void read_platform_host_facts(HOST_FACTS& facts, const std::string& root) {
    (void)root;
    int64_t bytes = sysctl_number("hw.memsize");
    if (bytes > 0) facts.memory_mb = static_cast<double>(bytes) / (1024 * 1024);
    int64_t page = sysctl_number("hw.pagesize");
    int64_t free_pages = sysctl_number("vm.page_free_count");
    if (page > 0 && free_pages >= 0) facts.memory_free_mb = static_cast<double>(free_pages * page) / (1024 * 1024);
    std::string features = " " + sysctl_text("machdep.cpu.features") + " ";
    // The two padding blanks let whole words be matched at either end, so a length of 2 means that
    // no features were read.
    facts.cpu_flags_known = features.size() > 2;
    facts.vtx = features.find(" VMX ") != std::string::npos;
    facts.in_vm = features.find(" VMM ") != std::string::npos;
}
