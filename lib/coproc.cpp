/*
 * Reads descriptions of coprocessors (NVIDIA, ATI, Intel and generic ones) from XML, writes them
 * back, and sums up the GPUs in one line of text. COPROCS holds one detailed object per GPU vendor
 * plus an array of the common COPROC part, whose slot 0 is the CPU after clear(). Each parse()
 * expects its opening tag to be read already, clears its object, then takes elements in any order
 * up to its own closing tag. The GPU parsers estimate a missing speed and memory size at that
 * closing tag. On writing, the array decides which devices appear and in what order, while the
 * vendor objects supply the GPU details.
 */
#include "lib/coproc.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/xml_escaped.h"

namespace {

// Reads up to `max` integers separated by whitespace from `text` into `out`,
// stopping at the first that is not a number; each is held to int's range.
void parse_ints(const char* text, int* out, int max) {
    const char* p = text;
    for (int i = 0; i < max; i++) {
        char* end;
        long v = strtol(p, &end, 10);
        // strtol() leaves `end` at `p` when it finds no digits, at the end of the text too.
        // Entries not reached keep the caller's values: "2 3 x" with max 3 sets out[0] and out[1]
        // and leaves out[2] alone.
        if (end == p) return;
        // Where long is wider than int, a plain cast could turn a huge number into an unrelated
        // one, even with the wrong sign, so the value is clamped first.
        out[i] = v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : static_cast<int>(v));
        p = end;
    }
}

// A size in bytes as whole megabytes, held to int's range.
int megabytes(double bytes) {
    double mb = bytes / (1024 * 1024);
    // Converting a double outside int's range is undefined, so the range is checked before the
    // cast. The comparisons are negated so that NaN, for which every comparison is false, also
    // lands here and gives 0.
    if (!(mb > INT_MIN)) return mb != mb ? 0 : INT_MIN;
    if (!(mb < INT_MAX)) return INT_MAX;
    // The fraction is cut off, not rounded: 1610612736 bytes give 1536, and one byte less gives
    // 1535.
    return static_cast<int>(mb);
}

// The speed that the OpenCL description suggests: compute units times clock
// times `flops_per_unit_clock`.
double opencl_peak_flops(const OPENCL_DEVICE_PROP& p, double flops_per_unit_clock) {
    // OpenCL reports the clock in MHz, hence the 1e6. The casts keep the product in double, out of
    // reach of integer overflow. For example, 10 units at 1000 MHz with 16 operations per clock
    // give 1.6e11.
    return static_cast<double>(p.max_compute_units) * static_cast<double>(p.max_clock_frequency) *
           flops_per_unit_clock * 1e6;
}

// Text that does not fit is cut to size - 1 characters and still terminated. `src` is passed as an
// argument, not as the format, so a percent sign in it is harmless.
void copy_text(char* dst, size_t size, const char* src) {
    snprintf(dst, size, "%s", src);
}

}  // namespace

// Maps a type name to the index used by the two name tables below and by the switch in
// COPROCS::write_xml(). The match is exact and case-sensitive; "CUDA" and "NVIDIA" are the same
// type. Other names, "CPU" included, give -1.
int coproc_type_name_to_num(const char* name) {
    if (!strcmp(name, "CUDA") || !strcmp(name, "NVIDIA")) return 1;
    if (!strcmp(name, "ATI")) return 2;
    if (!strcmp(name, "intel_gpu")) return 3;
    if (!strcmp(name, "miner_asic")) return 4;
    return -1;
}

// The table order must match coproc_type_name_to_num(): for 1 to 4, the name returned here maps
// back to the same number. A number outside the table gives "unknown", so the -1 of an
// unrecognised name can be passed in directly.
const char* proc_type_name_xml(int n) {
    static const char* const names[] = {"CPU", "NVIDIA", "ATI", "intel_gpu", "miner_asic"};
    return n >= 0 && n < 5 ? names[n] : "unknown";
}

// Labels for display, with the same index order as proc_type_name_xml(). They cannot be fed back
// to coproc_type_name_to_num(), which does not recognise them.
const char* proc_type_name(int n) {
    static const char* const names[] = {"CPU", "NVIDIA GPU", "AMD/ATI GPU", "Intel GPU", "Miner ASIC"};
    return n >= 0 && n < 5 ? names[n] : "unknown";
}

int PCI_INFO::parse(XML_PARSER& xp) {
    // Elements that are absent from the input stay 0, whatever the object held before.
    bus_id = device_id = domain_id = 0;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.item_text, "/pci_info")) return 0;
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
        xp.skip_unexpected(xp.item_text, false, "PCI_INFO::parse");
    }
    return ERR_XML_SYNTAX;
}

void PCI_INFO::write(MIOFILE& out) {
    out.printf(
        "<pci_info>\n"
        "   <bus_id>%d</bus_id>\n"
        "   <device_id>%d</device_id>\n"
        "   <domain_id>%d</domain_id>\n"
        "</pci_info>\n",
        bus_id, device_id, domain_id);
}

int COPROC_REQ::parse(XML_PARSER& xp) {
    type[0] = 0;
    count = 0;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        // A request without a type names no device, so it is refused even when the element is
        // otherwise well formed. A missing count is accepted and stays 0.
        if (!strcmp(xp.item_text, "/coproc")) return type[0] ? 0 : ERR_XML_SYNTAX;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        // Read as a double, so a request may ask for part of a device, such as 0.5.
        if (xp.parse_double("count", count)) continue;
        xp.skip_unexpected(xp.item_text, false, "COPROC_REQ::parse");
    }
    return ERR_XML_SYNTAX;
}

void COPROC_REQ::write(MIOFILE& out) {
    out.printf("<coproc>\n   <type>%s</type>\n   <count>%f</count>\n</coproc>\n",
               xml_escaped(type).c_str(), count);
}

// Resets the part shared by all device types. The vendor versions of clear() must call this first
// and set their type name afterwards, because the type is blanked here.
void COPROC::clear() {
    type[0] = 0;
    count = 0;
    non_gpu = false;
    peak_flops = 0;
    have_cuda = have_cal = have_opencl = false;
    available_ram = 0;
    req_secs = req_instances = 0;
    estimated_delay = -1;
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) {
        // By default, instance i has device number i. A device_nums list read later replaces only
        // as many entries as it contains.
        device_nums[i] = i;
        pci_infos[i] = PCI_INFO();
    }
    opencl_prop.clear();
}

// Tries the current element against the fields the GPU descriptions share, and returns true as
// soon as one takes it; the || chain then stops, so the element is consumed once. On false, the
// vendor parser goes on to its own fields.
bool COPROC::parse_common(XML_PARSER& xp) {
    return xp.parse_int("count", count) || xp.parse_double("peak_flops", peak_flops) ||
           xp.parse_bool("have_opencl", have_opencl) ||
           xp.parse_double("available_ram", available_ram) ||
           xp.parse_double("req_secs", req_secs) ||
           xp.parse_double("req_instances", req_instances) ||
           xp.parse_double("estimated_delay", estimated_delay);
}

// Writes the opening tag and the common fields of a GPU description. The element is left open: the
// caller adds its own fields and must close it with the same tag. `flag` names the vendor's
// runtime flag, or is null when the vendor has none.
void COPROC::write_gpu_head(MIOFILE& out, const char* tag, const char* name, const char* flag,
                            bool flag_value, bool scheduler_request) {
    out.printf("<%s>\n   <count>%d</count>\n   <name>%s</name>\n   <available_ram>%f</available_ram>\n",
               tag, count, xml_escaped(name).c_str(), available_ram);
    if (flag) out.printf("   <%s>%d</%s>\n", flag, flag_value, flag);
    out.printf("   <have_opencl>%d</have_opencl>\n", have_opencl);
    // The work request belongs only in a message to a scheduler; other output omits it.
    if (scheduler_request) write_request(out);
    out.printf("   <peak_flops>%f</peak_flops>\n", peak_flops);
}

void COPROC::write_request(MIOFILE& out) {
    out.printf(
        "   <req_secs>%f</req_secs>\n"
        "   <req_instances>%f</req_instances>\n"
        "   <estimated_delay>%f</estimated_delay>\n",
        req_secs, req_instances, estimated_delay);
}

int COPROC::parse(XML_PARSER& xp) {
    clear();
    char buf[256];
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        // The type is required because COPROCS::write_xml() picks the writer by it.
        if (!strcmp(xp.item_text, "/coproc")) return type[0] ? 0 : ERR_XML_SYNTAX;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("req_secs", req_secs)) continue;
        if (xp.parse_double("req_instances", req_instances)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_str("device_nums", buf, sizeof(buf))) {
            parse_ints(buf, device_nums, MAX_COPROC_INSTANCES);
            continue;
        }
        if (xp.parse_bool("non_gpu", non_gpu)) continue;
        // The writer includes the OpenCL description; read it back.
        if (!strcmp(xp.item_text, "coproc_opencl")) {
            // The nested parser is told which closing tag ends it. If it fails, the whole
            // description fails with its error code.
            int retval = opencl_prop.parse(xp, "/coproc_opencl");
            if (retval) return retval;
            // write_xml() of this class writes no have_opencl element; the presence of the
            // description stands for it. Without this line, a description that was read would be
            // dropped when written again.
            have_opencl = true;
            continue;
        }
        xp.skip_unexpected(xp.item_text, false, "COPROC::parse");
    }
    return ERR_XML_SYNTAX;
}

void COPROC::write_xml(MIOFILE& out, bool scheduler_request) {
    out.printf("<coproc>\n   <type>%s</type>\n   <count>%d</count>\n", xml_escaped(type).c_str(),
               count);
    // Only a scheduler request carries the work figures held in req_secs, req_instances and
    // estimated_delay.
    if (scheduler_request) write_request(out);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc>\n");
}

void COPROC_NVIDIA::clear() {
    COPROC::clear();
    copy_text(type, sizeof(type), "NVIDIA");
    cudaVersion = drvVersion = 0;
    name[0] = 0;
    totalGlobalMem = sharedMemPerBlock = memPitch = totalConstMem = textureAlignment = 0;
    regsPerBlock = warpSize = maxThreadsPerBlock = clockRate = 0;
    for (int i = 0; i < 3; i++) maxThreadsDim[i] = maxGridSize[i] = 0;
    major = minor = deviceOverlap = multiProcessorCount = 0;
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    clear();
    char buf[256];
    int npci = 0;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.item_text, "/coproc_cuda")) {
            // The estimates wait for the closing tag because they depend on fields that may come
            // anywhere in the element. Zero counts as missing, so a speed given in the input is
            // kept.
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) available_ram = totalGlobalMem;
            return 0;
        }
        if (!strcmp(xp.item_text, "coproc_opencl")) {
            int retval = opencl_prop.parse(xp, "/coproc_opencl");
            if (retval) return retval;
            continue;
        }
        if (!strcmp(xp.item_text, "pci_info")) {
            PCI_INFO pi;
            // The entry is parsed before the bound is checked, so surplus entries are still read
            // past and then dropped. Entries fill pci_infos in input order, which is the order
            // write_xml() puts them out.
            if (pi.parse(xp) == 0 && npci < MAX_COPROC_INSTANCES) pci_infos[npci++] = pi;
            continue;
        }
        // From here on, an element is offered to each field in turn, the shared ones first, and
        // what nobody takes is skipped.
        if (parse_common(xp)) continue;
        if (xp.parse_bool("have_cuda", have_cuda)) continue;
        if (xp.parse_int("cudaVersion", cudaVersion)) continue;
        if (xp.parse_int("drvVersion", drvVersion)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_double("totalGlobalMem", totalGlobalMem)) continue;
        if (xp.parse_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
        if (xp.parse_int("regsPerBlock", regsPerBlock)) continue;
        if (xp.parse_int("warpSize", warpSize)) continue;
        if (xp.parse_double("memPitch", memPitch)) continue;
        if (xp.parse_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
        if (xp.parse_str("maxThreadsDim", buf, sizeof(buf))) {
            // A list with fewer than three numbers leaves the remaining dimensions at the 0 set by
            // clear().
            parse_ints(buf, maxThreadsDim, 3);
            continue;
        }
        if (xp.parse_str("maxGridSize", buf, sizeof(buf))) {
            parse_ints(buf, maxGridSize, 3);
            continue;
        }
        if (xp.parse_int("clockRate", clockRate)) continue;
        if (xp.parse_double("totalConstMem", totalConstMem)) continue;
        if (xp.parse_int("major", major)) continue;
        if (xp.parse_int("minor", minor)) continue;
        if (xp.parse_double("textureAlignment", textureAlignment)) continue;
        if (xp.parse_int("deviceOverlap", deviceOverlap)) continue;
        if (xp.parse_int("multiProcessorCount", multiProcessorCount)) continue;
        xp.skip_unexpected(xp.item_text, false, "COPROC_NVIDIA::parse");
    }
    return ERR_XML_SYNTAX;
}

// Estimates the speed as clock times multiprocessors times cores per multiprocessor times
// operations per clock, the last two chosen by the compute capability in major and minor. Without
// a clock rate it falls back on the OpenCL figures.
void COPROC_NVIDIA::set_peak_flops() {
    double x = 0;
    if (clockRate) {
        int cores, ops;
        switch (major) {
        case 1: cores = 8; ops = 3; break;
        case 2: cores = minor == 0 ? 32 : 48; ops = 2; break;
        case 3: cores = 192; ops = 2; break;
        // Catches every major version not listed, including the 0 that remains when the input gave
        // none.
        default: cores = 128; ops = 2; break;
        }
        // clockRate is in kHz, hence the factor 1000; being a double, it also keeps the whole
        // product out of int. For clockRate 1000000, version 2.0 and 14 multiprocessors: 1e9 * 14
        // * 32 * 2 = 8.96e11.
        x = clockRate * 1000.0 * multiProcessorCount * cores * ops;
    } else {
        x = opencl_peak_flops(opencl_prop, 16);
    }
    // If a factor is missing or negative, the result is a fixed 5e10, so peak_flops always ends up
    // positive.
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_NVIDIA::write_xml(MIOFILE& out, bool scheduler_request) {
    write_gpu_head(out, "coproc_cuda", name, "have_cuda", have_cuda, scheduler_request);
    out.printf(
        "   <cudaVersion>%d</cudaVersion>\n"
        "   <drvVersion>%d</drvVersion>\n"
        "   <totalGlobalMem>%f</totalGlobalMem>\n"
        "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
        "   <regsPerBlock>%d</regsPerBlock>\n"
        "   <warpSize>%d</warpSize>\n"
        "   <memPitch>%f</memPitch>\n"
        "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
        "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
        "   <maxGridSize>%d %d %d</maxGridSize>\n"
        "   <clockRate>%d</clockRate>\n"
        "   <totalConstMem>%f</totalConstMem>\n"
        "   <major>%d</major>\n"
        "   <minor>%d</minor>\n"
        "   <textureAlignment>%f</textureAlignment>\n"
        "   <deviceOverlap>%d</deviceOverlap>\n"
        "   <multiProcessorCount>%d</multiProcessorCount>\n",
        cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, regsPerBlock,
        warpSize, memPitch, maxThreadsPerBlock, maxThreadsDim[0], maxThreadsDim[1],
        maxThreadsDim[2], maxGridSize[0], maxGridSize[1], maxGridSize[2], clockRate,
        totalConstMem, major, minor, textureAlignment, deviceOverlap, multiProcessorCount);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    if (!scheduler_request) {
        // The loop is bounded by the array as well as by count, because count may come straight
        // from the input and exceed the array.
        for (int i = 0; i < count && i < MAX_COPROC_INSTANCES; i++) pci_infos[i].write(out);
    }
    out.printf("</coproc_cuda>\n");
}

void COPROC_ATI::clear() {
    COPROC::clear();
    copy_text(type, sizeof(type), "ATI");
    name[0] = CALVersion[0] = 0;
    version_num = 0;
    amdrt_detected = atirt_detected = doublePrecision = false;
    target = localRAM = uncachedRemoteRAM = cachedRemoteRAM = 0;
    engineClock = memoryClock = wavefrontSize = numberOfSIMD = 0;
    pitch_alignment = surface_alignment = 0;
    maxResource1DWidth = maxResource2DWidth = maxResource2DHeight = 0;
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    clear();
    int n;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.item_text, "/coproc_ati")) {
            int major, minor, release;
            // Packs the version into one number that can be compared: "1.4.1734" becomes 10000000
            // + 40000 + 1734 = 10041734. A string without three numbers leaves the 0 from clear().
            if (sscanf(CALVersion, "%d.%d.%d", &major, &minor, &release) == 3) {
                // Computed as long long because a major number of 215 or more already exceeds int;
                // such a version is stored as 0.
                long long v = major * 10000000LL + minor * 10000LL + release;
                version_num = v >= INT_MIN && v <= INT_MAX ? static_cast<int>(v) : 0;
            }
            if (peak_flops == 0) set_peak_flops();
            // localRAM is in megabytes and available_ram in bytes. The factor is a double because
            // 2048 MB is already 2147483648 bytes, one more than a 32-bit int can hold.
            if (available_ram == 0) available_ram = localRAM * 1048576.0;
            return 0;
        }
        if (!strcmp(xp.item_text, "coproc_opencl")) {
            int retval = opencl_prop.parse(xp, "/coproc_opencl");
            if (retval) return retval;
            continue;
        }
        if (parse_common(xp)) continue;
        if (xp.parse_bool("have_cal", have_cal)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("CALVersion", CALVersion, sizeof(CALVersion))) continue;
        if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
        if (xp.parse_int("target", target)) continue;
        if (xp.parse_int("localRAM", localRAM)) continue;
        if (xp.parse_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
        if (xp.parse_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
        if (xp.parse_int("engineClock", engineClock)) continue;
        if (xp.parse_int("memoryClock", memoryClock)) continue;
        if (xp.parse_int("wavefrontSize", wavefrontSize)) continue;
        if (xp.parse_int("numberOfSIMD", numberOfSIMD)) continue;
        // write_xml() puts this out as a number, so it is read as one, and any nonzero value
        // counts as true.
        if (xp.parse_int("doublePrecision", n)) {
            doublePrecision = n != 0;
            continue;
        }
        if (xp.parse_int("pitch_alignment", pitch_alignment)) continue;
        if (xp.parse_int("surface_alignment", surface_alignment)) continue;
        if (xp.parse_int("maxResource1DWidth", maxResource1DWidth)) continue;
        if (xp.parse_int("maxResource2DWidth", maxResource2DWidth)) continue;
        if (xp.parse_int("maxResource2DHeight", maxResource2DHeight)) continue;
        xp.skip_unexpected(xp.item_text, false, "COPROC_ATI::parse");
    }
    return ERR_XML_SYNTAX;
}

void COPROC_ATI::set_peak_flops() {
    double x;
    if (numberOfSIMD) {
        // The cast on the first factor makes the whole product a double. For example, 20 SIMD
        // units, a wavefront of 64 and an 850 MHz clock give 20 * 64 * 850 * 5 * 1e6 = 5.44e12.
        x = static_cast<double>(numberOfSIMD) * wavefrontSize * engineClock * 5 * 1e6;
    } else {
        x = opencl_peak_flops(opencl_prop, 80);
    }
    // Also reached when SIMD units are given but the clock or wavefront size is 0: the fixed value
    // is used then, not the OpenCL estimate.
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_ATI::write_xml(MIOFILE& out, bool scheduler_request) {
    write_gpu_head(out, "coproc_ati", name, "have_cal", have_cal, scheduler_request);
    out.printf(
        "   <CALVersion>%s</CALVersion>\n"
        "   <target>%d</target>\n"
        "   <localRAM>%d</localRAM>\n"
        "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
        "   <engineClock>%d</engineClock>\n"
        "   <memoryClock>%d</memoryClock>\n"
        "   <wavefrontSize>%d</wavefrontSize>\n"
        "   <numberOfSIMD>%d</numberOfSIMD>\n"
        "   <doublePrecision>%d</doublePrecision>\n"
        "   <pitch_alignment>%d</pitch_alignment>\n"
        "   <surface_alignment>%d</surface_alignment>\n"
        "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
        "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
        "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
        xml_escaped(CALVersion).c_str(), target, localRAM, uncachedRemoteRAM,
        cachedRemoteRAM, engineClock, memoryClock, wavefrontSize, numberOfSIMD, doublePrecision,
        pitch_alignment, surface_alignment, maxResource1DWidth, maxResource2DWidth,
        maxResource2DHeight);
    // These two flags are written as empty elements, and only when set; when absent, the reader
    // keeps the false from clear().
    if (atirt_detected) out.printf("    <atirt_detected/>\n");
    if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc_ati>\n");
}

void COPROC_INTEL::clear() {
    COPROC::clear();
    copy_text(type, sizeof(type), "intel_gpu");
    name[0] = version[0] = 0;
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.item_text, "/coproc_intel_gpu")) {
            if (peak_flops == 0) set_peak_flops();
            // An Intel description has no memory field of its own, so the OpenCL memory size is
            // the only substitute for a missing available_ram.
            if (available_ram == 0) available_ram = static_cast<double>(opencl_prop.global_mem_size);
            return 0;
        }
        if (!strcmp(xp.item_text, "coproc_opencl")) {
            int retval = opencl_prop.parse(xp, "/coproc_opencl");
            if (retval) return retval;
            continue;
        }
        if (parse_common(xp)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("version", version, sizeof(version))) continue;
        xp.skip_unexpected(xp.item_text, false, "COPROC_INTEL::parse");
    }
    return ERR_XML_SYNTAX;
}

void COPROC_INTEL::set_peak_flops() {
    // The OpenCL figures are the only basis here: 24 units at 1000 MHz give 24 * 1000 * 8 * 1e6 =
    // 1.92e11. If either is 0, the fixed value below applies.
    double x = opencl_peak_flops(opencl_prop, 8);
    peak_flops = x > 0 ? x : 4.5e10;
}

void COPROC_INTEL::write_xml(MIOFILE& out, bool scheduler_request) {
    // No runtime flag is passed, so the head contains only have_opencl.
    write_gpu_head(out, "coproc_intel_gpu", name, nullptr, false, scheduler_request);
    out.printf("   <version>%s</version>\n", xml_escaped(version).c_str());
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc_intel_gpu>\n");
}

void COPROCS::clear() {
    count = 0;
    for (COPROC& c : coprocs) c.clear();
    nvidia.clear();
    ati.clear();
    intel.clear();
    // With count already 0, the CPU lands in slot 0. The loops in add() and write_xml() start at 1
    // and rely on that.
    COPROC cpu;
    copy_text(cpu.type, sizeof(cpu.type), "CPU");
    add(cpu);
}

// Stores a copy of `c`, so later changes to the caller's object do not reach the array. A full
// array is reported before a duplicate, and on either error nothing is changed.
int COPROCS::add(COPROC& c) {
    if (count == MAX_RSC) return ERR_BUFFER_OVERFLOW;
    // Types are compared as exact strings, and slot 0 is left out of the comparison.
    for (int i = 1; i < count; i++) {
        if (!strcmp(c.type, coprocs[i].type)) return ERR_DUPLICATE_NAME;
    }
    coprocs[count++] = c;
    return 0;
}

int COPROCS::parse(XML_PARSER& xp) {
    clear();
    // Only the common COPROC part is copied into the array; the vendor fields stay in nvidia, ati
    // and intel. A device that no longer fits is dropped without an error.
    auto append = [this](const COPROC& c) {
        if (count < MAX_RSC) coprocs[count++] = c;
    };
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.item_text, "/coprocs")) return 0;
        if (!strcmp(xp.item_text, "coproc_cuda")) {
            // A GPU that fails to parse is cleared, which sets its count to 0 and keeps it out of
            // summary_string(). It is not added to the array either, and reading continues with
            // the next element.
            if (nvidia.parse(xp)) nvidia.clear();
            else append(nvidia);
            continue;
        }
        if (!strcmp(xp.item_text, "coproc_ati")) {
            if (ati.parse(xp)) ati.clear();
            else append(ati);
            continue;
        }
        if (!strcmp(xp.item_text, "coproc_intel_gpu")) {
            if (intel.parse(xp)) intel.clear();
            else append(intel);
            continue;
        }
        if (!strcmp(xp.item_text, "coproc")) {
            COPROC c;
            int retval = c.parse(xp);
            // A generic device that fails is reported and left out; it does not make the whole
            // list fail.
            if (retval) fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
            else append(c);
            continue;
        }
        xp.skip_unexpected(xp.item_text, false, "COPROCS::parse");
    }
    return ERR_XML_SYNTAX;
}

void COPROCS::write_xml(MIOFILE& out, bool scheduler_request) {
    out.printf("    <coprocs>\n");
    for (int i = 1; i < count; i++) {
        // For the three GPU types the array entry only selects the writer, and the content comes
        // from the vendor object. A change made only to the copy in coprocs[] therefore does not
        // appear in the output. Other types are written from the array entry itself.
        switch (coproc_type_name_to_num(coprocs[i].type)) {
        case 1: nvidia.write_xml(out, scheduler_request); break;
        case 2: ati.write_xml(out, scheduler_request); break;
        case 3: intel.write_xml(out, scheduler_request); break;
        default: coprocs[i].write_xml(out, scheduler_request); break;
        }
    }
    out.printf("    </coprocs>\n");
}

// Builds one bracketed group per GPU vendor whose count is not 0, in a fixed order, such as
// "[CUDA|name|2|1536MB|driver|version]" for two devices. Without GPUs the result is an empty
// string.
void COPROCS::summary_string(char* out, int size) {
    std::string s;
    char buf[1024];
    if (nvidia.count) {
        snprintf(buf, sizeof(buf), "[CUDA|%s|%d|%dMB|%d|%d]", nvidia.name, nvidia.count,
                 megabytes(nvidia.totalGlobalMem), nvidia.drvVersion, nvidia.cudaVersion);
        s += buf;
    }
    if (ati.count) {
        // localRAM is already in megabytes, so it is printed as it is, unlike the byte sizes of
        // the other two vendors.
        snprintf(buf, sizeof(buf), "[CAL|%s|%d|%dMB|%s|%d]", ati.name, ati.count, ati.localRAM,
                 ati.CALVersion, ati.opencl_prop.device_version_int);
        s += buf;
    }
    if (intel.count) {
        snprintf(buf, sizeof(buf), "[INTEL|%s|%d|%dMB|%s|%d]", intel.name, intel.count,
                 megabytes(static_cast<double>(intel.opencl_prop.global_mem_size)),
                 intel.opencl_prop.opencl_platform_version, intel.opencl_prop.device_version_int);
        s += buf;
    }
    // A size of 0 or less leaves `out` untouched; a negative one would become a huge value in the
    // cast. Text that is too long is cut and may end inside a group.
    if (size > 0) snprintf(out, static_cast<size_t>(size), "%s", s.c_str());
}
