/*
 * Reads proxy settings from XML into a record of fixed-size fields and writes them back as the
 * same element. Parsing starts from zeroed fields while clear leaves the ports at 80, so a port
 * missing from the input ends up 0 and not 80. parse takes the use flags only from the input, and
 * parse_config then adds those that the given names imply.
 */
#include "lib/proxy_info.h"

#include <cstring>

#include "lib/error_numbers.h"
#include "lib/xml_escaped.h"

namespace {

// Empties each text by its first byte only; the bytes behind it stay, so the arrays must be read
// as strings.
void zero(PROXY_INFO& p) {
    p.present = p.use_http_proxy = p.use_http_auth = p.use_socks_proxy = false;
    p.http_server_name[0] = p.http_user_name[0] = p.http_user_passwd[0] = 0;
    p.socks_server_name[0] = p.socks5_user_name[0] = p.socks5_user_passwd[0] = 0;
    p.no_proxy[0] = p.autodetect_server_name[0] = 0;
    p.http_server_port = p.socks_server_port = p.autodetect_port = 0;
    p.autodetect_protocol = 0;
}

}  // namespace

void PROXY_INFO::clear() {
    // Comes before the port assignments because it sets the ports to 0. The constructor reaches
    // this too, which gives a new record its first values.
    zero(*this);
    http_server_port = 80;
    socks_server_port = 80;
    autodetect_port = 80;
}

int PROXY_INFO::parse(XML_PARSER& xp) {
    zero(*this);
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.item_text, "/proxy_info")) {
            // Decided at the end tag because the names may come in any order. If the input breaks
            // off earlier, `present` stays false even when a name was read.
            present = socks_server_name[0] || http_server_name[0];
            return 0;
        }
        // A true result means the item was this element, so the rest of the chain is skipped for
        // it.
        if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
        if (xp.parse_str("socks_server_name", socks_server_name, sizeof(socks_server_name))) continue;
        if (xp.parse_int("socks_server_port", socks_server_port)) continue;
        if (xp.parse_str("http_server_name", http_server_name, sizeof(http_server_name))) continue;
        if (xp.parse_int("http_server_port", http_server_port)) continue;
        if (xp.parse_str("socks5_user_name", socks5_user_name, sizeof(socks5_user_name))) continue;
        if (xp.parse_str("socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd))) continue;
        if (xp.parse_str("http_user_name", http_user_name, sizeof(http_user_name))) continue;
        if (xp.parse_str("http_user_passwd", http_user_passwd, sizeof(http_user_passwd))) continue;
        if (xp.parse_str("no_proxy", no_proxy, sizeof(no_proxy))) continue;
        // Written by write, so read back too.
        if (xp.parse_int("autodetect_protocol", autodetect_protocol)) continue;
        if (xp.parse_str("autodetect_server_name", autodetect_server_name, sizeof(autodetect_server_name))) continue;
        if (xp.parse_int("autodetect_port", autodetect_port)) continue;
        // An unknown element does not fail the parse; the loop goes on with the next item.
        xp.skip_unexpected(xp.item_text, false, "PROXY_INFO::parse");
    }
    return ERR_XML_SYNTAX;
}

int PROXY_INFO::parse_config(XML_PARSER& xp) {
    int retval = parse(xp);
    if (retval) return retval;
    // Flags are only switched on here, so one given in the input stays set without a name. A SOCKS
    // user name sets no flag.
    if (http_server_name[0]) use_http_proxy = true;
    if (socks_server_name[0]) use_socks_proxy = true;
    if (http_user_name[0]) use_http_auth = true;
    return 0;
}

int PROXY_INFO::write(MIOFILE& out) {
    out.printf("<proxy_info>\n");
    // A flag is written only when true; its absence reads back as false because parse starts from
    // zero.
    if (use_http_proxy) out.printf("    <use_http_proxy/>\n");
    if (use_socks_proxy) out.printf("    <use_socks_proxy/>\n");
    if (use_http_auth) out.printf("    <use_http_auth/>\n");
    // These elements are written even when empty. The escaped strings are temporaries that live
    // until the end of the whole statement, so their c_str() pointers hold during printf.
    out.printf(
        "    <socks_server_name>%s</socks_server_name>\n"
        "    <socks_server_port>%d</socks_server_port>\n"
        "    <http_server_name>%s</http_server_name>\n"
        "    <http_server_port>%d</http_server_port>\n"
        "    <socks5_user_name>%s</socks5_user_name>\n"
        "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
        "    <http_user_name>%s</http_user_name>\n"
        "    <http_user_passwd>%s</http_user_passwd>\n"
        "    <no_proxy>%s</no_proxy>\n",
        xml_escaped(socks_server_name).c_str(), socks_server_port,
        xml_escaped(http_server_name).c_str(), http_server_port,
        xml_escaped(socks5_user_name).c_str(), xml_escaped(socks5_user_passwd).c_str(),
        xml_escaped(http_user_name).c_str(), xml_escaped(http_user_passwd).c_str(),
        xml_escaped(no_proxy).c_str());
    // Without a server name the protocol and port are dropped too, and both read back as 0.
    if (autodetect_server_name[0]) {
        out.printf(
            "    <autodetect_protocol>%d</autodetect_protocol>\n"
            "    <autodetect_server_name>%s</autodetect_server_name>\n"
            "    <autodetect_port>%d</autodetect_port>\n",
            autodetect_protocol, xml_escaped(autodetect_server_name).c_str(), autodetect_port);
    }
    out.printf("</proxy_info>\n");
    return 0;
}
