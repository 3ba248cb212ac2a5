// Random identifiers: 32 hexadecimal characters from the system's random
// device.
// Thread safety: reentrant.
#pragma once

// Writes the MD5 text of 32 bytes read from /dev/random into out (size
// bytes, 33 hold it whole); -1 if the device cannot be opened or read whole
// (there is no fallback source), ERR_BUFFER_OVERFLOW if out is too short
// (the text is cut).
int make_random_string(char* out, int size);
