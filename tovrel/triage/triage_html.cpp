/*
 * Builds the report page as one string to which each step appends. triage_html writes the head and
 * the task count, ends the page there when no task was counted, and otherwise adds the cause table
 * and the SVG charts. stacked_rows draws a horizontal bar per group; stacked_days draws vertical
 * ones after every_day has put in the empty days. The order of causes comes from the whole tally
 * and their colours from triage_cause_colour, so a cause keeps its place and colour from chart to
 * chart.
 */
#include "tovrel/triage/triage_html.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// Text from the logs goes into the page escaped; its bytes are made UTF-8.
std::string escaped(const std::string& raw) {
    std::string s = triage_utf8(raw), out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        // Control characters such as tabs become spaces. The cast matters where char is signed:
        // bytes of a multi-byte UTF-8 character would be negative there, pass the test and be
        // blanked.
        default: out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
    }
    return out;
}

// At most `max` characters (not bytes) of a UTF-8 text, "..." marking a cut.
std::string shortened(const std::string& s, size_t max) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); i++) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls on
        // the first byte of character max + 1, so no character is split: with max 34, a text of 35
        // characters keeps 34 and gains the dots.
        if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80 && ++chars > max) return s.substr(0, i) + "...";
    }
    return s;
}

// Takes only doubles, so every conversion in fmt must be a floating-point one; arguments that fmt
// does not use are ignored. The result is cut at 255 characters, which is why callers append
// labels and other free text outside it.
std::string format(const char* fmt, double a, double b = 0, double c = 0, double d = 0) {
    char buf[256];
    snprintf(buf, sizeof(buf), fmt, a, b, c, d);
    return buf;
}

// A colour per cause after unknown (grey). Any two causes may stand side by
// side in a stacked bar, so every colour is far from every other one and
// from grey and white (chosen one by one, each the farthest in CIELAB from
// those before it, lightness between 25 and 85).
const char* const CAUSE_COLOURS[] = {
    "#0000ff", "#00f000", "#ff0000", "#ff1eb4", "#f0c300", "#0069e1", "#006900", "#87002d", "#00f0b4", "#ff9669",
    "#f0a5f0", "#5a3c00", "#00d2ff", "#a5e15a", "#e100ff", "#5a2d69", "#5a00a5", "#ff005a", "#b4a55a", "#004b3c",
    "#1e78b4", "#00a596", "#a52d00", "#d269f0", "#f06996", "#ff7800", "#5a3c3c", "#960087", "#b47800"
};
static_assert(sizeof(CAUSE_COLOURS) / sizeof(CAUSE_COLOURS[0]) == CAUSE_COUNT - 1, "a colour for every cause");

std::string swatch(TRIAGE_CAUSE cause) {
    return "<span class=\"swatch\" style=\"background:" + triage_cause_colour(cause) + "\"></span>";
}

// The class names are those the functions below write into the page: n right-aligns numbers and c
// keeps a cause's name on one line. Rename them in both places.
const char STYLE[] =
    "body{font-family:sans-serif;margin:2em;color:#222;max-width:1150px}"
    "h1{font-size:1.6em}h2{font-size:1.2em;margin-top:1.6em}"
    "table{border-collapse:collapse}th,td{padding:3px 10px;border-bottom:1px solid #ddd;text-align:left;"
    "vertical-align:top}td.n,th.n{text-align:right}td.c{white-space:nowrap}"
    ".swatch{display:inline-block;width:.9em;height:.9em;margin-right:.5em;vertical-align:-.1em}"
    "svg{display:block}svg text{font-family:sans-serif;font-size:12px;fill:#222}"
    ".legend{margin:.4em 0 0;padding:0;list-style:none;font-size:.9em}"
    ".legend li{display:inline-block;margin-right:1.2em}";

// Needs a tally with a total above zero, since each share is divided by it: 3 tasks of 8 show as
// 37.5%.
void cause_table(std::string& out, const TRIAGE_TALLY& tally) {
    out += "<table><tr><th>cause</th><th class=\"n\">tasks</th><th class=\"n\">share</th><th>advice</th></tr>\n";
    for (TRIAGE_CAUSE c : triage_causes_seen(tally)) {
        out += "<tr><td class=\"c\">" + swatch(c) + triage_cause_name(c) + "</td><td class=\"n\">" +
               std::to_string(tally.count[c]) + "</td><td class=\"n\">" +
               format("%.1f%%", 100.0 * static_cast<double>(tally.count[c]) / static_cast<double>(tally.total)) +
               "</td><td>" + escaped(triage_cause_advice(c)) + "</td></tr>\n";
    }
    out += "<tr><th>total</th><th class=\"n\">" + std::to_string(tally.total) + "</th><th></th><th></th></tr>\n";
    out += "</table>\n";
}

void legend(std::string& out, const TRIAGE_TALLY& tally) {
    out += "<ul class=\"legend\">";
    for (TRIAGE_CAUSE c : triage_causes_seen(tally)) out += "<li>" + swatch(c) + triage_cause_name(c) + "</li>";
    out += "</ul>\n";
}

// Sizes in SVG units for stacked_rows: the label column, the longest bar and the height given to
// one row.
constexpr double LABEL_WIDTH = 230, BAR_WIDTH = 760, ROW = 22;

// One horizontal bar per group, its causes stacked in the order of the
// whole table, with the group's count after it.
void stacked_rows(std::string& out, const std::vector<TRIAGE_GROUP>& groups, const TRIAGE_TALLY& all) {
    // Starts at 1 so that the division below is defined even when no group has a task.
    size_t max = 1;
    for (const TRIAGE_GROUP& g : groups) max = std::max(max, g.tally.total);
    double height = ROW * static_cast<double>(groups.size()) + 4;
    // The extra 60 leaves room for the count written after the longest bar.
    out += format("<svg width=\"%.0f\" height=\"%.0f\" role=\"img\">\n", LABEL_WIDTH + BAR_WIDTH + 60, height);
    std::vector<TRIAGE_CAUSE> order = triage_causes_seen(all);
    double y = 2;
    for (const TRIAGE_GROUP& g : groups) {
        std::string label = triage_group_label(g);
        // The label is shortened before it is escaped, since a cut afterwards could split an
        // entity such as &amp;. The title element keeps the full label.
        out += format("<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">", LABEL_WIDTH - 8, y + ROW * 0.65) +
               escaped(shortened(label, 34)) + "<title>" + escaped(label) + "</title></text>\n";
        double x = LABEL_WIDTH;
        for (TRIAGE_CAUSE c : order) {
            size_t n = g.tally.count[c];
            if (!n) continue;
            // All rows share one scale, so lengths compare counts and not shares: with a largest
            // group of 40 tasks, 10 tasks are 190 wide and the full 40 are 760.
            double w = BAR_WIDTH * static_cast<double>(n) / static_cast<double>(max);
            out += format("<rect x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" ", x, y + 2, w, ROW - 5) +
                   "fill=\"" + triage_cause_colour(c) + "\"><title>" + escaped(label) + ": " + triage_cause_name(c) +
                   " " + std::to_string(n) + "</title></rect>\n";
            x += w;
        }
        out += format("<text x=\"%.2f\" y=\"%.1f\">", x + 6, y + ROW * 0.65) + std::to_string(g.tally.total) +
               "</text>\n";
        y += ROW;
    }
    out += "</svg>\n";
}

// Days since 1970 of "YYYY-MM-DD", or -1.
long day_number(const std::string& day) {
    int y, m, d;
    // The length is checked first because sscanf would accept shorter days and ignore text after
    // the last number.
    if (day.size() != 10 || sscanf(day.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) return -1;
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    // Noon keeps the time well inside the day, and the division drops the half day: 1970-01-02
    // gives 129600 / 86400 = 1.
    tm.tm_hour = 12;
    return static_cast<long>(timegm(&tm) / 86400);
}

// The inverse of day_number, also by way of noon: 1 gives "1970-01-02". Empty when the number
// cannot be turned into a date.
std::string day_text(long number) {
    time_t t = static_cast<time_t>(number) * 86400 + 43200;
    struct tm tm;
    char buf[16];
    if (!gmtime_r(&t, &tm) || strftime(buf, sizeof(buf), "%Y-%m-%d", &tm) == 0) return "";
    return buf;
}

// The days from the first to the last, those without a task too, so the
// axis is one of time; the tasks whose logs show no day are left out.
std::vector<TRIAGE_GROUP> every_day(const std::vector<TRIAGE_GROUP>& groups, size_t& without_day) {
    std::vector<TRIAGE_GROUP> days;
    without_day = 0;
    long last = -1;
    for (const TRIAGE_GROUP& g : groups) {
        long n = day_number(g.value);
        if (n < 0) {
            without_day += g.tally.total;
            continue;
        }
        // Ten years of empty days at most: a stray stamp must not make the
        // page huge.
        if (last >= 0 && n - last > 1 && n - last < 3660) {
            for (long k = last + 1; k < n; k++) days.push_back({day_text(k), {}});
        }
        days.push_back(g);
        last = n;
    }
    return days;
}

// One vertical bar per day, causes stacked; the first, middle and last days
// are named under the axis.
void stacked_days(std::string& out, const std::vector<TRIAGE_GROUP>& all_groups, const TRIAGE_TALLY& all) {
    size_t without_day;
    std::vector<TRIAGE_GROUP> groups = every_day(all_groups, without_day);
    size_t max = 1;
    for (const TRIAGE_GROUP& g : groups) max = std::max(max, g.tally.total);
    const double left = 50, plot = 280, width = 900;
    // Counting at least one day avoids a division by zero when no group has a day.
    double step = width / static_cast<double>(std::max<size_t>(groups.size(), 1));
    // A bar takes 80% of its step, within 1 and 40 units: 30 days give a step of 30 and a bar of
    // 24, while 10 days give a step of 90 and a bar held at 40.
    double bar = std::max(1.0, std::min(40.0, step * 0.8));
    out += format("<svg width=\"%.0f\" height=\"%.0f\" role=\"img\">\n", left + width + 20, plot + 40);
    out += format("<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"#888\"/>\n", left, plot + 4,
                  left + width, plot + 4);
    out += format("<text x=\"%.0f\" y=\"14\" text-anchor=\"end\">%.0f</text>\n", left - 6, static_cast<double>(max));
    out += format("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">0</text>\n", left - 6, plot + 4);
    std::vector<TRIAGE_CAUSE> order = triage_causes_seen(all);
    for (size_t i = 0; i < groups.size(); i++) {
        const TRIAGE_GROUP& g = groups[i];
        std::string label = triage_group_label(g);
        // The bar is centred in its step, and y starts on the axis. SVG's y grows downwards, so
        // each cause's height is subtracted before its rectangle is drawn, which stacks the causes
        // upwards.
        double x = left + step * static_cast<double>(i) + (step - bar) / 2, y = plot + 4;
        for (TRIAGE_CAUSE c : order) {
            size_t n = g.tally.count[c];
            if (!n) continue;
            // The tallest day takes 270 of the 280 units, so its top is at y = 14, level with the
            // label that gives its count. With a maximum of 9, 3 tasks are 90 high.
            double h = (plot - 10) * static_cast<double>(n) / static_cast<double>(max);
            y -= h;
            out += format("<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" ", x, y, bar, h) + "fill=\"" +
                   triage_cause_colour(c) + "\"><title>" + escaped(label) + ": " + triage_cause_name(c) + " " +
                   std::to_string(n) + "</title></rect>\n";
        }
        // With one or two days these positions coincide, and the single test still writes each
        // label once. The first day aligns to its bar's left edge and the last to its right edge,
        // which keeps both labels from running out past the ends of the chart.
        if (i == 0 || i + 1 == groups.size() || i == groups.size() / 2) {
            const char* anchor = i == 0 ? "start" : i + 1 == groups.size() ? "end" : "middle";
            double at = i == 0 ? x : i + 1 == groups.size() ? x + bar : x + bar / 2;
            out += format("<text x=\"%.2f\" y=\"%.0f\" text-anchor=\"", at, plot + 22) + anchor + "\">" +
                   escaped(label) + "</text>\n";
        }
    }
    out += "</svg>\n";
    if (without_day) out += "<p>Tasks whose logs show no day: " + std::to_string(without_day) + ".</p>\n";
}

}  // namespace

std::string triage_cause_colour(TRIAGE_CAUSE cause) {
    // Unknown has no entry in the array, hence the shift by one below; values outside the
    // enumeration are grey too.
    if (cause <= CAUSE_UNKNOWN || cause >= CAUSE_COUNT) return "#8c8c8c";
    return CAUSE_COLOURS[cause - 1];
}

std::string triage_html(const std::vector<TRIAGE_ENTRY>& entries, const TRIAGE_TALLY& tally) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>tovrel_triage: why tasks ended</title>\n<style>";
    out += STYLE;
    out += "</style>\n</head>\n<body>\n<h1>Why tasks ended</h1>\n<p>" + std::to_string(tally.total) +
           (tally.total == 1 ? " task" : " tasks");
    if (tally.not_task_logs) out += "; not a task log: " + std::to_string(tally.not_task_logs);
    out += ".</p>\n";
    // Must come before cause_table, which divides by the total.
    if (tally.total == 0) return out + "</body>\n</html>\n";

    out += "<h2>Causes</h2>\n";
    cause_table(out, tally);

    out += "<h2>Tasks per cause</h2>\n";
    std::vector<TRIAGE_GROUP> causes;
    for (TRIAGE_CAUSE c : triage_causes_seen(tally)) {
        // Each cause becomes a group holding only its own count, so stacked_rows draws it as a row
        // of a single colour. The row labels name the causes, and this chart needs no legend.
        TRIAGE_GROUP g{triage_cause_name(c), {}};
        g.tally.count[c] = g.tally.total = tally.count[c];
        causes.push_back(g);
    }
    stacked_rows(out, causes, tally);

    out += "<h2>Causes by hypervisor version</h2>\n";
    stacked_rows(out, triage_groups(entries, KEY_VERSION), tally);
    legend(out, tally);

    out += "<h2>Causes over time (tasks per day they ended)</h2>\n";
    stacked_days(out, triage_groups(entries, KEY_DAY), tally);
    legend(out, tally);

    out += "<h2>Causes by host operating system</h2>\n";
    stacked_rows(out, triage_groups(entries, KEY_OS), tally);
    legend(out, tally);
    out += "</body>\n</html>\n";
    return out;
}
