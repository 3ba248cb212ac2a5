// The HTML report of tovrel_triage: one self-contained page (inline CSS and
// SVG, no script, nothing fetched), so a team can open it offline or put it
// on a web site as it is. It holds the table of causes with advice, a bar
// chart of the causes, and the causes by hypervisor version, by day and by
// host system as stacked bars.
// Thread safety: reentrant.
#pragma once

#include "tovrel/triage/triage_report.h"

#include <string>
#include <vector>

// The colour of the cause's bars and swatch ("#rrggbb"): unknown is grey,
// and every other cause's is far from all others'.
std::string triage_cause_colour(TRIAGE_CAUSE cause);

// The page for the task logs in `entries` (counted in `tally`).
std::string triage_html(const std::vector<TRIAGE_ENTRY>& entries, const TRIAGE_TALLY& tally);
