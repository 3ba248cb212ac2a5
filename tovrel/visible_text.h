// Guest text made safe to show: the guest writes its log lines and its
// completion and temporary-exit messages, and whoever reads the wrapper's
// log or the client's files on a terminal must see them as text, never as
// carriage returns that overwrite a line or escape sequences for the
// terminal.
// Thread safety: pure function.
#pragma once

#include <string>

// `text` with every control byte other than tab and line feed written out:
// CR as "\r", any other as "\x" and two hexadecimal digits ("\x1b" for ESC).
std::string visible_text(const std::string& text);
