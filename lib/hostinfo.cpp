/*
 * Moves a host record between memory and XML in two forms: the full host_info element, read
 * through XML_PARSER and written through MIOFILE, and the short cpu_benchmarks element, read and
 * written as plain lines of a FILE. Both readers store into the existing record and leave a field
 * alone when its element is absent, so earlier values survive unless clear_host_info runs first;
 * the constructor does that for a new record. Text is escaped on the way out.
 */
#include "lib/hostinfo.h"

#include <cmath>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/xml_escaped.h"

// Text fields are emptied through their first byte, which is also what write tests before it emits
// an optional element. The OpenCL slots are cleared along with their count, so parse starts again
// at slot 0.
void HOST_INFO::clear_host_info() {
    timezone = 0;
    domain_name[0] = ip_addr[0] = host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = p_model[0] = p_features[0] = 0;
    p_fpops = p_iops = p_membw = p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = m_cache = m_swap = d_total = d_free = 0;
    os_name[0] = os_version[0] = product_name[0] = mac_address[0] = virtualbox_version[0] = 0;
    opencl_cpu_prop_count = 0;
    for (OPENCL_CPU_PROP& p : opencl_cpu_prop) p.clear();
}

// Each parse_* helper answers true when it has taken the current tag, and the loop then moves to
// the next one. OpenCL entries are added behind those already counted, so parsing twice without
// clear_host_info in between accumulates them.
int HOST_INFO::parse(XML_PARSER& xp, bool benchmarks_only) {
    double x;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.item_text, "/host_info")) return 0;
        // Goes through x so that the sign can be removed: -2.5e9 is stored as 2.5e9. p_calculated
        // below is a time and is stored as read.
        if (xp.parse_double("p_fpops", x)) {
            p_fpops = std::fabs(x);
            continue;
        }
        if (xp.parse_double("p_iops", x)) {
            p_iops = std::fabs(x);
            continue;
        }
        if (xp.parse_double("p_membw", x)) {
            p_membw = std::fabs(x);
            continue;
        }
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (xp.parse_str("host_cpid", host_cpid, sizeof(host_cpid))) continue;
        // The order of the tests matters: tags matched above are taken in both modes, those below
        // just for a full read. A new benchmark field therefore belongs above this line.
        if (benchmarks_only) {
            xp.skip_unexpected(xp.item_text, false, "HOST_INFO::parse");
            continue;
        }

        if (xp.parse_int("timezone", timezone)) continue;
        if (xp.parse_str("domain_name", domain_name, sizeof(domain_name))) continue;
        if (xp.parse_str("ip_addr", ip_addr, sizeof(ip_addr))) continue;
        if (xp.parse_int("p_ncpus", p_ncpus)) continue;
        if (xp.parse_str("p_vendor", p_vendor, sizeof(p_vendor))) continue;
        if (xp.parse_str("p_model", p_model, sizeof(p_model))) continue;
        if (xp.parse_word_list("p_features", p_features, sizeof(p_features))) {
            // Changes A to Z alone, whatever the locale: "VMX SSE2" becomes "vmx sse2", so readers
            // can search for one spelling.
            for (char* p = p_features; *p; p++) {
                if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
            }
            continue;
        }
        if (xp.parse_double("m_nbytes", m_nbytes)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
        if (xp.parse_double("m_swap", m_swap)) continue;
        if (xp.parse_double("d_total", d_total)) continue;
        if (xp.parse_double("d_free", d_free)) continue;
        if (xp.parse_str("os_name", os_name, sizeof(os_name))) continue;
        if (xp.parse_str("os_version", os_version, sizeof(os_version))) continue;
        if (xp.parse_str("virtualbox_version", virtualbox_version, sizeof(virtualbox_version))) continue;
        // Written by write, so read back too.
        if (xp.parse_str("product_name", product_name, sizeof(product_name))) continue;
        if (xp.parse_str("mac_address", mac_address, sizeof(mac_address))) continue;
        if (!strcmp(xp.item_text, "coprocs")) {
            coprocs.parse(xp);
            continue;
        }
        if (!strcmp(xp.item_text, "opencl_cpu_prop")) {
            // The count doubles as the index of the next free slot. It moves on only after a
            // successful parse, so a failed entry is wiped and its slot used again. Once four are
            // stored, a further entry is parsed into a local record, which takes its content off
            // the parser without keeping it.
            if (opencl_cpu_prop_count < MAX_OPENCL_CPU_PLATFORMS) {
                if (opencl_cpu_prop[opencl_cpu_prop_count].parse(xp) == 0) {
                    opencl_cpu_prop_count++;
                } else {
                    opencl_cpu_prop[opencl_cpu_prop_count].clear();
                }
            } else {
                OPENCL_CPU_PROP extra;
                extra.parse(xp);
            }
            continue;
        }
        xp.skip_unexpected(xp.item_text, false, "HOST_INFO::parse");
    }
    return ERR_XML_SYNTAX;
}

int HOST_INFO::write(MIOFILE& out, bool include_net_info, bool include_coprocs) {
    out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    if (include_net_info) {
        out.printf("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n",
                   xml_escaped(domain_name).c_str(), xml_escaped(ip_addr).c_str());
    }
    // The strings made by xml_escaped last until the end of the whole call, so the c_str pointers
    // stay valid while printf formats them.
    out.printf(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        xml_escaped(host_cpid).c_str(), p_ncpus, xml_escaped(p_vendor).c_str(),
        xml_escaped(p_model).c_str(), xml_escaped(p_features).c_str(), p_fpops, p_iops, p_membw,
        p_calculated, p_vm_extensions_disabled, m_nbytes, m_cache, m_swap, d_total, d_free,
        xml_escaped(os_name).c_str(), xml_escaped(os_version).c_str());
    if (product_name[0]) {
        out.printf("    <product_name>%s</product_name>\n", xml_escaped(product_name).c_str());
    }
    if (mac_address[0]) {
        out.printf("    <mac_address>%s</mac_address>\n", xml_escaped(mac_address).c_str());
    }
    if (virtualbox_version[0]) {
        out.printf("    <virtualbox_version>%s</virtualbox_version>\n",
                   xml_escaped(virtualbox_version).c_str());
    }
    if (include_coprocs) coprocs.write_xml(out, false);
    // The second bound keeps the loop inside the array should the public count be set above 4.
    for (int i = 0; i < opencl_cpu_prop_count && i < MAX_OPENCL_CPU_PLATFORMS; i++) {
        opencl_cpu_prop[i].write(out);
    }
    out.printf("</host_info>\n");
    return 0;
}

int HOST_INFO::parse_cpu_benchmarks(FILE* f) {
    char line[256];
    // Each figure is the number right after its start tag on its line.
    const struct {
        const char* tag;
        double* value;
    } figures[] = {
        {"<p_fpops>", &p_fpops},           {"<p_iops>", &p_iops},   {"<p_membw>", &p_membw},
        {"<p_calculated>", &p_calculated}, {"<m_cache>", &m_cache},
    };
    while (fgets(line, sizeof(line), f)) {
        if (strstr(line, "</cpu_benchmarks>")) return 0;
        // Every tag is looked for in every line, so several figures may share one. For
        // "<p_iops>250.5</p_iops>" the scan starts 8 characters in and %lf stops at the '<'; when
        // no number follows, the field keeps its value. Figures on the end tag's own line are not
        // read, as that test comes first.
        for (const auto& fig : figures) {
            const char* p = strstr(line, fig.tag);
            if (p) sscanf(p + strlen(fig.tag), "%lf", fig.value);
        }
    }
    return ERR_XML_SYNTAX;
}

// Puts each figure on a line of its own and the end tag after them, since parse_cpu_benchmarks
// stops reading at that tag.
int HOST_INFO::write_cpu_benchmarks(FILE* f) {
    fprintf(f,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%f</p_fpops>\n"
            "    <p_iops>%f</p_iops>\n"
            "    <p_membw>%f</p_membw>\n"
            "    <p_calculated>%f</p_calculated>\n"
            "    <m_cache>%f</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}
