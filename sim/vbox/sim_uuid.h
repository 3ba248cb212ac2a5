// UUIDs for machines, media and snapshots.
// Thread safety: reentrant.
#pragma once

#include <string>

// A random version-4 UUID in lower case, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string new_uuid();

// A UUID derived from `text` (the same text gives the same UUID), for images
// opened without a registry entry.
std::string uuid_from_text(const std::string& text);

// True when `text` has the form of a UUID, with or without braces.
bool looks_like_uuid(const std::string& text);
