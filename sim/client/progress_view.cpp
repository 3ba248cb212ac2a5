/*
 * Renders task progress either as one terminal line redrawn in place or as plain lines at
 * intervals, with event lines in between. The latest state is kept so that an event can erase the
 * live line, print itself and draw the line again. Whether a live line is on screen is tracked
 * separately from whether one is wanted, and closing ends it only if it was drawn.
 */
#include "sim/client/progress_view.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int BAR_WIDTH = 30;

}  // namespace

PROGRESS_VIEW::PROGRESS_VIEW(FILE* out, bool bar, bool quiet, double interval)
    : out_(out), bar_(bar), quiet_(quiet), interval_(interval) {}

std::string PROGRESS_VIEW::clock_text(double seconds) {
    // Negative values and NaN fail the comparison and give 0. Fractions are dropped: 3725.9
    // becomes 3725 and prints as 1:02:05.
    long s = seconds > 0 ? static_cast<long>(seconds) : 0;
    char buf[64];
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

std::string PROGRESS_VIEW::bar_text(const PROGRESS_STATE& s) {
    // The argument order matters for NaN: std::max returns its first argument when the comparison
    // fails, so NaN becomes 0.
    double f = std::min(1.0, std::max(0.0, s.fraction_done));
    // Rounding down keeps the last cell empty until the fraction reaches 1: 0.999 * 30 = 29.97
    // fills 29 cells.
    int filled = static_cast<int>(std::floor(f * BAR_WIDTH));
    std::string bar = "[" + std::string(filled, '#') + std::string(BAR_WIDTH - filled, '.') + "]";
    char buf[256];
    snprintf(buf, sizeof buf, "%s %5.1f%%  cpu %s  elapsed %s  checkpoint cpu %s%s", bar.c_str(),
             f * 100, clock_text(s.cpu_time).c_str(), clock_text(s.elapsed).c_str(),
             clock_text(s.checkpoint_cpu_time).c_str(), s.suspended ? "  (suspended)" : "");
    return buf;
}

std::string PROGRESS_VIEW::line_text(const PROGRESS_STATE& s) {
    char buf[256];
    snprintf(buf, sizeof buf,
             "progress fraction_done=%.4f cpu_time=%.1f elapsed=%.1f checkpoint_cpu_time=%.1f%s",
             s.fraction_done, s.cpu_time, s.elapsed, s.checkpoint_cpu_time,
             s.suspended ? " suspended" : "");
    return buf;
}

void PROGRESS_VIEW::event(double elapsed, const std::string& text) {
    if (bar_shown_) fputs("\r\033[K", out_);
    fprintf(out_, "zelka_client: [%7.1f] %s\n", elapsed, text.c_str());
    if (bar_shown_) fprintf(out_, "%s", bar_text(last_).c_str());
    fflush(out_);
}

void PROGRESS_VIEW::update(const PROGRESS_STATE& state) {
    last_ = state;
    if (quiet_) return;
    if (bar_) {
        fprintf(out_, "\r\033[K%s", bar_text(state).c_str());
        bar_shown_ = true;
        fflush(out_);
        return;
    }
    if (state.elapsed + 1e-6 < next_line_) return;
    // Counted from the update that printed, not from a fixed grid: with an interval of 5, a line
    // at 7.2 puts the next at 12.2. The tolerance above lets 4.9999999 count as 5.
    next_line_ = state.elapsed + interval_;
    event(state.elapsed, line_text(state));
}

void PROGRESS_VIEW::close() {
    if (bar_shown_) {
        fputs("\n", out_);
        bar_shown_ = false;
        fflush(out_);
    }
}
