/*
 * Reads, keeps and writes a set of computing preferences, and answers whether an hour window
 * suspends work. parse resets the record and hands over to parse_override, which walks the tags,
 * passes the plain ones to parse_item and lets the host's own venue section replace what came
 * before it. A mask filled along the way records which values were given; write_subset uses it to
 * write just those, while write needs no mask. Reading also fills cpu_hours and net_hours, whose
 * suspended method lets a weekday's own span take the place of the every-day one.
 */
#include "lib/prefs.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/error_numbers.h"
#include "lib/parse_text.h"
#include "lib/util.h"
#include "lib/xml_escaped.h"

// The three special cases come first, in the same order as in mode, so the two agree on what a
// pair of hours means: equal hours are no restriction, whatever the hour, and 24 to 0 blocks the
// whole day.
bool TIME_SPAN::suspended(double hour) const {
    if (start_hour == end_hour) return false;
    if (start_hour == 0 && end_hour == 24) return false;
    if (start_hour == 24 && end_hour == 0) return true;
    // The window lies within one day, so both sides of it are suspended: with 8 to 17, hour 7.5
    // and hour 20 are suspended and hour 12 is not.
    if (start_hour < end_hour) return hour < start_hour || hour > end_hour;
    // The window wraps past midnight, so the suspended part is the single gap between end and
    // start: with 22 to 6, hour 12 is suspended, while 23 and 2 are allowed.
    return hour >= end_hour && hour < start_hour;
}

// Classifies the hours alone; neither `present` nor, in a TIME_PREFS, the per-day spans count. A
// base of 0 to 24 gives ALWAYS even when some weekday has a narrower span.
int TIME_SPAN::mode() const {
    if (start_hour == end_hour || (start_hour == 0 && end_hour == 24)) return ALWAYS;
    if (start_hour == 24 && end_hour == 0) return NEVER;
    return BETWEEN;
}

// Turns the time into a fractional local hour and a weekday, then asks one span only: a day's span
// replaces the base and is not combined with it. With a base of 20 to 6 and a Wednesday span of 9
// to 17, Wednesday 14:30 is hour 14.5 and allowed, though the base would suspend it.
bool TIME_PREFS::suspended(double time) const {
    time_t t = static_cast<time_t>(time);
    struct tm tm;
    // Without a local time there is no weekday to look up, so the base span is asked about
    // midnight.
    if (!localtime_r(&t, &tm)) return TIME_SPAN::suspended(0.0);
    double hour = tm.tm_hour + tm.tm_min / 60.0 + tm.tm_sec / 3600.0;
    // tm_wday counts from 0 for Sunday, the order of week.days. The weekday is that of the moment
    // itself: a Friday span of 22 to 6 covers the early and late hours of Friday, and Saturday at
    // 2:00 is judged by Saturday's span or the base.
    const TIME_SPAN& day = week.days[tm.tm_wday];
    if (day.present) return day.suspended(hour);
    // The qualified name is required: the method of this class hides the base's, so a plain
    // suspended(hour) would call this method again and take the hour for seconds since the epoch.
    return TIME_SPAN::suspended(hour);
}

// write_subset writes nothing unless this returns true, so a flag added to the mask must be added
// here as well; otherwise a mask with only that flag set would count as empty.
bool GLOBAL_PREFS_MASK::are_prefs_set() const {
    return battery_charge_min_pct || battery_max_temperature || confirm_before_connecting ||
           cpu_scheduling_period_minutes || cpu_usage_limit || daily_xfer_limit_mb ||
           daily_xfer_period_days || disk_interval || disk_max_used_gb || disk_max_used_pct ||
           disk_min_free_gb || dont_verify_images || end_hour || hangup_if_dialed ||
           idle_time_to_run || leave_apps_in_memory || max_bytes_sec_down || max_bytes_sec_up ||
           max_cpus || max_ncpus_pct || net_end_hour || net_start_hour || network_wifi_only ||
           ram_max_used_busy_frac || ram_max_used_idle_frac || run_if_user_active ||
           run_gpu_if_user_active || run_on_batteries || start_hour || suspend_cpu_usage ||
           suspend_if_no_recent_input || vm_max_used_frac || work_buf_additional_days ||
           work_buf_min_days;
}

// Also used by parse_override when it enters the host's venue, which is why it leaves alone the
// fields that describe the document rather than a preference. Clearing the two hour sets drops
// their weekday spans too.
void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_hours.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_hours.clear();
    network_wifi_only = false;
    ram_max_used_busy_fraction = 0.5;
    ram_max_used_idle_fraction = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_fraction = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
    override_file_present = false;
}

void GLOBAL_PREFS::init() {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
}

// Must run after defaults, which turns some of these on: run_if_user_active is true by default,
// but a document that does not name it means false. run_gpu_if_user_active needs no line here
// because its default is already false.
void GLOBAL_PREFS::reset_booleans() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// The two resets are the whole difference from parse_override, which clears the mask and
// found_venue itself. Whatever the record held before is lost, even when the reading then fails.
int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    init();
    reset_booleans();
    return parse_override(xp, host_venue, found_venue, mask);
}

// True means the tag was recognised and used up, even when its value was refused, so the caller
// does not report it as unexpected. A refused value leaves both the field and its flag as they
// were. Values are adjusted here, on reading; the writers put out what is stored.
bool GLOBAL_PREFS::parse_item(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    double d;
    int n;
    // A plain value: stored and flagged as read.
    auto num = [&](const char* name, double& field, bool& flag) {
        if (!xp.parse_double(name, d)) return false;
        field = d;
        flag = true;
        return true;
    };
    // The flag records that the element was named, not that it was true: a document saying false
    // still sets it, and write_subset then writes a 0.
    auto boolean = [&](const char* name, bool& field, bool& flag) {
        if (!xp.parse_bool(name, field)) return false;
        flag = true;
        return true;
    };
    auto at_least_zero = [](double x) { return x < 0 ? 0 : x; };

    if (xp.parse_str("source_project", source_project, sizeof(source_project))) return true;
    if (xp.parse_str("source_scheduler", source_scheduler, sizeof(source_scheduler))) return true;
    if (xp.parse_double("mod_time", d)) {
        double now = dtime();
        // A date ahead of this host's clock is cut to the present, so the stored time is not later
        // than the moment of reading.
        mod_time = d > now ? now : d;
        return true;
    }
    // A nested element rather than a single value: parse_day consumes it up to its end tag. Day
    // spans have no flag in the mask.
    if (!strcmp(xp.item_text, "day_prefs")) {
        parse_day(xp);
        return true;
    }
    if (boolean("run_on_batteries", run_on_batteries, mask.run_on_batteries)) return true;
    if (boolean("run_if_user_active", run_if_user_active, mask.run_if_user_active)) return true;
    if (boolean("run_gpu_if_user_active", run_gpu_if_user_active, mask.run_gpu_if_user_active)) return true;
    if (num("idle_time_to_run", idle_time_to_run, mask.idle_time_to_run)) return true;
    if (num("suspend_if_no_recent_input", suspend_if_no_recent_input, mask.suspend_if_no_recent_input)) return true;
    if (num("suspend_cpu_usage", suspend_cpu_usage, mask.suspend_cpu_usage)) return true;
    if (num("start_hour", cpu_hours.start_hour, mask.start_hour)) return true;
    if (num("end_hour", cpu_hours.end_hour, mask.end_hour)) return true;
    if (num("net_start_hour", net_hours.start_hour, mask.net_start_hour)) return true;
    if (num("net_end_hour", net_hours.end_hour, mask.net_end_hour)) return true;
    if (boolean("leave_apps_in_memory", leave_apps_in_memory, mask.leave_apps_in_memory)) return true;
    if (boolean("confirm_before_connecting", confirm_before_connecting, mask.confirm_before_connecting)) return true;
    if (boolean("hangup_if_dialed", hangup_if_dialed, mask.hangup_if_dialed)) return true;
    if (boolean("dont_verify_images", dont_verify_images, mask.dont_verify_images)) return true;
    if (xp.parse_double("work_buf_min_days", d)) {
        work_buf_min_days = at_least_zero(d);
        mask.work_buf_min_days = true;
        return true;
    }
    if (xp.parse_double("work_buf_additional_days", d)) {
        work_buf_additional_days = at_least_zero(d);
        mask.work_buf_additional_days = true;
        return true;
    }
    if (xp.parse_double("max_ncpus_pct", d)) {
        // Held within 0 to 100: -5 is stored as 0 and 250 as 100, and the flag is set in both
        // cases.
        max_ncpus_pct = d < 0 ? 0 : (d > 100 ? 100 : d);
        mask.max_ncpus_pct = true;
        return true;
    }
    if (xp.parse_int("max_cpus", n)) {
        max_cpus = n < 0 ? 0 : n;
        mask.max_cpus = true;
        return true;
    }
    if (xp.parse_double("disk_interval", d)) {
        disk_interval = at_least_zero(d);
        mask.disk_interval = true;
        return true;
    }
    if (xp.parse_double("cpu_scheduling_period_minutes", d)) {
        // A zero, negative or nearly zero period becomes 60, the same value defaults gives, and
        // still counts as set.
        cpu_scheduling_period_minutes = d < 0.0001 ? 60 : d;
        mask.cpu_scheduling_period_minutes = true;
        return true;
    }
    if (num("disk_max_used_gb", disk_max_used_gb, mask.disk_max_used_gb)) return true;
    if (num("disk_max_used_pct", disk_max_used_pct, mask.disk_max_used_pct)) return true;
    if (num("disk_min_free_gb", disk_min_free_gb, mask.disk_min_free_gb)) return true;
    if (xp.parse_double("vm_max_used_pct", d)) {
        // Percentages in the document are kept as fractions, so 75 becomes 0.75; the writers
        // multiply by 100 again. Here a 0 stays 0, unlike in the two RAM limits below.
        vm_max_used_fraction = d / 100;
        mask.vm_max_used_frac = true;
        return true;
    }
    if (xp.parse_double("ram_max_used_busy_pct", d)) {
        // A 0 stands for no reduction and is stored as 1.0, the same as 100; 50 becomes 0.5.
        ram_max_used_busy_fraction = (d == 0 ? 100 : d) / 100;
        mask.ram_max_used_busy_frac = true;
        return true;
    }
    if (xp.parse_double("ram_max_used_idle_pct", d)) {
        ram_max_used_idle_fraction = (d == 0 ? 100 : d) / 100;
        mask.ram_max_used_idle_frac = true;
        return true;
    }
    if (xp.parse_double("max_bytes_sec_up", d)) {
        // Too high a rate is ignored, but a negative one is raised to 0 and accepted: 2e12 leaves
        // the earlier rate and flag alone, while -5 stores 0 and sets the flag.
        if (d <= MAX_BYTES_SEC) {
            max_bytes_sec_up = at_least_zero(d);
            mask.max_bytes_sec_up = true;
        }
        return true;
    }
    if (xp.parse_double("max_bytes_sec_down", d)) {
        if (d <= MAX_BYTES_SEC) {
            max_bytes_sec_down = at_least_zero(d);
            mask.max_bytes_sec_down = true;
        }
        return true;
    }
    if (xp.parse_double("cpu_usage_limit", d)) {
        // Out-of-range values are dropped, not clamped: 0 or 150 keeps the limit read earlier or
        // the default, and the flag stays as it was.
        if (d > 0 && d <= 100) {
            cpu_usage_limit = d;
            mask.cpu_usage_limit = true;
        }
        return true;
    }
    if (xp.parse_double("daily_xfer_limit_mb", d)) {
        if (d >= 0) {
            daily_xfer_limit_mb = d;
            mask.daily_xfer_limit_mb = true;
        }
        return true;
    }
    if (xp.parse_int("daily_xfer_period_days", n)) {
        if (n >= 0) {
            daily_xfer_period_days = n;
            mask.daily_xfer_period_days = true;
        }
        return true;
    }
    // Read without touching the mask, so a subset written from the reader's mask leaves this
    // preference out.
    if (xp.parse_bool("network_wifi_only", network_wifi_only)) return true;
    if (num("battery_charge_min_pct", battery_charge_min_pct, mask.battery_charge_min_pct)) return true;
    if (num("battery_max_temperature", battery_max_temperature, mask.battery_max_temperature)) return true;
    if (xp.parse_bool("host_specific", host_specific)) return true;
    return false;
}

// Changes only what the document names, so preferences already in the record survive, unless the
// host's venue is found: that section starts again from the defaults. The mask and found_venue
// describe this reading alone.
int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    // strcmp below needs a string; a host without a venue is treated as having an empty name,
    // which matches no venue.
    if (!host_venue) host_venue = "";
    char attr[256];
    bool in_host_venue = false;
    found_venue = false;
    mask.clear();
    bool ended = false;
    while (!xp.get_tag(attr, sizeof(attr))) {
        if (!xp.item_is_tag) continue;
        const char* tag = xp.item_text;
        if (!strcmp(tag, "global_preferences")) continue;
        if (!strcmp(tag, "/global_preferences")) {
            ended = true;
            break;
        }
        // The host's venue is the final word: the rest of the document is not read, so general
        // preferences placed after it have no effect.
        if (in_host_venue && !strcmp(tag, "/venue")) return 0;
        // <venue .../> has no content to read or pass over.
        if (!strcmp(tag, "venue/")) continue;
        if (!strcmp(tag, "venue")) {
            char name[256];
            parse_attr(attr, "name", name, sizeof(name));
            // A venue without a name is not the venue of a host that has none.
            if (!name[0] || strcmp(name, host_venue) != 0) {
                // Another host's venue is passed over as a whole; otherwise its inner tags would
                // come round this loop and be taken as general preferences.
                xp.skip_unexpected(tag, false, "GLOBAL_PREFS::parse_override");
                continue;
            }
            in_host_venue = true;
            // General values read so far are discarded, not inherited: with max_cpus 4 before the
            // venue and none inside it, the result is 0, the default. The mask is cleared as well,
            // so that it lists only what the venue itself gives. As in parse, the booleans are
            // reset after the defaults.
            defaults();
            reset_booleans();
            mask.clear();
            found_venue = true;
            continue;
        }
        if (parse_item(xp, mask)) continue;
        xp.skip_unexpected(tag, false, "GLOBAL_PREFS::parse_override");
    }
    if (!ended) return ERR_XML_SYNTAX;
    // Equal hours are no restriction, so the pair does not count as set and write_subset leaves it
    // out. The comparison uses the hours now in the record, whichever document they came from.
    if (cpu_hours.start_hour == cpu_hours.end_hour) mask.start_hour = mask.end_hour = false;
    if (net_hours.start_hour == net_hours.end_hour) mask.net_start_hour = mask.net_end_hour = false;
    return 0;
}

// Collects the values first and stores them at the end tag, so day_of_week may stand before or
// after the hours. Nothing is stored if the day is missing, which leaves it at -1, or out of
// range.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    int day = -1;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    bool have_cpu = false, have_net = false;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.item_text, "/day_prefs")) {
            if (day < 0 || day > 6) return ERR_XML_SYNTAX;
            // An hour that is not given counts as 0, so an end_hour of 17 alone makes a span of 0
            // to 17. Equal hours store no span, and a day without one follows the base hours.
            if (have_cpu && start != end) {
                TIME_SPAN& span = cpu_hours.week.days[day];
                span.present = true;
                span.start_hour = start;
                span.end_hour = end;
            }
            if (have_net && net_start != net_end) {
                TIME_SPAN& span = net_hours.week.days[day];
                span.present = true;
                span.start_hour = net_start;
                span.end_hour = net_end;
            }
            return 0;
        }
        if (xp.parse_int("day_of_week", day)) continue;
        if (xp.parse_double("start_hour", start) || xp.parse_double("end_hour", end)) {
            have_cpu = true;
            continue;
        }
        if (xp.parse_double("net_start_hour", net_start) || xp.parse_double("net_end_hour", net_end)) {
            have_net = true;
            continue;
        }
        xp.skip_unexpected(xp.item_text, true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_SYNTAX;
}

// Starts the record afresh through parse and discards the mask, so the caller cannot tell given
// values from defaults. If the file cannot be opened, the record and found_venue are left
// untouched.
int GLOBAL_PREFS::parse_file(const char* path, const char* host_venue, bool& found_venue) {
    FILE* f = fopen(path, "r");
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    GLOBAL_PREFS_MASK mask;
    int retval = parse(xp, host_venue, found_venue, mask);
    fclose(f);
    return retval;
}

int GLOBAL_PREFS::write(MIOFILE& out) {
    // Values and format are matched by position only, so a new element must be added at the same
    // place in both lists. The booleans are promoted to int and therefore use %d. The escaped text
    // is a temporary that lives until the call has returned.
    out.printf(
        "<global_preferences>\n"
        "   <source_project>%s</source_project>\n"
        "   <mod_time>%f</mod_time>\n"
        "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
        "   <battery_max_temperature>%f</battery_max_temperature>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <override_file_present>%d</override_file_present>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n",
        xml_escaped(source_project).c_str(), mod_time, battery_charge_min_pct,
        battery_max_temperature, run_on_batteries, run_if_user_active, run_gpu_if_user_active,
        suspend_if_no_recent_input, suspend_cpu_usage, cpu_hours.start_hour, cpu_hours.end_hour,
        net_hours.start_hour, net_hours.end_hour, leave_apps_in_memory, confirm_before_connecting,
        hangup_if_dialed, dont_verify_images, work_buf_min_days, work_buf_additional_days,
        max_ncpus_pct, cpu_scheduling_period_minutes, disk_interval, disk_max_used_gb,
        disk_max_used_pct, disk_min_free_gb, vm_max_used_fraction * 100,
        ram_max_used_busy_fraction * 100, ram_max_used_idle_fraction * 100, idle_time_to_run,
        max_bytes_sec_up, max_bytes_sec_down, cpu_usage_limit, daily_xfer_limit_mb,
        daily_xfer_period_days, override_file_present, network_wifi_only);
    // Left out when 0, which parse restores anyway because it begins with the defaults.
    if (max_cpus) out.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

// Shared by both writers. A day appears when either kind of hours has a span, and only that kind
// is written, so reading it back does not create a span for the other.
void GLOBAL_PREFS::write_day_prefs(MIOFILE& out) {
    for (int day = 0; day < 7; day++) {
        const TIME_SPAN& cpu = cpu_hours.week.days[day];
        const TIME_SPAN& net = net_hours.week.days[day];
        if (!cpu.present && !net.present) continue;
        out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
        if (cpu.present) {
            // Two decimals keep the hours to about half a minute: 8:20 is 8.3333 and is written as
            // 8.33.
            out.printf("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                       cpu.start_hour, cpu.end_hour);
        }
        if (net.present) {
            out.printf("      <net_start_hour>%.02f</net_start_hour>\n      <net_end_hour>%.02f</net_end_hour>\n",
                       net.start_hour, net.end_hour);
        }
        out.printf("   </day_prefs>\n");
    }
}

// Its output suits parse_override, which leaves the preferences not named as they are.
int GLOBAL_PREFS::write_subset(MIOFILE& out, GLOBAL_PREFS_MASK& mask) {
    // With no flag set nothing at all is written, not even the weekday spans.
    if (!mask.are_prefs_set()) return 0;
    out.printf("<global_preferences>\n");
    auto num = [&](bool flag, const char* name, double value) {
        if (flag) out.printf("   <%s>%f</%s>\n", name, value, name);
    };
    auto integer = [&](bool flag, const char* name, int value) {
        if (flag) out.printf("   <%s>%d</%s>\n", name, value, name);
    };
    integer(mask.run_on_batteries, "run_on_batteries", run_on_batteries);
    integer(mask.run_if_user_active, "run_if_user_active", run_if_user_active);
    integer(mask.run_gpu_if_user_active, "run_gpu_if_user_active", run_gpu_if_user_active);
    num(mask.idle_time_to_run, "idle_time_to_run", idle_time_to_run);
    num(mask.suspend_if_no_recent_input, "suspend_if_no_recent_input", suspend_if_no_recent_input);
    num(mask.suspend_cpu_usage, "suspend_cpu_usage", suspend_cpu_usage);
    num(mask.start_hour, "start_hour", cpu_hours.start_hour);
    num(mask.end_hour, "end_hour", cpu_hours.end_hour);
    num(mask.net_start_hour, "net_start_hour", net_hours.start_hour);
    num(mask.net_end_hour, "net_end_hour", net_hours.end_hour);
    integer(mask.leave_apps_in_memory, "leave_apps_in_memory", leave_apps_in_memory);
    num(mask.battery_charge_min_pct, "battery_charge_min_pct", battery_charge_min_pct);
    num(mask.battery_max_temperature, "battery_max_temperature", battery_max_temperature);
    integer(mask.confirm_before_connecting, "confirm_before_connecting", confirm_before_connecting);
    integer(mask.hangup_if_dialed, "hangup_if_dialed", hangup_if_dialed);
    integer(mask.dont_verify_images, "dont_verify_images", dont_verify_images);
    num(mask.work_buf_min_days, "work_buf_min_days", work_buf_min_days);
    num(mask.work_buf_additional_days, "work_buf_additional_days", work_buf_additional_days);
    num(mask.max_ncpus_pct, "max_ncpus_pct", max_ncpus_pct);
    // Unlike write, a 0 is written here when its flag is set, so that it can replace a higher
    // number in the record it is later read over.
    integer(mask.max_cpus, "max_cpus", max_cpus);
    num(mask.cpu_scheduling_period_minutes, "cpu_scheduling_period_minutes", cpu_scheduling_period_minutes);
    num(mask.disk_interval, "disk_interval", disk_interval);
    num(mask.disk_max_used_gb, "disk_max_used_gb", disk_max_used_gb);
    num(mask.disk_max_used_pct, "disk_max_used_pct", disk_max_used_pct);
    num(mask.disk_min_free_gb, "disk_min_free_gb", disk_min_free_gb);
    // The flags and fields are named for fractions, but the element holds a percentage, as
    // parse_item expects: 0.75 is written as 75.
    num(mask.vm_max_used_frac, "vm_max_used_pct", vm_max_used_fraction * 100);
    num(mask.ram_max_used_busy_frac, "ram_max_used_busy_pct", ram_max_used_busy_fraction * 100);
    num(mask.ram_max_used_idle_frac, "ram_max_used_idle_pct", ram_max_used_idle_fraction * 100);
    num(mask.max_bytes_sec_up, "max_bytes_sec_up", max_bytes_sec_up);
    num(mask.max_bytes_sec_down, "max_bytes_sec_down", max_bytes_sec_down);
    num(mask.cpu_usage_limit, "cpu_usage_limit", cpu_usage_limit);
    num(mask.daily_xfer_limit_mb, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    integer(mask.daily_xfer_period_days, "daily_xfer_period_days", daily_xfer_period_days);
    integer(mask.network_wifi_only, "network_wifi_only", network_wifi_only);
    // No flag covers the weekday spans, so those present in the record are written along with the
    // chosen preferences, whatever the mask says.
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}
