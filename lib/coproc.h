// The coprocessor (GPU) records of the host description: the common part
// COPROC, the vendor records COPROC_NVIDIA, COPROC_ATI and COPROC_INTEL,
// their set COPROCS, PCI_INFO and COPROC_REQ, with their readers and
// writers (element names as the client writes them), the peak speed
// estimate and the type names.
// Thread safety: a record belongs to the thread that uses it.
#pragma once

#include "lib/miofile.h"
#include "lib/opencl_info.h"
#include "lib/parse.h"

#define MAX_COPROC_INSTANCES 64
#define MAX_RSC 8

// Type number of a type name: "CUDA" or "NVIDIA" 1, "ATI" 2, "intel_gpu" 3,
// "miner_asic" 4, anything else -1.
int coproc_type_name_to_num(const char* name);
// The element name of type number `n` ("CPU", "NVIDIA", ...); "unknown"
// for others.
const char* proc_type_name_xml(int n);
// The display name of type number `n` ("CPU", "NVIDIA GPU", ...); "unknown"
// for others.
const char* proc_type_name(int n);

struct PCI_INFO {
    int bus_id = 0;
    int device_id = 0;
    int domain_id = 0;

    // Reads the element after its start tag from a zeroed record;
    // ERR_XML_SYNTAX when the input ends first.
    int parse(XML_PARSER& xp);
    void write(MIOFILE& out);
};

// A request for a number of coprocessors of one type.
struct COPROC_REQ {
    char type[256] = {};
    double count = 0;

    // Reads a "coproc" element after its start tag; ERR_XML_SYNTAX when the
    // input ends first or the type is empty.
    int parse(XML_PARSER& xp);
    void write(MIOFILE& out);
};

struct COPROC {
    char type[256];
    int count;  // number of devices
    bool non_gpu;
    double peak_flops;
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;
    double req_secs;
    double req_instances;
    double estimated_delay;  // -1 until set
    int device_nums[MAX_COPROC_INSTANCES];
    PCI_INFO pci_infos[MAX_COPROC_INSTANCES];
    OPENCL_DEVICE_PROP opencl_prop;

    COPROC() { clear(); }
    void clear();
    // Reads a "coproc" element after its start tag from a cleared record;
    // ERR_XML_SYNTAX when the input ends first or the type is empty.
    int parse(XML_PARSER& xp);
    // The "coproc" element; the scheduling figures with `scheduler_request`.
    void write_xml(MIOFILE& out, bool scheduler_request);

protected:
    // Reads the elements every coprocessor record shares; false if the
    // current tag is none of them.
    bool parse_common(XML_PARSER& xp);
    // The three scheduling figures.
    void write_request(MIOFILE& out);
    // A vendor record's start tag `tag` and its common elements: count,
    // `name`, available_ram, the vendor's flag (none when `flag` is null),
    // have_opencl, the scheduling figures on request, and peak_flops.
    void write_gpu_head(MIOFILE& out, const char* tag, const char* name, const char* flag,
                        bool flag_value, bool scheduler_request);
};

struct COPROC_NVIDIA : COPROC {
    int cudaVersion;
    int drvVersion;
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;  // kHz
    double totalConstMem;
    int major;  // compute capability
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;

    COPROC_NVIDIA() { clear(); }
    // COPROC::clear, type "NVIDIA", every property zero.
    void clear();
    // Reads a "coproc_cuda" element after its start tag from a cleared
    // record, then fills a missing peak speed and available memory;
    // ERR_XML_SYNTAX when the input ends first, or the OpenCL record's error.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool scheduler_request);
    // Estimates peak_flops from the device's properties (5e10 when that
    // gives nothing).
    void set_peak_flops();
};

struct COPROC_ATI : COPROC {
    char name[256];
    char CALVersion[50];
    int version_num;  // from CALVersion "a.b.c": a * 10000000 + b * 10000 + c
    bool amdrt_detected;
    bool atirt_detected;
    int target;
    int localRAM;  // MB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    int engineClock;  // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    bool doublePrecision;
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    COPROC_ATI() { clear(); }
    // COPROC::clear, type "ATI", every property zero.
    void clear();
    // Reads a "coproc_ati" element after its start tag; errors as for
    // COPROC_NVIDIA::parse.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool scheduler_request);
    // Estimates peak_flops (5e10 when that gives nothing).
    void set_peak_flops();
};

struct COPROC_INTEL : COPROC {
    char name[256];
    char version[50];

    COPROC_INTEL() { clear(); }
    // COPROC::clear, type "intel_gpu", name and version empty.
    void clear();
    // Reads a "coproc_intel_gpu" element after its start tag; errors as for
    // COPROC_NVIDIA::parse.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool scheduler_request);
    // Estimates peak_flops (4.5e10 when that gives nothing).
    void set_peak_flops();
};

// The host's coprocessors: entry 0 is always the processor itself ("CPU");
// the vendor records hold the full description of each vendor's devices.
struct COPROCS {
    int count;  // entries in use
    COPROC coprocs[MAX_RSC];
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel;

    COPROCS() { clear(); }
    // Empties everything, then adds the "CPU" entry.
    void clear();
    // Appends `c`; ERR_BUFFER_OVERFLOW when full, ERR_DUPLICATE_NAME when an
    // entry after the first has the same type.
    int add(COPROC& c);
    // Reads a "coprocs" element after its start tag from a cleared set; a
    // record that fails is left out. ERR_XML_SYNTAX when the input ends first.
    int parse(XML_PARSER& xp);
    // The "coprocs" element with every entry after the "CPU" one.
    void write_xml(MIOFILE& out, bool scheduler_request);
    // "[CUDA|...]", "[CAL|...]", "[INTEL|...]" for each vendor with devices,
    // cut to `size` - 1 characters.
    void summary_string(char* out, int size);
};
