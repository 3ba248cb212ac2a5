// The process list on macOS, read from ps.
#include "lib/procinfo.h"

#include <cstdio>
#include <libproc.h>
#include <sys/proc.h>
#include <sys/resource.h>

#include "lib/error_numbers.h"

int procinfo_setup(PROC_MAP& pm) {
    // An empty environment keeps ps's output unlocalised; -c makes the
    // command column the executable's name only.
    FILE* f = popen("env -i ps -axcopid,ppid,rss,vsz,pagein,time,command", "r");
    if (f == nullptr) return ERR_FOPEN;
    char line[1024];
    if (fgets(line, sizeof(line), f) == nullptr) {
        pclose(f);
        return ERR_FGETS;
    }
    while (fgets(line, sizeof(line), f) != nullptr) {
        PROCINFO p;
        if (!parse_ps_line(line, p)) break;
        set_platform_process(p);
        pm.emplace(p.id, p);
    }
    pclose(f);
    find_children(pm);
    return 0;
}

bool process_running(int pid) {
    struct proc_bsdinfo bi;
    if (pid <= 0 || proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &bi, sizeof(bi)) != static_cast<int>(sizeof(bi))) {
        return false;
    }
    return bi.pbi_status != SZOMB;
}

double linux_cpu_time(int pid) {
    struct proc_taskinfo ti;
    if (proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &ti, sizeof(ti)) != static_cast<int>(sizeof(ti))) {
        return 0;
    }
    // Nanoseconds on Intel Macs.
    return (ti.pti_total_user + ti.pti_total_system) / 1e9;
}

int procinfo_tree(int, PROC_MAP& pm) {
    return procinfo_setup(pm);
}

int set_process_priority(int pid, int nice) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice);
    return 0;
}
