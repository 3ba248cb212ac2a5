#include "sim/vbox/disk_image.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// As much of an image as a format probe looks at: its start and its last
// 512 bytes (a fixed VHD's footer). Images may be many gigabytes.
const size_t HEAD_BYTES = 64 * 1024;
const size_t FOOTER_BYTES = 512;

struct IMAGE_ENDS {
    std::string head;
    std::string footer;  // "" when the whole file is in the head
    bool whole = false;  // the head is the whole file
};

// Reads the ends of a regular file, without blocking on a FIFO put there.
bool read_ends(const std::string& path, IMAGE_ENDS& ends) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    size_t size = ok ? static_cast<size_t>(st.st_size) : 0;
    ends.whole = size <= HEAD_BYTES;
    ends.head.assign(std::min(size, HEAD_BYTES), '\0');
    if (ok) ok = pread(fd, &ends.head[0], ends.head.size(), 0) == static_cast<ssize_t>(ends.head.size());
    if (ok && !ends.whole) {
        ends.footer.assign(FOOTER_BYTES, '\0');
        ok = pread(fd, &ends.footer[0], FOOTER_BYTES, static_cast<off_t>(size - FOOTER_BYTES)) ==
             static_cast<ssize_t>(FOOTER_BYTES);
    }
    close(fd);
    return ok;
}

std::string format_of(const IMAGE_ENDS& ends) {
    const std::string& text = ends.head;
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
    const std::string& last = ends.whole ? text : ends.footer;
    if (at(text, 0, "conectix", 8) ||
        (last.size() >= FOOTER_BYTES && at(last, last.size() - FOOTER_BYTES, "conectix", 8))) {
        return "VHD";
    }
    return "";
}

// Replaces bytes [from, to) of the open file with `text`, moving what
// follows in bounded blocks (from the end when the file grows).
bool splice_in_place(int fd, off_t from, off_t to, const std::string& text) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    off_t size = st.st_size;
    off_t shift = static_cast<off_t>(text.size()) - (to - from);
    std::string block(HEAD_BYTES, '\0');
    auto move = [&](off_t pos, off_t n) {
        return pread(fd, &block[0], static_cast<size_t>(n), pos) == n &&
               pwrite(fd, block.data(), static_cast<size_t>(n), pos + shift) == n;
    };
    if (shift > 0) {
        for (off_t end = size; end > to;) {
            off_t n = std::min<off_t>(static_cast<off_t>(block.size()), end - to);
            if (!move(end - n, n)) return false;
            end -= n;
        }
    } else if (shift < 0) {
        for (off_t pos = to; pos < size;) {
            off_t n = std::min<off_t>(static_cast<off_t>(block.size()), size - pos);
            if (!move(pos, n)) return false;
            pos += n;
        }
        if (ftruncate(fd, size + shift) != 0) return false;
    }
    return pwrite(fd, text.data(), text.size(), from) == static_cast<ssize_t>(text.size());
}

}  // namespace

std::string image_format_of_text(const std::string& text) {
    IMAGE_ENDS ends;
    ends.whole = true;
    ends.head = text;
    return format_of(ends);
}

std::string image_format(const std::string& path) {
    IMAGE_ENDS ends;
    if (!read_ends(path, ends)) return "";
    return format_of(ends);
}

std::string disk_image_text(const std::string& format, const std::string& body) {
    return HEADER + format + "\n" + body;
}

std::string image_identity(const std::string& path) {
    IMAGE_ENDS ends;
    if (!read_ends(path, ends) || format_of(ends).empty()) return "";
    const std::string& text = ends.head;
    size_t end = header_end(text);
    if (end != std::string::npos && text.compare(end + 1, IDENTITY.size(), IDENTITY) == 0) {
        size_t from = end + 1 + IDENTITY.size();
        return text.substr(from, text.find('\n', from) - from);
    }
    // Derived from the ends only: a small image's whole content.
    return uuid_from_text(ends.head + ends.footer);
}

int write_image_identity(const std::string& path, const std::string& uuid) {
    IMAGE_ENDS ends;
    if (!read_ends(path, ends)) return -1;
    const std::string& text = ends.head;
    size_t end = header_end(text);
    if (end == std::string::npos) return format_of(ends).empty() ? -1 : 0;
    size_t to = end + 1;
    if (text.compare(end + 1, IDENTITY.size(), IDENTITY) == 0) {
        size_t nl = text.find('\n', end + 1);
        to = nl == std::string::npos ? text.size() : nl + 1;
    }
    // In place, as the tool writes an image's header: a link stays a link.
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    bool ok = splice_in_place(fd, static_cast<off_t>(end + 1), static_cast<off_t>(to), IDENTITY + uuid + "\n");
    return close(fd) == 0 && ok ? 0 : -1;
}
