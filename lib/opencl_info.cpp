/*
 * Converts OpenCL device and CPU platform records to and from XML. Both parse methods expect the
 * start tag to have been read already, clear the record, and then take items from the parser until
 * their own end tag. The CPU record nests a device record under its own tag name, which is why the
 * device methods take the tag as a parameter: the writer wants the bare name and the parser the
 * name with a leading slash. Values computed from the version text are filled in once the end tag
 * is reached.
 */
#include "lib/opencl_info.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/xml_escaped.h"

// Only the first byte of each text field is zeroed, which is enough to make it an empty string.
// parse depends on this call: an element missing from the input leaves its field at the value set
// here.
void OPENCL_DEVICE_PROP::clear() {
    name[0] = vendor[0] = extensions[0] = 0;
    opencl_platform_version[0] = opencl_device_version[0] = opencl_driver_version[0] = 0;
    vendor_id = max_clock_frequency = max_compute_units = 0;
    half_fp_config = single_fp_config = double_fp_config = execution_capabilities = 0;
    global_mem_size = local_mem_size = 0;
    available = endian_little = warn_bad_cuda = false;
    device_version_int = driver_revision = 0;
    device_num = opencl_device_index = 0;
    peak_flops = opencl_available_ram = 0;
}

namespace {

// "OpenCL 1.2 ..." gives 102; `value` is left alone when the text does not
// have that form or the number does not fit.
void derive_device_version(const char* version, int& value) {
    int major, minor;
    if (sscanf(version, "OpenCL %d.%d", &major, &minor) != 2) return;
    // The 100LL makes the sum long long, so a huge major number cannot overflow before the range
    // test. "OpenCL 3.0" gives 300.
    long long v = major * 100LL + minor;
    if (v >= INT_MIN && v <= INT_MAX) value = static_cast<int>(v);
}

// "... (1.1.10)" gives 110: the number after the last "(" times 100, rounded
// down from a half; 0 without a readable number there.
int derive_driver_revision(const char* version) {
    const char* p = strrchr(version, '(');
    double x;
    if (!p || sscanf(p, "(%lf", &x) != 1) return 0;
    // The added half makes the truncating cast round to nearest: 1.15 * 100 comes out just under
    // 115 in binary and would otherwise give 114.
    x = x * 100 + 0.5;
    // Written as a negated range so that a "nan", which sscanf accepts, gives 0 as well;
    // converting it or an out-of-range double to int would be undefined.
    if (!(x > INT_MIN && x < INT_MAX)) return 0;
    return static_cast<int>(x);
}

}  // namespace

// Offers each tag to the typed readers in turn; a reader whose name matches consumes the content
// and the end tag, so elements may come in any order. If an element is repeated, the last readable
// one wins.
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.item_text, end_tag)) {
            // Derived only at the end tag, because opencl_device_version may come after the
            // numbers in the input. A device_version_int read from the input survives if the
            // version text does not have the expected form, whereas driver_revision is replaced in
            // either case.
            derive_device_version(opencl_device_version, device_version_int);
            driver_revision = derive_driver_revision(opencl_device_version);
            return 0;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("vendor", vendor, sizeof(vendor))) continue;
        if (xp.parse_ulong("vendor_id", vendor_id)) continue;
        if (xp.parse_bool("available", available)) continue;
        if (xp.parse_ulonglong("half_fp_config", half_fp_config)) continue;
        if (xp.parse_ulonglong("single_fp_config", single_fp_config)) continue;
        if (xp.parse_ulonglong("double_fp_config", double_fp_config)) continue;
        if (xp.parse_bool("endian_little", endian_little)) continue;
        if (xp.parse_ulonglong("execution_capabilities", execution_capabilities)) continue;
        if (xp.parse_str("extensions", extensions, sizeof(extensions))) continue;
        if (xp.parse_ulonglong("global_mem_size", global_mem_size)) continue;
        if (xp.parse_ulonglong("local_mem_size", local_mem_size)) continue;
        if (xp.parse_ulong("max_clock_frequency", max_clock_frequency)) continue;
        if (xp.parse_ulong("max_compute_units", max_compute_units)) continue;
        if (xp.parse_str("opencl_platform_version", opencl_platform_version, sizeof(opencl_platform_version))) continue;
        if (xp.parse_str("opencl_device_version", opencl_device_version, sizeof(opencl_device_version))) continue;
        if (xp.parse_int("device_version_int", device_version_int)) continue;
        if (xp.parse_int("driver_revision", driver_revision)) continue;
        if (xp.parse_str("opencl_driver_version", opencl_driver_version, sizeof(opencl_driver_version))) continue;
        if (xp.parse_int("device_num", device_num)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_double("opencl_available_ram", opencl_available_ram)) continue;
        if (xp.parse_int("opencl_device_index", opencl_device_index)) continue;
        if (xp.parse_bool("warn_bad_cuda", warn_bad_cuda)) continue;
        // Reached by unknown tags and by known ones whose value was refused, such as an extensions
        // text of 1024 or more decoded characters. Such a field keeps its cleared value and
        // parsing goes on; unknown tags are passed over without a message.
        xp.skip_unexpected(xp.item_text, false, "OPENCL_DEVICE_PROP::parse");
    }
    return ERR_XML_SYNTAX;
}

// The arguments must stay in the order of the format's elements. The escaped temporaries live
// until the printf call has returned, so their c_str pointers are valid throughout it. Booleans
// are printed as 0 or 1, which parse_bool reads back.
void OPENCL_DEVICE_PROP::write_xml(MIOFILE& out, const char* tag, bool with_client_fields) {
    out.printf(
        "   <%s>\n"
        "      <name>%s</name>\n"
        "      <vendor>%s</vendor>\n"
        "      <vendor_id>%lu</vendor_id>\n"
        "      <available>%d</available>\n"
        "      <half_fp_config>%llu</half_fp_config>\n"
        "      <single_fp_config>%llu</single_fp_config>\n"
        "      <double_fp_config>%llu</double_fp_config>\n"
        "      <endian_little>%d</endian_little>\n"
        "      <execution_capabilities>%llu</execution_capabilities>\n"
        "      <extensions>%s</extensions>\n"
        "      <global_mem_size>%llu</global_mem_size>\n"
        "      <local_mem_size>%llu</local_mem_size>\n"
        "      <max_clock_frequency>%lu</max_clock_frequency>\n"
        "      <max_compute_units>%lu</max_compute_units>\n"
        "      <opencl_platform_version>%s</opencl_platform_version>\n"
        "      <opencl_device_version>%s</opencl_device_version>\n"
        "      <device_version_int>%d</device_version_int>\n"
        "      <driver_revision>%d</driver_revision>\n"
        "      <opencl_driver_version>%s</opencl_driver_version>\n",
        tag, xml_escaped(name).c_str(), xml_escaped(vendor).c_str(), vendor_id, available,
        half_fp_config, single_fp_config, double_fp_config, endian_little, execution_capabilities,
        xml_escaped(extensions).c_str(), global_mem_size, local_mem_size, max_clock_frequency,
        max_compute_units, xml_escaped(opencl_platform_version).c_str(),
        xml_escaped(opencl_device_version).c_str(), device_version_int, driver_revision,
        xml_escaped(opencl_driver_version).c_str());
    // These lines have to come before the closing tag below, so that the fields stay inside the
    // element. Without the flag, a reader finds them missing and leaves them at zero.
    if (with_client_fields) {
        out.printf(
            "      <device_num>%d</device_num>\n"
            "      <peak_flops>%f</peak_flops>\n"
            "      <opencl_available_ram>%f</opencl_available_ram>\n"
            "      <opencl_device_index>%d</opencl_device_index>\n"
            "      <warn_bad_cuda>%d</warn_bad_cuda>\n",
            device_num, peak_flops, opencl_available_ram, opencl_device_index, warn_bad_cuda);
    }
    out.printf("   </%s>\n", tag);
}

void OPENCL_CPU_PROP::clear() {
    platform_vendor[0] = 0;
    opencl_prop.clear();
}

// The end tag is where the record is judged: one without a platform_vendor is refused even though
// it was read to its end. A missing opencl_cpu_info is accepted and leaves the device record
// cleared.
int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.item_text, "/opencl_cpu_prop")) {
            return platform_vendor[0] ? 0 : ERR_XML_SYNTAX;
        }
        if (xp.parse_str("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
        if (!strcmp(xp.item_text, "opencl_cpu_info")) {
            // The nested parse consumes everything through its own end tag, so this loop goes on
            // with the item after it. Its failure means the input has ended, so there is nothing
            // left to read here.
            int retval = opencl_prop.parse(xp, "/opencl_cpu_info");
            if (retval) return retval;
            continue;
        }
        xp.skip_unexpected(xp.item_text, false, "OPENCL_CPU_PROP::parse");
    }
    return ERR_XML_SYNTAX;
}

void OPENCL_CPU_PROP::write(MIOFILE& out) {
    out.printf("<opencl_cpu_prop>\n   <platform_vendor>%s</platform_vendor>\n",
               xml_escaped(platform_vendor).c_str());
    // This name must match the one parse looks for, there with a leading slash for the end tag.
    opencl_prop.write_xml(out, "opencl_cpu_info", false);
    out.printf("</opencl_cpu_prop>\n");
}
