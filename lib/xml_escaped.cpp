#include "lib/xml_escaped.h"

#include <cstring>
#include <vector>

#include "lib/parse.h"

std::string xml_escaped(const char* text) {
    if (!text) return std::string();
    // xml_escape stops once more than size - 8 bytes are out, so a buffer of
    // six bytes per input byte plus that margin always holds the whole text.
    std::vector<char> buf(6 * strlen(text) + 16);
    xml_escape(text, buf.data(), static_cast<int>(buf.size()));
    return std::string(buf.data());
}
