/*
 * Takes URLs apart and rewrites them as escaped text, name-like text or one canonical form.
 * parse_url, the canonical form and the readable forms work on std::string and hand the result to
 * copy_text, which cuts it to the caller's buffer and reports whether it fitted; escape_url and
 * unescape_url go byte by byte instead. Both readable forms come from one helper, so they differ
 * by at most one trailing '_'. Nothing is kept between calls, so the functions can be called in
 * any order.
 */
#include "lib/url.h"

#include "lib/error_numbers.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Copies n bytes of src (or fewer, to fit) into dst of size bytes.
bool copy_part(char* dst, size_t size, const char* src, size_t n) {
    // Strictly less, because the terminator needs a byte too: a 256-byte array takes 255 bytes,
    // and a 256-byte text is cut to 255 and gives false. size must be at least 1, or size - 1
    // wraps around; copy_text checks that.
    bool fits = n < size;
    if (!fits) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
    return fits;
}

bool copy_text(char* dst, int size, const std::string& src) {
    if (size <= 0) return false;
    return copy_part(dst, static_cast<size_t>(size), src.data(), src.size());
}

// The terminator also gives -1, which unescape_url relies on to stop at the end of the text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string readable(const char* url) {
    const char* p = strstr(url, "://");
    p = p ? p + 3 : url;
    std::string out;
    for (; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        out += (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_') ? static_cast<char>(c) : '_';
    }
    return out;
}

}  // namespace

void parse_url(const char* url, PARSED_URL& out) {
    memset(&out, 0, sizeof(out));
    struct Scheme {
        const char* prefix;
        int scheme;
    };
    static const Scheme schemes[] = {
        {"http://", URL_SCHEME_HTTP}, {"https://", URL_SCHEME_HTTPS}, {"socks://", URL_SCHEME_SOCKS}};
    for (const Scheme& s : schemes) {
        size_t n = strlen(s.prefix);
        if (!strncmp(url, s.prefix, n)) {
            out.scheme = s.scheme;
            url += n;
            break;
        }
    }
    // The 255 bytes are counted after the scheme. No piece can be longer than that, so each fits
    // its 256-byte array and the results of copy_text need no check.
    std::string rest(url, strnlen(url, 255));

    // Credentials end at the last '@' before the path: a '@' in the path
    // (or in a password) must not be taken for the host's start.
    size_t slash = rest.find('/');
    // "u:p@h:81/x@y" gives user "u", password "p", host "h", port 81 and path "x@y", since the
    // search runs backwards from the first '/'.
    size_t at = rest.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at != std::string::npos) {
        std::string credentials = rest.substr(0, at);
        size_t colon = credentials.find(':');
        if (colon == std::string::npos) {
            copy_text(out.user_name, sizeof(out.user_name), credentials);
        } else {
            copy_text(out.user_name, sizeof(out.user_name), credentials.substr(0, colon));
            copy_text(out.password, sizeof(out.password), credentials.substr(colon + 1));
        }
        rest = rest.substr(at + 1);
    }

    // Searched again because removing the credentials shifted the positions. The path is cut off
    // before the search for ':', so a colon in the path is not read as the start of a port.
    slash = rest.find('/');
    if (slash != std::string::npos) {
        copy_text(out.path, sizeof(out.path), rest.substr(slash + 1));
        rest.resize(slash);
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        out.port = static_cast<int>(atol(rest.c_str() + colon + 1));
        rest.resize(colon);
    } else {
        out.port = out.scheme == URL_SCHEME_HTTPS ? 443 : 80;
    }
    copy_text(out.host, sizeof(out.host), rest);
}

int escape_url(const char* in, char* out, int size) {
    if (size <= 0) return ERR_BUFFER_OVERFLOW;
    int pos = 0;
    for (; *in; in++) {
        unsigned char c = static_cast<unsigned char>(*in);
        int need = is_ascii_alnum(c) ? 1 : 3;
        // Keeps one byte for the terminator and never writes part of a %XX group: "a/" needs a
        // size of 5 for "a%2F", while a size of 4 gives "a" and the error.
        if (pos + need >= size) {
            out[pos] = 0;
            return ERR_BUFFER_OVERFLOW;
        }
        if (need == 1) {
            out[pos++] = static_cast<char>(c);
        } else {
            // The limit of 4 covers three characters and a terminator, which the next byte or the
            // final one overwrites.
            snprintf(out + pos, 4, "%%%02X", c);
            pos += 3;
        }
    }
    out[pos] = 0;
    return 0;
}

void unescape_url(char* text, int size) {
    if (size <= 0) return;
    // Reading and writing share the buffer; this works because out never gets ahead of in.
    int in = 0, out = 0;
    while (text[in] && out < size - 1) {
        int hi, lo;
        // The checks run left to right, so the second digit is read only if the first was valid,
        // and a '%' just before the terminator reads nothing beyond it. An incomplete or non-hex
        // group is copied as it stands.
        if (text[in] == '%' && (hi = hex_value(text[in + 1])) >= 0 && (lo = hex_value(text[in + 2])) >= 0) {
            text[out++] = static_cast<char>(hi * 16 + lo);
            in += 3;
        } else {
            text[out++] = text[in++];
        }
    }
    text[out] = 0;
}

int escape_url_readable(const char* url, char* out, int size) {
    return copy_text(out, size, readable(url)) ? 0 : ERR_BUFFER_OVERFLOW;
}

int escape_project_url(const char* url, char* out, int size) {
    std::string text = readable(url);
    if (!text.empty() && text.back() == '_') text.pop_back();
    return copy_text(out, size, text) ? 0 : ERR_BUFFER_OVERFLOW;
}

int canonicalize_master_url(char* url, int size) {
    std::string text(url);
    bool https = false;
    size_t sep = text.find("://");
    if (sep != std::string::npos) {
        https = sep == 5;
        text = text.substr(sep + 3);
    }
    // Each pass restarts the search, so longer runs shrink as well: "a///b" becomes "a//b", then
    // "a/b". The scheme was removed first, otherwise its own slashes would collapse.
    size_t doubled;
    while ((doubled = text.find("//")) != std::string::npos) text.erase(doubled, 1);
    if (text.size() <= 1021 && (text.empty() || text.back() != '/')) text += '/';
    std::string result = std::string(https ? "https://" : "http://") + text;
    return copy_text(url, size, result) ? 0 : ERR_BUFFER_OVERFLOW;
}

void canonicalize_master_url(std::string& url) {
    char buf[1024];
    copy_text(buf, sizeof(buf), url);
    canonicalize_master_url(buf, sizeof(buf));
    url = buf;
}

bool valid_master_url(const char* url) {
    const char* host;
    if (!strncmp(url, "http://", 7)) {
        host = url + 7;
    } else if (!strncmp(url, "https://", 8)) {
        host = url + 8;
    } else {
        return false;
    }
    const char* dot = strchr(host, '.');
    if (!dot || dot == host) return false;
    const char* slash = strchr(dot, '/');
    if (!slash || slash == dot + 1) return false;
    // A '/' was found after the host's start, so the text is not empty and n - 1 is a valid index.
    size_t n = strlen(url);
    return url[n - 1] == '/';
}

bool is_https(const char* url) {
    return !strncmp(url, "https://", 8);
}

int c2x(char* text, int size) {
    // The number is formatted in a separate buffer because text is both input and output: "10"
    // becomes "0A" and "255" becomes "FF".
    char buf[32];
    snprintf(buf, sizeof(buf), "%02X", static_cast<unsigned>(atoi(text)));
    return copy_text(text, size, buf) ? 0 : ERR_BUFFER_OVERFLOW;
}
