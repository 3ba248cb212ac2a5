/*
 * Maps setting names to fields of APP_INIT_DATA through one table, fills that record with
 * defaults, and writes it to disk. A name and its text go through find_key to a table entry, whose
 * kind picks the parser and whose accessor yields the address to store into. Checking and applying
 * share set_value, so both judge a value by the same rules. The defaults wipe the record, so they
 * must be filled in before settings are applied, and the file is written after both.
 */
#include "sim/client/init_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lib/filesys.h"
#include "lib/util.h"
#include "sim/client/text_values.h"

namespace {

// Decides how the text is parsed and what type the field must have: int for INT, double for DOUBLE
// and PERCENT, bool for BOOL, a char array for TEXT. PERCENT differs from DOUBLE only in being
// divided by 100 before it is stored.
enum class KIND { INT, DOUBLE, BOOL, TEXT, PERCENT };

// The accessor returns a plain void*, so the compiler cannot check kind against the field's real
// type. An entry with the wrong kind would make set_value write through a wrongly typed pointer.
struct INIT_KEY {
    const char* key;
    KIND kind;
    // The field inside the record; for TEXT a char array of `size` bytes.
    void* (*field)(APP_INIT_DATA&);
    // Read only for TEXT, where it includes the room for the terminating NUL.
    size_t size;
};

// Each of these macros expands to the last three initializers of an INIT_KEY: kind, accessor and
// size. The lambda captures nothing, so it converts to the plain function pointer in the struct,
// and sizeof on the member needs no object.
#define FIELD(kind, expr) kind, [](APP_INIT_DATA& a) -> void* { return &a.expr; }, sizeof(APP_INIT_DATA::expr)
#define HOST(kind, name) kind, [](APP_INIT_DATA& a) -> void* { return &a.host_info.name; }, sizeof(HOST_INFO::name)
#define PREF(kind, name) kind, [](APP_INIT_DATA& a) -> void* { return &a.global_prefs.name; }, sizeof(GLOBAL_PREFS::name)
#define PROXY(kind, name) kind, [](APP_INIT_DATA& a) -> void* { return &a.proxy_info.name; }, sizeof(PROXY_INFO::name)

// Order matters twice: init_setting_names prints the names in this order, and find_key returns the
// first match, so a second entry with the same key would never be reached. A _pct name does not
// imply PERCENT: max_ncpus_pct is DOUBLE and keeps the number as given.
const INIT_KEY keys[] = {
    {"major_version", FIELD(KIND::INT, major_version)},
    {"minor_version", FIELD(KIND::INT, minor_version)},
    {"release", FIELD(KIND::INT, release)},
    {"app_version", FIELD(KIND::INT, app_version)},
    {"app_name", FIELD(KIND::TEXT, app_name)},
    {"userid", FIELD(KIND::INT, userid)},
    {"teamid", FIELD(KIND::INT, teamid)},
    {"hostid", FIELD(KIND::INT, hostid)},
    {"user_name", FIELD(KIND::TEXT, user_name)},
    {"team_name", FIELD(KIND::TEXT, team_name)},
    {"wu_name", FIELD(KIND::TEXT, wu_name)},
    {"result_name", FIELD(KIND::TEXT, result_name)},
    {"authenticator", FIELD(KIND::TEXT, authenticator)},
    {"user_total_credit", FIELD(KIND::DOUBLE, user_total_credit)},
    {"user_expavg_credit", FIELD(KIND::DOUBLE, user_expavg_credit)},
    {"host_total_credit", FIELD(KIND::DOUBLE, host_total_credit)},
    {"host_expavg_credit", FIELD(KIND::DOUBLE, host_expavg_credit)},
    {"resource_share_fraction", FIELD(KIND::DOUBLE, resource_share_fraction)},
    {"starting_elapsed_time", FIELD(KIND::DOUBLE, starting_elapsed_time)},
    {"wu_cpu_time", FIELD(KIND::DOUBLE, wu_cpu_time)},
    {"using_sandbox", FIELD(KIND::BOOL, using_sandbox)},
    {"vm_extensions_disabled", FIELD(KIND::BOOL, vm_extensions_disabled)},
    {"rsc_fpops_est", FIELD(KIND::DOUBLE, rsc_fpops_est)},
    {"rsc_fpops_bound", FIELD(KIND::DOUBLE, rsc_fpops_bound)},
    {"rsc_memory_bound", FIELD(KIND::DOUBLE, rsc_memory_bound)},
    {"rsc_disk_bound", FIELD(KIND::DOUBLE, rsc_disk_bound)},
    {"computation_deadline", FIELD(KIND::DOUBLE, computation_deadline)},
    {"fraction_done_start", FIELD(KIND::DOUBLE, fraction_done_start)},
    {"fraction_done_end", FIELD(KIND::DOUBLE, fraction_done_end)},
    {"gpu_type", FIELD(KIND::TEXT, gpu_type)},
    {"gpu_device_num", FIELD(KIND::INT, gpu_device_num)},
    {"gpu_opencl_dev_index", FIELD(KIND::INT, gpu_opencl_dev_index)},
    {"gpu_usage", FIELD(KIND::DOUBLE, gpu_usage)},
    {"ncpus", FIELD(KIND::DOUBLE, ncpus)},
    {"vbox_window", FIELD(KIND::BOOL, vbox_window)},
    {"checkpoint_period", FIELD(KIND::DOUBLE, checkpoint_period)},

    {"timezone", HOST(KIND::INT, timezone)},
    {"domain_name", HOST(KIND::TEXT, domain_name)},
    {"ip_addr", HOST(KIND::TEXT, ip_addr)},
    {"host_cpid", HOST(KIND::TEXT, host_cpid)},
    {"p_ncpus", HOST(KIND::INT, p_ncpus)},
    {"p_vendor", HOST(KIND::TEXT, p_vendor)},
    {"p_model", HOST(KIND::TEXT, p_model)},
    {"p_features", HOST(KIND::TEXT, p_features)},
    {"p_fpops", HOST(KIND::DOUBLE, p_fpops)},
    {"p_iops", HOST(KIND::DOUBLE, p_iops)},
    {"p_membw", HOST(KIND::DOUBLE, p_membw)},
    {"p_vm_extensions_disabled", HOST(KIND::BOOL, p_vm_extensions_disabled)},
    {"m_nbytes", HOST(KIND::DOUBLE, m_nbytes)},
    {"m_cache", HOST(KIND::DOUBLE, m_cache)},
    {"m_swap", HOST(KIND::DOUBLE, m_swap)},
    {"d_total", HOST(KIND::DOUBLE, d_total)},
    {"d_free", HOST(KIND::DOUBLE, d_free)},
    {"os_name", HOST(KIND::TEXT, os_name)},
    {"os_version", HOST(KIND::TEXT, os_version)},
    {"product_name", HOST(KIND::TEXT, product_name)},
    {"virtualbox_version", HOST(KIND::TEXT, virtualbox_version)},

    {"cpu_usage_limit", PREF(KIND::DOUBLE, cpu_usage_limit)},
    {"max_ncpus_pct", PREF(KIND::DOUBLE, max_ncpus_pct)},
    {"max_cpus", PREF(KIND::INT, max_cpus)},
    {"disk_interval", PREF(KIND::DOUBLE, disk_interval)},
    {"disk_max_used_gb", PREF(KIND::DOUBLE, disk_max_used_gb)},
    {"disk_max_used_pct", PREF(KIND::DOUBLE, disk_max_used_pct)},
    {"disk_min_free_gb", PREF(KIND::DOUBLE, disk_min_free_gb)},
    {"max_bytes_sec_up", PREF(KIND::DOUBLE, max_bytes_sec_up)},
    {"max_bytes_sec_down", PREF(KIND::DOUBLE, max_bytes_sec_down)},
    {"daily_xfer_limit_mb", PREF(KIND::DOUBLE, daily_xfer_limit_mb)},
    {"daily_xfer_period_days", PREF(KIND::INT, daily_xfer_period_days)},
    {"ram_max_used_busy_pct", PREF(KIND::PERCENT, ram_max_used_busy_fraction)},
    {"ram_max_used_idle_pct", PREF(KIND::PERCENT, ram_max_used_idle_fraction)},
    {"vm_max_used_pct", PREF(KIND::PERCENT, vm_max_used_fraction)},
    {"idle_time_to_run", PREF(KIND::DOUBLE, idle_time_to_run)},
    {"suspend_cpu_usage", PREF(KIND::DOUBLE, suspend_cpu_usage)},
    {"suspend_if_no_recent_input", PREF(KIND::DOUBLE, suspend_if_no_recent_input)},
    {"cpu_scheduling_period_minutes", PREF(KIND::DOUBLE, cpu_scheduling_period_minutes)},
    {"work_buf_min_days", PREF(KIND::DOUBLE, work_buf_min_days)},
    {"work_buf_additional_days", PREF(KIND::DOUBLE, work_buf_additional_days)},
    {"run_on_batteries", PREF(KIND::BOOL, run_on_batteries)},
    {"run_if_user_active", PREF(KIND::BOOL, run_if_user_active)},
    {"run_gpu_if_user_active", PREF(KIND::BOOL, run_gpu_if_user_active)},
    {"leave_apps_in_memory", PREF(KIND::BOOL, leave_apps_in_memory)},
    {"network_wifi_only", PREF(KIND::BOOL, network_wifi_only)},

    {"use_http_proxy", PROXY(KIND::BOOL, use_http_proxy)},
    {"use_http_auth", PROXY(KIND::BOOL, use_http_auth)},
    {"http_server_name", PROXY(KIND::TEXT, http_server_name)},
    {"http_server_port", PROXY(KIND::INT, http_server_port)},
    {"http_user_name", PROXY(KIND::TEXT, http_user_name)},
    {"http_user_passwd", PROXY(KIND::TEXT, http_user_passwd)},
    {"use_socks_proxy", PROXY(KIND::BOOL, use_socks_proxy)},
    {"socks_server_name", PROXY(KIND::TEXT, socks_server_name)},
    {"socks_server_port", PROXY(KIND::INT, socks_server_port)},
    {"socks5_user_name", PROXY(KIND::TEXT, socks5_user_name)},
    {"socks5_user_passwd", PROXY(KIND::TEXT, socks5_user_passwd)},
    {"no_proxy", PROXY(KIND::TEXT, no_proxy)},
};

#undef FIELD
#undef HOST
#undef PREF
#undef PROXY

// The returned pointer refers to the static table, so it stays valid for the whole run; nullptr
// means the name is not settable.
const INIT_KEY* find_key(const std::string& key) {
    for (const INIT_KEY& k : keys) {
        if (key == k.key) return &k;
    }
    return nullptr;
}

// Checks the value and, when `aid` is given, stores it.
bool set_value(const std::string& key, const std::string& value, APP_INIT_DATA* aid, std::string& err) {
    const INIT_KEY* k = find_key(key);
    if (!k) {
        err = "unknown option --" + key + " (neither a client option nor an init-data value)";
        return false;
    }
    int i = 0;
    double d = 0;
    bool b = false;
    switch (k->kind) {
    case KIND::INT:
        if (!text_to_int(value, i)) {
            err = key + ": \"" + value + "\" is not a whole number";
            return false;
        }
        // Without a record the accessor is never called: parsing the text was the whole check.
        if (aid) *static_cast<int*>(k->field(*aid)) = i;
        return true;
    case KIND::DOUBLE:
    case KIND::PERCENT:
        if (!text_to_double(value, d)) {
            err = key + ": \"" + value + "\" is not a number";
            return false;
        }
        // With ram_max_used_busy_pct, "50" is stored as 0.5 in ram_max_used_busy_fraction; with
        // cpu_usage_limit, a DOUBLE, "50" stays 50. This step imposes no range.
        if (aid) *static_cast<double*>(k->field(*aid)) = k->kind == KIND::PERCENT ? d / 100 : d;
        return true;
    case KIND::BOOL:
        if (!text_to_bool(value, b)) {
            err = key + ": \"" + value + "\" is not 1/0, yes/no, true/false or on/off";
            return false;
        }
        if (aid) *static_cast<bool*>(k->field(*aid)) = b;
        return true;
    case KIND::TEXT:
        // The size counts the NUL, so equality is already too long: a 256-byte field takes at most
        // 255 characters, the number the message reports.
        if (value.size() >= k->size) {
            err = key + ": the value is longer than " + std::to_string(k->size - 1) + " characters";
            return false;
        }
        if (aid) {
            char* field = static_cast<char*>(k->field(*aid));
            // The extra byte copies the NUL from c_str(). The length test above is what keeps this
            // inside the field.
            memcpy(field, value.c_str(), value.size() + 1);
        }
        return true;
    }
    return false;
}

// Cuts text that does not fit and still ends it with a NUL, whereas set_value refuses such text.
// It serves the defaults, which have no way to report an error.
void copy_text(char* field, size_t size, const char* text) {
    snprintf(field, size, "%s", text);
}

}  // namespace

bool check_init_setting(const std::string& key, const std::string& value, std::string& err) {
    return set_value(key, value, nullptr, err);
}

bool apply_init_settings(APP_INIT_DATA& aid,
                         const std::vector<std::pair<std::string, std::string>>& settings,
                         std::string& err) {
    for (const auto& kv : settings) {
        // Settings before a bad one have already been stored when this returns false. When a key
        // occurs twice, the later value wins.
        if (!set_value(kv.first, kv.second, &aid, err)) return false;
    }
    return true;
}

void default_init_data(APP_INIT_DATA& aid, const CLIENT_LAYOUT& layout, const std::string& project,
                       int slot, int client_pid) {
    // The pointer must be null or come from malloc. It is released and nulled before clear(), so
    // that clear() never sees a dangling pointer.
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    aid.major_version = 7;
    aid.minor_version = 7;
    aid.release = 0;
    aid.app_version = 100;
    copy_text(aid.app_name, sizeof aid.app_name, project.c_str());
    aid.userid = 1;
    aid.teamid = 0;
    aid.hostid = 1;
    copy_text(aid.user_name, sizeof aid.user_name, "volunteer");
    copy_text(aid.project_dir, sizeof aid.project_dir, layout.project_dir.c_str());
    copy_text(aid.zelka_dir, sizeof aid.zelka_dir, layout.data_dir.c_str());
    copy_text(aid.wu_name, sizeof aid.wu_name, "zelka_wu");
    copy_text(aid.result_name, sizeof aid.result_name, "zelka_wu_0");
    aid.slot = slot;
    aid.client_pid = client_pid;
    aid.shm_key = -1;
    aid.resource_share_fraction = 1;
    aid.rsc_fpops_est = 1e12;
    aid.rsc_fpops_bound = 1e13;
    aid.rsc_memory_bound = 2e9;
    aid.rsc_disk_bound = 1e10;
    // A day has 86400 seconds, so the deadline lies 604800 seconds, one week, after the time of
    // this call.
    aid.computation_deadline = dtime() + 7 * 86400;
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    aid.ncpus = 1;
    aid.checkpoint_period = 60;

    HOST_INFO& h = aid.host_info;
    copy_text(h.domain_name, sizeof h.domain_name, "zelka-host");
    copy_text(h.ip_addr, sizeof h.ip_addr, "127.0.0.1");
    h.p_ncpus = 4;
    copy_text(h.p_vendor, sizeof h.p_vendor, "ZelkaSim");
    copy_text(h.p_model, sizeof h.p_model, "Simulated x86-64 processor");
    copy_text(h.p_features, sizeof h.p_features, "fpu tsc pae cx8 apic sse sse2 sse3 ssse3 lm vmx");
    h.p_fpops = 4e9;
    h.p_iops = 1e10;
    h.p_membw = 1e10;
    // The leading 8.0 makes the product a double. In int arithmetic 8 * 1024 * 1024 * 1024 =
    // 8589934592 would overflow, and so would the 2147483648 of the swap size below.
    h.m_nbytes = 8.0 * 1024 * 1024 * 1024;
    h.m_swap = 2.0 * 1024 * 1024 * 1024;
    h.d_total = 100e9;
    h.d_free = 50e9;
    copy_text(h.os_name, sizeof h.os_name, "Linux");
    copy_text(h.os_version, sizeof h.os_version, "6.1.0");
    // Copies the default of 60 once. A checkpoint_period applied later does not change
    // disk_interval; that has to be set by its own name.
    aid.global_prefs.disk_interval = aid.checkpoint_period;
}

bool write_init_data(APP_INIT_DATA& aid, const std::string& path, std::string& err) {
    // The temporary file sits beside the target, so the rename stays within one directory and
    // replaces an existing file in a single step. Until then the previous file remains whole.
    std::string tmp = path + ".tmp";
    FILE* f = zelka_fopen(tmp.c_str(), "w");
    if (!f) {
        err = "cannot write " + tmp;
        return false;
    }
    write_init_data_file(f, aid);
    // The error flag has to be read before fclose, after which f may no longer be used.
    bool ok = !ferror(f);
    // fclose flushes buffered data and can fail itself, for instance on a full disk. It stands on
    // the left of && so that the file is closed even when an earlier write failed.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        err = "cannot write " + path;
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::string init_setting_names() {
    std::string text;
    size_t column = 0;
    for (const INIT_KEY& k : keys) {
        std::string word = std::string(k.key) + " ";
        // Each word carries its trailing space, and column includes the two-space indent. With
        // column at 70, an 8-character word still fits (78), while a 9-character one starts a new
        // line.
        if (column + word.size() > 78) {
            text += "\n";
            column = 0;
        }
        text += (column == 0 ? "  " : "") + word;
        column += word.size() + (column == 0 ? 2 : 0);
    }
    return text + "\n";
}
