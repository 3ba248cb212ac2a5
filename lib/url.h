// URL parsing, escaping and the canonical form of project addresses.
// Thread safety: reentrant.
#pragma once

#include <string>

// Parts of a URL as parse_url finds them; texts are cut to 255 bytes.
struct PARSED_URL {
    int scheme;           // 0 none recognised, 1 http://, 2 https://, 3 socks://
    char user_name[256];  // credentials before '@' up to their first ':'
    char password[256];   // credentials after that ':', empty if none
    char host[256];
    int port;             // from "host:port", else 443 for https and 80 otherwise
    char path[256];       // after the first '/' that follows the host, without it
};

const int URL_SCHEME_NONE = 0;
const int URL_SCHEME_HTTP = 1;
const int URL_SCHEME_HTTPS = 2;
const int URL_SCHEME_SOCKS = 3;

// Splits url (its first 255 bytes) into out.
void parse_url(const char* url, PARSED_URL& out);

// Letters and digits are copied, every other byte becomes %XX (uppercase);
// 0, or ERR_BUFFER_OVERFLOW if the text had to be cut to fit size bytes.
int escape_url(const char* in, char* out, int size);
// In place, %XX (either case) becomes that byte; the result is cut to
// size - 1 bytes.
void unescape_url(char* text, int size);
// Drops everything up to "://"; letters, digits, '-', '.' and '_' stay,
// every other byte becomes '_'; 0 or ERR_BUFFER_OVERFLOW (cut).
int escape_url_readable(const char* url, char* out, int size);
// escape_url_readable without one trailing '_' (the directory name of a
// project); 0 or ERR_BUFFER_OVERFLOW (cut).
int escape_project_url(const char* url, char* out, int size);
// "http://" or "https://" (kept when the old scheme has five letters), the
// rest with doubled slashes collapsed and a final '/'; 0 or
// ERR_BUFFER_OVERFLOW (cut to size bytes).
int canonicalize_master_url(char* url, int size);
void canonicalize_master_url(std::string& url);
// http(s)://, a host with a '.' that is not its first byte, a '/' after the
// '.' but not right after it, and a final '/'.
bool valid_master_url(const char* url);
bool is_https(const char* url);
// Replaces the decimal number in text with its value in uppercase
// hexadecimal, at least two digits; 0 or ERR_BUFFER_OVERFLOW (cut).
int c2x(char* text, int size);
