// The wrapper's log: every log line of the wrapper and the VM controller.
// Lines go to standard error, stamped "YYYY-MM-DD hh:mm:ss (pid): ".
// Thread safety: meant for the main thread; each call makes three separate
// writes to the stream, so another thread's output could land between them.
#pragma once

// Writes one line: the stamp, the message formatted from `format` as printf
// does, and a newline (continuation lines of a multi-line message carry no
// stamp). Returns the length of the message part; 0 for a null `format`.
int vboxlog_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));
