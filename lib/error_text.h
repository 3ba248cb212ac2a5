// Texts for the error codes of lib/error_numbers.h.
// Thread safety: the generic text lives in a per-thread buffer that the next
// call from the same thread overwrites.
#pragma once

#include "lib/error_numbers.h"

// The table's text for a known code, "Error %d" with the code for any other.
const char* zelkaerror(int code);
