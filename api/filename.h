// File-name resolution: the application opens its files under logical names;
// in the slot directory the client puts, for each, either a symbolic link or
// a link file whose first line holds <soft_link>PATH</soft_link>. Resolution
// turns a logical name into the name to open. Also the relative directory
// name of a project, derived from its address.
//
// Thread safety: no shared state; reentrant.
#pragma once

#include <string>

// The name to open for `name`: the path of a link file's first-line
// <soft_link> element (trimmed, entities decoded, cut to len - 1), else
// `name` itself (cut to len - 1), also when it is a symbolic link, no
// regular file (a FIFO or device is never opened for reading) or cannot be
// read. 0, or ERR_NULL_POINTER when `name` or `physical` is null or len is
// below 1.
int zelka_resolve_filename(const char* name, char* physical, int len);
// The same into a string; a link's path is cut to 1023 characters.
int zelka_resolve_filename_s(const char* name, std::string& physical);

// "projects/" followed by the escaped form of `url` (lib/url.h,
// escape_project_url), into `dir` of `size` bytes; 0, or ERR_BUFFER_OVERFLOW
// when the name had to be cut.
int url_to_project_dir(const char* url, char* dir, int size);
