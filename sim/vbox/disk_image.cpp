#include "sim/vbox/disk_image.h"

#include <cstdio>
#include <cstring>

#include "sim/vbox/sim_files.h"
#include "sim/vbox/sim_uuid.h"

namespace {

const std::string HEADER = "#disk-image ";
const std::string IDENTITY = "#identity ";

bool at(const std::string& text, size_t offset, const char* bytes, size_t n) {
    return text.size() >= offset + n && memcmp(text.data() + offset, bytes, n) == 0;
}

// The stand-in's own header line, or npos.
size_t header_end(const std::string& text) {
    if (text.compare(0, HEADER.size(), HEADER) != 0) return std::string::npos;
    return text.find('\n');
}

}  // namespace

std::string image_format_of_text(const std::string& text) {
    size_t end = header_end(text);
    if (end != std::string::npos) {
        std::string f = text.substr(HEADER.size(), end - HEADER.size());
        if (!f.empty() && f.back() == '\r') f.pop_back();
        if (f == "VDI" || f == "VMDK" || f == "VHD") return f;
        return "";
    }
    // The signatures of the real formats: a VDI's after its 64-byte banner,
    // a sparse VMDK's magic or a VMDK descriptor, a VHD's cookie at the
    // start (dynamic) or in the footer (fixed).
    if (at(text, 64, "\x7f\x10\xda\xbe", 4)) return "VDI";
    if (at(text, 0, "KDMV", 4) || at(text, 0, "# Disk DescriptorFile", 21)) return "VMDK";
    if (at(text, 0, "conectix", 8) || (text.size() >= 512 && at(text, text.size() - 512, "conectix", 8))) {
        return "VHD";
    }
    return "";
}

std::string image_format(const std::string& path) {
    std::string text;
    if (!read_whole_file(path, text)) return "";
    return image_format_of_text(text);
}

std::string disk_image_text(const std::string& format, const std::string& body) {
    return HEADER + format + "\n" + body;
}

std::string image_identity(const std::string& path) {
    std::string text;
    if (!read_whole_file(path, text) || image_format_of_text(text).empty()) return "";
    size_t end = header_end(text);
    if (end != std::string::npos && text.compare(end + 1, IDENTITY.size(), IDENTITY) == 0) {
        size_t from = end + 1 + IDENTITY.size();
        return text.substr(from, text.find('\n', from) - from);
    }
    return uuid_from_text(text);
}

int write_image_identity(const std::string& path, const std::string& uuid) {
    std::string text;
    if (!read_whole_file(path, text)) return -1;
    size_t end = header_end(text);
    if (end == std::string::npos) return image_format_of_text(text).empty() ? -1 : 0;
    if (text.compare(end + 1, IDENTITY.size(), IDENTITY) == 0) {
        size_t nl = text.find('\n', end + 1);
        text.erase(end + 1, nl == std::string::npos ? text.size() - end - 1 : nl - end);
    }
    text.insert(end + 1, IDENTITY + uuid + "\n");
    // In place, as the tool writes an image's header: a link stays a link.
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return -1;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok ? 0 : -1;
}
