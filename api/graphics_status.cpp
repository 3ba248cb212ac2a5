/*
 * Shares a task's progress and the client's flags with another process through a small XML file,
 * and maps memory regions under names both sides can derive. The writer replaces the file's
 * content from zelka_status and its arguments. The reader zeroes its outputs, then walks the tags
 * with an outer loop for the figures and an inner one for the flags, both on one parser. The
 * region functions build the name from prefix and slot before creating or attaching.
 */
#include "api/graphics_status.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "api/app_init_data.h"
#include "api/shmem.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/util.h"

namespace {

// Starts after the opening tag and consumes the end tag, so the caller's loop goes on with the
// next element. Input that ends first is a syntax error.
int parse_status_flags(XML_PARSER& xp, ZELKA_STATUS* status) {
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.item_text, "/zelka_status")) return 0;
        int x;
        // The fields are atomics, so parse_int fills a plain int and the value is then stored in
        // the field that matched.
        if (xp.parse_int("no_heartbeat", x)) status->no_heartbeat = x;
        else if (xp.parse_int("suspended", x)) status->suspended = x;
        else if (xp.parse_int("quit_request", x)) status->quit_request = x;
        else if (xp.parse_int("abort_request", x)) status->abort_request = x;
        else if (xp.parse_int("network_suspended", x)) status->network_suspended = x;
    }
    return ERR_XML_SYNTAX;
}

int parse_graphics_status(XML_PARSER& xp, double* update_time, double* cpu_time,
                          double* elapsed_time, double* fraction_done, ZELKA_STATUS* status) {
    if (!xp.parse_start("graphics_status")) return ERR_XML_SYNTAX;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.item_text, "/graphics_status")) return 0;
        if (!strcmp(xp.item_text, "zelka_status")) {
            int retval = parse_status_flags(xp, status);
            if (retval) return retval;
            continue;
        }
        if (xp.parse_double("updated_time", *update_time)) continue;
        if (xp.parse_double("cpu_time", *cpu_time)) continue;
        if (xp.parse_double("elapsed_time", *elapsed_time)) continue;
        // The last candidate needs no continue: a tag that matches nothing is passed over.
        xp.parse_double("fraction_done", *fraction_done);
    }
    return ERR_XML_SYNTAX;
}

}  // namespace

int zelka_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
    FILE* f = zelka_fopen(GRAPHICS_STATUS_FILE, "w");
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f);
    mf.printf(
        "<graphics_status>\n"
        "    <updated_time>%f</updated_time>\n"
        "    <cpu_time>%f</cpu_time>\n"
        "    <elapsed_time>%f</elapsed_time>\n"
        "    <fraction_done>%f</fraction_done>\n"
        "    <zelka_status>\n"
        "        <no_heartbeat>%d</no_heartbeat>\n"
        "        <suspended>%d</suspended>\n"
        "        <quit_request>%d</quit_request>\n"
        "        <abort_request>%d</abort_request>\n"
        "        <network_suspended>%d</network_suspended>\n"
        "    </zelka_status>\n"
        "</graphics_status>\n",
        dtime(), cpu_time, elapsed_time, fraction_done,
        zelka_status.no_heartbeat.load(), zelka_status.suspended.load(),
        zelka_status.quit_request.load(), zelka_status.abort_request.load(),
        zelka_status.network_suspended.load());
    fclose(f);
    return 0;
}

int zelka_parse_graphics_status(double* update_time, double* cpu_time, double* elapsed_time,
                                double* fraction_done, ZELKA_STATUS* status) {
    FILE* f = zelka_fopen(GRAPHICS_STATUS_FILE, "r");
    if (!f) return ERR_FOPEN;
    *update_time = *cpu_time = *elapsed_time = *fraction_done = 0;
    // The parser stores only what it finds, so a missing element reads as 0.
    status->clear();
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    int retval = parse_graphics_status(xp, update_time, cpu_time, elapsed_time, fraction_done, status);
    fclose(f);
    return retval;
}

void get_shmem_name(const char* prefix, char* name, int size) {
    APP_INIT_DATA copy;
    zelka_get_init_data(copy);
    // Prefix "abc" in slot 3 gives "zelka_abc_3".
    snprintf(name, size, "zelka_%s_%d", prefix, copy.slot);
}

void* zelka_graphics_make_shmem(const char* prefix, int size) {
    char name[256];
    get_shmem_name(prefix, name, sizeof(name));
    void* p;
    // The size is tested first, so nothing is created for 0 or less.
    if (size <= 0 || create_shmem_mmap(name, size, &p) != 0) return nullptr;
    // The umask does not apply to chmod, so the group can get write access even when creation
    // masked it out.
    chmod(name, 0660);
    return p;
}

void* zelka_graphics_get_shmem(const char* prefix) {
    char name[256];
    get_shmem_name(prefix, name, sizeof(name));
    void* p;
    // The region's size is not reported, so the caller must know it.
    if (attach_shmem_mmap(name, &p) != 0) return nullptr;
    return p;
}
