// What the stand-in takes a file for when it opens it as a hard disk: the
// format comes from the file's content, never from its name, as the real
// tool probes it. The stand-in's own images are text: a first line
// "#disk-image FORMAT", an optional "#identity UUID" line, then the guest
// script (the guest skips '#' lines). Images in the real formats are known
// by their signatures too (they hold no script: their guest idles).
// Thread safety: no shared state.
#pragma once

#include <string>

// "VDI", "VMDK" or "VHD"; "" when the content is no hard disk image (a
// text file, a client's link file, an empty file).
std::string image_format(const std::string& path);
std::string image_format_of_text(const std::string& content);

// A stand-in image of `format` holding `body` (the guest script).
std::string disk_image_text(const std::string& format, const std::string& body);

// The identity a hard disk image carries: its "#identity" line, else one
// derived from its content; "" for a file in no hard disk format.
std::string image_identity(const std::string& path);
// Writes `uuid` into the image as its identity, in place (a link stays a
// link); an image in a real format keeps its content. 0 or -1.
int write_image_identity(const std::string& path, const std::string& uuid);
