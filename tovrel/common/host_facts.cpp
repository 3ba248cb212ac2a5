/*
 * Gathers the facts read alike on every platform (folder's disk, system name, processor count),
 * then has read_platform_host_facts fill in the rest of the same record. A reading that fails is
 * not reported as an error: its field keeps the default or gets a fallback. device_fact serves the
 * platform part for single device nodes.
 */
#include "tovrel/common/host_facts.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "lib/filesys.h"
#include "lib/util.h"

namespace {

// The name of group `gid` in an /etc/group text ("name:x:gid:members").
std::string group_name(const std::string& text, unsigned long gid) {
    // For gid 104 the line "kvm:x:104:" gives a = 3 and b = 5, so the number is parsed from
    // position 6 and "kvm" is returned. Lines with fewer than two colons, an empty number, or no
    // colon right after the number are passed over.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t a = line.find(':');
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        char* stop = nullptr;
        unsigned long id = strtoul(line.c_str() + b + 1, &stop, 10);
        if (stop != line.c_str() + b + 1 && *stop == ':' && id == gid) return line.substr(0, a);
    }
    return "";
}

}  // namespace

DEVICE_FACT device_fact(const std::string& path, const std::string& group_file) {
    DEVICE_FACT d;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return d;
    d.exists = true;
    d.accessible = access(path.c_str(), R_OK | W_OK) == 0;
    // Both bits are required: mode 0660 gives true, 0640 gives false.
    d.group_rw = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    std::string groups;
    if (read_file_string(group_file.c_str(), groups, 1 << 20) == 0) d.group = group_name(groups, st.st_gid);
    return d;
}

HOST_FACTS read_host_facts(const std::string& folder, const std::string& root) {
    HOST_FACTS facts;
    facts.folder = folder;
    double total = 0, free = 0;
    struct stat st;
    // A folder that does not exist has no disk to tell (and no error to print).
    if (stat(folder.c_str(), &st) == 0 && get_filesystem_info(total, free, folder.c_str()) == 0) {
        facts.disk_free_mb = free / (1024 * 1024);
    }
    struct utsname un;
    if (uname(&un) == 0) facts.system = std::string(un.sysname) + " " + un.release;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell; one processor is then assumed.
    facts.processors = cpus > 0 ? static_cast<int>(cpus) : 1;
    read_platform_host_facts(facts, root);
    return facts;
}
