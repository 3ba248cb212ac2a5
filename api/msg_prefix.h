// The prefix of the runtime's messages on standard error: the local time as
// "%H:%M:%S", a blank, the process id in parentheses and a colon.
// Thread safety: reentrant.
#pragma once

// Fills `buf` (cut to `size` - 1 characters) and returns it. When the time
// cannot be read or formatted, `buf` says which step failed instead
// ("time() failed", "localtime() failed", "strftime() failed",
// "sprintf() failed").
char* zelka_msg_prefix(char* buf, int size);
