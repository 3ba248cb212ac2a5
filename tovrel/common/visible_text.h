// Guest text made safe to show: the guest writes its log lines and its
// completion and temporary-exit messages, and whoever reads the wrapper's
// log or the client's files on a terminal must see them as text, never as
// carriage returns that overwrite a line, escape sequences for the
// terminal, or marks that show a line's characters in another order.
// Thread safety: pure function.
#pragma once

#include <string>

// `text` with every control byte other than tab and line feed written out:
// CR as "\r", any other as "\x" and two hexadecimal digits ("\x1b" for ESC).
// So are C1 controls: a byte 0x80-0x9F outside a UTF-8 sequence as "\x9b",
// U+0080-U+009F and the bidirectional overrides and isolates (U+202A-U+202E,
// U+2066-U+2069) as "\u" and four hexadecimal digits ("\u202e").
std::string visible_text(const std::string& text);
