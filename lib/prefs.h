// GLOBAL_PREFS: the volunteer's computing preferences as the client passes
// them in the init data (element "global_preferences"), with the reader's
// venue rule and value checks, the writers, and the time windows in which
// computing and network use are allowed. GLOBAL_PREFS_MASK records which
// preferences a document actually set.
// Thread safety: a record belongs to the thread that uses it.
#pragma once

#include "lib/miofile.h"
#include "lib/parse.h"

// Hours of the day (0 to 24, fractional) in which work is allowed; a span
// whose start lies above its end wraps past midnight.
struct TIME_SPAN {
    enum { ALWAYS = 7000, NEVER = 7001, BETWEEN = 7002 };

    bool present = false;
    double start_hour = 0;
    double end_hour = 0;

    void clear() { present = false; start_hour = end_hour = 0; }
    // Whether work is to be suspended at `hour` (hours since midnight).
    bool suspended(double hour) const;
    // ALWAYS (start equals end, or 0 to 24), NEVER (24 to 0) or BETWEEN.
    int mode() const;
};

// Per-day exceptions, index 0 Sunday to 6 Saturday.
struct WEEK_PREFS {
    TIME_SPAN days[7];

    void clear() { for (TIME_SPAN& d : days) d.clear(); }
};

// The every-day span (the base) and the per-day exceptions.
struct TIME_PREFS : TIME_SPAN {
    WEEK_PREFS week;

    void clear() { TIME_SPAN::clear(); week.clear(); }
    // Whether work is to be suspended at `time` (seconds since the epoch,
    // taken in local time): the weekday's span when present, else the base.
    bool suspended(double time) const;
};

// One flag per preference: set when a document gave an accepted value.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct = false;        // 0
    bool battery_max_temperature = false;       // 1
    bool confirm_before_connecting = false;     // 2
    bool cpu_scheduling_period_minutes = false; // 3
    bool cpu_usage_limit = false;               // 4
    bool daily_xfer_limit_mb = false;           // 5
    bool daily_xfer_period_days = false;        // 6
    bool disk_interval = false;                 // 7
    bool disk_max_used_gb = false;              // 8
    bool disk_max_used_pct = false;             // 9
    bool disk_min_free_gb = false;              // 10
    bool dont_verify_images = false;            // 11
    bool end_hour = false;                      // 12
    bool hangup_if_dialed = false;              // 13
    bool idle_time_to_run = false;              // 14
    bool leave_apps_in_memory = false;          // 15
    bool max_bytes_sec_down = false;            // 16
    bool max_bytes_sec_up = false;              // 17
    bool max_cpus = false;                      // 18
    bool max_ncpus_pct = false;                 // 19
    bool net_end_hour = false;                  // 20
    bool net_start_hour = false;                // 21
    bool network_wifi_only = false;             // 22 (never set by the reader)
    bool ram_max_used_busy_frac = false;        // 23
    bool ram_max_used_idle_frac = false;        // 24
    bool run_if_user_active = false;            // 25
    bool run_gpu_if_user_active = false;        // 26
    bool run_on_batteries = false;              // 27
    bool start_hour = false;                    // 28
    bool suspend_cpu_usage = false;             // 29
    bool suspend_if_no_recent_input = false;    // 30
    bool vm_max_used_frac = false;              // 31
    bool work_buf_additional_days = false;      // 32
    bool work_buf_min_days = false;             // 33

    void clear() { *this = GLOBAL_PREFS_MASK(); }
    // True if any flag is set.
    bool are_prefs_set() const;
};

// The highest transfer rate a preference may set, in bytes per second:
// above any real link, and small enough that a throttle in kilobytes per
// second still fits an int.
const double MAX_BYTES_SEC = 1e12;

struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS cpu_hours;
    double cpu_usage_limit;
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;
    double max_bytes_sec_up;
    int max_cpus;
    double max_ncpus_pct;
    TIME_PREFS net_hours;
    bool network_wifi_only;
    double ram_max_used_busy_fraction;
    double ram_max_used_idle_fraction;
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_fraction;
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool override_file_present;  // written only

    GLOBAL_PREFS() { init(); }

    // The default values; the two texts, mod_time and host_specific stay.
    void defaults();
    // defaults(), then the texts empty, mod_time 0, host_specific false.
    void init();

    // Reads the element after its start tag, starting from init() with the
    // booleans a document must name to be true set false (network_wifi_only
    // true). A venue named `host_venue` replaces what was read before it; a
    // venue without a name is no host's venue. Numbers must be finite, and
    // a transfer rate at most MAX_BYTES_SEC.
    // ERR_XML_SYNTAX when the input ends first, keeping what was read.
    int parse(XML_PARSER& xp, const char* host_venue, bool& found_venue, GLOBAL_PREFS_MASK& mask);
    // The same over the record as it is; ERR_XML_SYNTAX as parse.
    int parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                       GLOBAL_PREFS_MASK& mask);
    // Reads one "day_prefs" element into the week spans; ERR_XML_SYNTAX for a
    // day outside 0 to 6 or when the input ends.
    int parse_day(XML_PARSER& xp);
    // parse over the file `path`; ERR_FOPEN if it cannot be opened, else
    // parse's result.
    int parse_file(const char* path, const char* host_venue, bool& found_venue);

    // Writes the whole "global_preferences" element; always 0.
    int write(MIOFILE& out);
    // Writes the "day_prefs" elements of the days with a span.
    void write_day_prefs(MIOFILE& out);
    // Writes the element with only the preferences set in `mask`; nothing
    // when no flag is set. Always 0.
    int write_subset(MIOFILE& out, GLOBAL_PREFS_MASK& mask);

private:
    // Sets false the booleans that parse expects a document to name.
    void reset_booleans();
    // Offers the current tag to the element readers; false if none took it.
    bool parse_item(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask);
};
