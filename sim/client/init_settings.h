// The init data the client stand-in hands the application: its defaults (a
// fixed, made-up host, so runs are reproducible), the values a user may set
// by name (--ncpus 2, "cpu_usage_limit = 50", "reread:checkpoint_period=30"),
// and the atomic writing of init_data.xml with the runtime's own writer.
//
// Settable names are the init data's element names: the task's own fields
// (wu_name, ncpus, checkpoint_period, ...), the host description's
// (p_ncpus, p_features, m_nbytes, virtualbox_version, ...), the global
// preferences' (cpu_usage_limit, max_ncpus_pct, disk_interval,
// max_bytes_sec_up, ram_max_used_busy_pct, ...) and the proxy's
// (http_server_name, http_user_passwd, ...). The slot, directories, client
// process id and channel key are the client's own and cannot be set.
// `authenticator` and the proxy passwords are credentials: they are written
// into init_data.xml, which needs them, and never shown.
// Thread safety: no shared state.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/app_init_data.h"
#include "sim/client/slot_setup.h"

// Checks that `key` is settable and `value` fits it (number, flag, text that
// fits its field); false with a message in `err`.
bool check_init_setting(const std::string& key, const std::string& value, std::string& err);

// Sets the values in order; false with a message in `err` at the first bad one.
bool apply_init_settings(APP_INIT_DATA& aid,
                         const std::vector<std::pair<std::string, std::string>>& settings,
                         std::string& err);

// The client's defaults for a task in `layout`; `client_pid` 0 for heartbeats only.
void default_init_data(APP_INIT_DATA& aid, const CLIENT_LAYOUT& layout, const std::string& project,
                       int slot, int client_pid);

// Writes init_data.xml through a temporary file renamed into place, so the
// application never reads half a file; false with a message in `err`.
bool write_init_data(APP_INIT_DATA& aid, const std::string& path, std::string& err);

// The settable names, for the usage text.
std::string init_setting_names();
