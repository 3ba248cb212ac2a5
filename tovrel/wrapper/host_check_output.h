// The two forms of the check's report: text for people, and one JSON
// object for project tooling. The JSON's member names are an interface:
// tools read them, so they keep their names and meaning.
// Thread safety: pure functions.
#pragma once

#include <string>

#include "tovrel/wrapper/host_check.h"

std::string host_check_text(const HOST_CHECK& check);
std::string host_check_json(const HOST_CHECK& check);
