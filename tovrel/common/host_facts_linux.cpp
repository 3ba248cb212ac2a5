/*
 * Reads the platform facts from the text files of /proc and /sys and from the device nodes, all
 * below root. Each file is loaded whole by file_text, and small parsers then pick out the memory
 * lines and the processor flags. A missing file reads as empty text, which the parsers turn into
 * "absent" instead of an error.
 */
#include "tovrel/common/host_facts.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "lib/filesys.h"

namespace {

// The whole text of a file, also of one whose size the system gives as 0
// (the files of /proc and /sys); at most 4 MB.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char buf[65536];
    // Reads until the stream fails at the end of the file, since the reported size cannot be
    // relied on; gcount gives the length of the last, partial block. A file that did not open
    // skips the loop.
    while (in && text.size() < (4u << 20)) {
        in.read(buf, sizeof buf);
        text.append(buf, static_cast<size_t>(in.gcount()));
    }
    return text;
}

// Megabytes of a /proc/meminfo line ("MemTotal:  24676532 kB"); -1 when absent.
double meminfo_mb(const std::string& meminfo, const char* label) {
    size_t at = meminfo.find(label);
    // The label counts only at the start of the text or of a line. The value is in kB, so 24676532
    // becomes about 24098.2 MB.
    if (at == std::string::npos || (at > 0 && meminfo[at - 1] != '\n')) return -1;
    return strtod(meminfo.c_str() + at + strlen(label), nullptr) / 1024;
}

// The first "flags" line of /proc/cpuinfo, words padded with blanks.
std::string cpu_flags(const std::string& cpuinfo) {
    std::istringstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 5, "flags") != 0) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The blanks at both ends, and tabs turned into blanks, let callers search for " svm " as
        // a whole word, wherever it stands in the line, without matching a longer flag such as
        // svm_lock.
        std::string flags = " " + line.substr(colon + 1) + " ";
        for (char& c : flags) {
            if (c == '\t') c = ' ';
        }
        return flags;
    }
    return "";
}

}  // namespace

void read_platform_host_facts(HOST_FACTS& facts, const std::string& root) {
    std::string meminfo = file_text(root + "/proc/meminfo");
    double total = meminfo_mb(meminfo, "MemTotal:");
    double avail = meminfo_mb(meminfo, "MemAvailable:");
    if (total < 0) {
        // Without a usable meminfo line the page counts serve instead; the cast comes first so
        // that the product is computed in double and cannot overflow an integer.
        total = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / (1024 * 1024);
    }
    if (avail < 0) {
        avail = static_cast<double>(sysconf(_SC_AVPHYS_PAGES)) * sysconf(_SC_PAGESIZE) / (1024 * 1024);
    }
    facts.memory_mb = total;
    facts.memory_free_mb = avail;

    std::string flags = cpu_flags(file_text(root + "/proc/cpuinfo"));
    facts.cpu_flags_known = !flags.empty();
    facts.amd = flags.find(" svm ") != std::string::npos;
    // vtx covers both vendors, so amd has to be set before it.
    facts.vtx = facts.amd || flags.find(" vmx ") != std::string::npos;
    facts.in_vm = flags.find(" hypervisor ") != std::string::npos;

    for (const char* module : {"kvm_intel", "kvm_amd"}) {
        if (is_dir_follow_symlinks((root + "/sys/module/" + module).c_str())) facts.kvm_module = module;
    }
    std::string at_load = file_text(root + "/sys/module/kvm/parameters/enable_virt_at_load");
    // A missing parameter file gives empty text, which matches neither "Y" nor "1", so the answer
    // is then false.
    facts.kvm_takes_vtx_at_load = !facts.kvm_module.empty() && (at_load.compare(0, 1, "Y") == 0 ||
                                                                 at_load.compare(0, 1, "1") == 0);
    facts.kvm = device_fact(root + "/dev/kvm", root + "/etc/group");
    facts.vboxdrv = device_fact(root + "/dev/vboxdrv", root + "/etc/group");
}
