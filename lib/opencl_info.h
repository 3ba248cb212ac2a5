// OPENCL_DEVICE_PROP and OPENCL_CPU_PROP: the OpenCL description of one
// coprocessor device or of one OpenCL CPU platform, as the client measured
// it and carries it in the host description of the init data.
// Thread safety: a record belongs to the thread that uses it.
#pragma once

#include "lib/miofile.h"
#include "lib/parse.h"

struct OPENCL_DEVICE_PROP {
    char name[256];
    char vendor[256];
    unsigned long vendor_id;
    bool available;
    unsigned long long half_fp_config;
    unsigned long long single_fp_config;
    unsigned long long double_fp_config;
    bool endian_little;
    unsigned long long execution_capabilities;
    char extensions[1024];
    unsigned long long global_mem_size;
    unsigned long long local_mem_size;
    unsigned long max_clock_frequency;  // MHz
    unsigned long max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    int device_version_int;  // major * 100 + minor, from opencl_device_version
    int driver_revision;     // from the last "(" of opencl_device_version
    char opencl_driver_version[32];
    int device_num;
    double peak_flops;
    double opencl_available_ram;
    int opencl_device_index;
    bool warn_bad_cuda;

    OPENCL_DEVICE_PROP() { clear(); }
    void clear();
    // Reads the elements up to the end tag `end_tag` (such as
    // "/coproc_opencl") from a cleared record, then derives the two version
    // numbers; ERR_XML_SYNTAX when the input ends first.
    int parse(XML_PARSER& xp, const char* end_tag);
    // Writes the element `tag`; the five client fields (device_num to
    // warn_bad_cuda) only with `with_client_fields`.
    void write_xml(MIOFILE& out, const char* tag, bool with_client_fields);
};

struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_PROP opencl_prop;

    OPENCL_CPU_PROP() { clear(); }
    void clear();
    // Reads the element after its start tag from a cleared record;
    // ERR_XML_SYNTAX when the input ends first or platform_vendor is empty,
    // or the device record's error.
    int parse(XML_PARSER& xp);
    void write(MIOFILE& out);
};
