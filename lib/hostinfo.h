// HOST_INFO: the volunteer's computer as the client measured it (processor,
// memory, disk, operating system, hypervisor version, coprocessors), as
// carried in the init data (element "host_info"). The wrapper looks at
// p_features (lower case) to decide on hardware virtualisation.
// Thread safety: a record belongs to the thread that uses it.
#pragma once

#include <cstdio>

#include "lib/coproc.h"
#include "lib/miofile.h"
#include "lib/opencl_info.h"
#include "lib/parse.h"

#define MAX_OPENCL_CPU_PLATFORMS 4

struct HOST_INFO {
    int timezone;  // offset from UTC in seconds
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // separated by spaces, lower case
    double p_fpops;         // benchmark results, never negative
    double p_iops;
    double p_membw;
    double p_calculated;  // time of the benchmark
    bool p_vm_extensions_disabled;
    double m_nbytes;  // bytes
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];
    char mac_address[256];
    char virtualbox_version[256];
    COPROCS coprocs;
    int opencl_cpu_prop_count;
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    HOST_INFO() { clear_host_info(); }
    // Every field except coprocs to zero or empty.
    void clear_host_info();
    // Reads the element after its start tag into the record as it is; with
    // `benchmarks_only` only the benchmark figures and host_cpid.
    // ERR_XML_SYNTAX when the input ends (or an item is too long) before
    // "/host_info", keeping what was read.
    int parse(XML_PARSER& xp, bool benchmarks_only);
    // Writes the element; the host name and address with `include_net_info`,
    // the coprocessors with `include_coprocs`. Always 0.
    int write(MIOFILE& out, bool include_net_info, bool include_coprocs);
    // Reads the benchmark figures of a "cpu_benchmarks" element, line by
    // line; ERR_XML_SYNTAX when the file ends before its end tag.
    int parse_cpu_benchmarks(FILE* f);
    // Writes a "cpu_benchmarks" element; always 0.
    int write_cpu_benchmarks(FILE* f);
};
