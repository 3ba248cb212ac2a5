// The escaped form of a text for writing between tags, with a buffer large
// enough that nothing is ever cut (every byte escapes to at most six).
// Thread safety: reentrant.
#pragma once

#include <string>

// `text` escaped by xml_escape; an empty string for null.
std::string xml_escaped(const char* text);
