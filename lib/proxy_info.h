// PROXY_INFO: the client's network proxy settings as carried in the init
// data (element "proxy_info"). The passwords are plain text in the record
// and in the file, as the client writes them: never log them.
// Thread safety: a record belongs to the thread that uses it.
#pragma once

#include "lib/miofile.h"
#include "lib/parse.h"

struct PROXY_INFO {
    bool present;  // set by parse when a server name is known
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];
    int autodetect_protocol;
    char autodetect_server_name[256];
    int autodetect_port;

    PROXY_INFO() { clear(); }

    // Flags false, texts empty, the three ports 80, autodetect_protocol 0.
    void clear();
    // Reads the element's content after its start tag, starting from an
    // all-zero record; ERR_XML_SYNTAX when the input ends (or an item is too
    // long) before "/proxy_info", keeping what was read.
    int parse(XML_PARSER& xp);
    // parse, then each use flag set when its server or user name is given;
    // parse's error.
    int parse_config(XML_PARSER& xp);
    // Writes the "proxy_info" element; always 0.
    int write(MIOFILE& out);
};
