// Test helper: records filled with values that every reader accepts
// unchanged, for round trips.
#pragma once

#include <cstring>

#include "lib/hostinfo.h"
#include "lib/prefs.h"
#include "lib/proxy_info.h"

// Fields not assigned here keep their constructor values. The fractions used are exact in binary,
// such as 0.25 or 87.5, so decimal text with enough digits gives back equal doubles.
inline GLOBAL_PREFS sample_prefs() {
    GLOBAL_PREFS p;
    // The ampersand has to be escaped when this is written as XML.
    strcpy(p.source_project, "http://project.example/a&b");
    p.mod_time = 1700000000.25;
    p.battery_charge_min_pct = 80;
    p.battery_max_temperature = 45.5;
    p.confirm_before_connecting = true;
    p.cpu_scheduling_period_minutes = 30;
    // The start is later than the end, so this range runs over midnight, from 22:00 to 06:30.
    // net_hours below covers the ordinary case, 1 to 5.
    p.cpu_hours.start_hour = 22;
    p.cpu_hours.end_hour = 6.5;
    p.cpu_usage_limit = 75;
    p.daily_xfer_limit_mb = 1000;
    p.daily_xfer_period_days = 3;
    p.disk_interval = 120;
    p.disk_max_used_gb = 20;
    p.disk_max_used_pct = 50;
    p.disk_min_free_gb = 2;
    p.dont_verify_images = true;
    p.hangup_if_dialed = true;
    p.idle_time_to_run = 5;
    p.leave_apps_in_memory = true;
    p.max_bytes_sec_down = 123456;
    p.max_bytes_sec_up = 65432.5;
    p.max_cpus = 6;
    p.max_ncpus_pct = 87.5;
    p.net_hours.start_hour = 1;
    p.net_hours.end_hour = 5;
    p.network_wifi_only = false;
    // The fraction fields run on a scale of 0 to 1, unlike the pct fields, where 50 means half.
    p.ram_max_used_busy_fraction = 0.25;
    p.ram_max_used_idle_fraction = 0.75;
    p.run_gpu_if_user_active = true;
    p.run_if_user_active = true;
    p.run_on_batteries = true;
    p.suspend_cpu_usage = 10;
    p.suspend_if_no_recent_input = 15;
    p.vm_max_used_fraction = 0.5;
    p.work_buf_additional_days = 1.5;
    p.work_buf_min_days = 0.5;
    // One day is filled in each week, with a different index and different hours, so mixing up the
    // two weeks would show. 23.75 is 23:45.
    p.cpu_hours.week.days[1] = {true, 9, 17};
    p.net_hours.week.days[5] = {true, 20, 23.75};
    return p;
}

// The http and socks values all differ, so a reader that swaps two fields is noticed.
// autodetect_port is not assigned, and the round trip test expects it to be 80.
inline PROXY_INFO sample_proxy() {
    PROXY_INFO p;
    p.use_http_proxy = p.use_socks_proxy = p.use_http_auth = true;
    strcpy(p.http_server_name, "h");
    p.http_server_port = 8080;
    // The entity is part of the value itself, so writing must escape its ampersand again for the
    // text to survive.
    strcpy(p.http_user_name, "u &amp; v");
    strcpy(p.http_user_passwd, "s3cr<t");
    strcpy(p.socks_server_name, "s");
    p.socks_server_port = 1080;
    strcpy(p.socks5_user_name, "su");
    strcpy(p.socks5_user_passwd, "sp");
    strcpy(p.no_proxy, "localhost,.lan");
    strcpy(p.autodetect_server_name, "wpad");
    return p;
}

// Fills a caller's record with the same values each time except for the name. The copy has no
// bound, so the name must fit in o.name with its terminator.
inline void sample_opencl(OPENCL_DEVICE_PROP& o, const char* name) {
    strcpy(o.name, name);
    strcpy(o.vendor, "Vendor & Co");
    o.vendor_id = 4318;
    o.available = true;
    o.half_fp_config = 0;
    o.single_fp_config = 191;
    o.double_fp_config = 63;
    o.endian_little = true;
    o.execution_capabilities = 1;
    strcpy(o.extensions, "cl_khr_fp64 cl_khr_icd");
    // This is 2^32, one more than an unsigned 32-bit integer can hold, so a reader that narrows it
    // loses the value.
    o.global_mem_size = 4294967296ULL;
    o.local_mem_size = 49152;
    o.max_clock_frequency = 1500;
    o.max_compute_units = 16;
    strcpy(o.opencl_platform_version, "OpenCL 3.0 CUDA");
    strcpy(o.opencl_device_version, "OpenCL 1.2 (1.1.10)");
    // The integer below matches this text as 100 * 1 + 2 = 102. It follows the device version, not
    // the platform's 3.0.
    o.device_version_int = 102;
    o.driver_revision = 110;
    strcpy(o.opencl_driver_version, "535.1");
}

// A host with an NVIDIA, an ATI and an Intel GPU, a plain coprocessor and two
// OpenCL CPU platforms.
inline HOST_INFO sample_host() {
    HOST_INFO h;
    h.timezone = 3600;
    strcpy(h.domain_name, "volunteer-pc");
    strcpy(h.ip_addr, "192.168.1.7");
    strcpy(h.host_cpid, "0123456789abcdef0123456789abcdef");
    h.p_ncpus = 8;
    strcpy(h.p_vendor, "GenuineIntel");
    // The angle brackets need XML escaping, and the last two bytes are one UTF-8 character outside
    // ASCII.
    strcpy(h.p_model, "Intel(R) Core(TM) i7 <fast> \xc3\xa9");
    strcpy(h.p_features, "fpu vme vmx sse2 hypervisor");
    h.p_fpops = 4.5e9;
    h.p_iops = 1.25e10;
    h.p_membw = 1e9;
    h.p_calculated = 1700000000.5;
    h.p_vm_extensions_disabled = true;
    h.m_nbytes = 17179869184.0;
    h.m_cache = 8388608;
    // 2^31, one past the largest signed 32-bit integer.
    h.m_swap = 2147483648.0;
    h.d_total = 500107862016.0;
    h.d_free = 250000000000.0;
    strcpy(h.os_name, "Darwin");
    strcpy(h.os_version, "23.1.0");
    strcpy(h.product_name, "MacBookPro");
    strcpy(h.mac_address, "00:11:22:33:44:55");
    strcpy(h.virtualbox_version, "7.0.12");

    // A reference, so the assignments below fill the record inside h directly; ati and in work the
    // same way.
    COPROC_NVIDIA& nv = h.coprocs.nvidia;
    nv.count = 2;
    strcpy(nv.name, "GeForce RTX");
    nv.available_ram = 8e9;
    nv.have_cuda = nv.have_opencl = true;
    nv.peak_flops = 1.5e13;
    nv.cudaVersion = 12020;
    nv.drvVersion = 53510;
    nv.totalGlobalMem = 8589934592.0;
    nv.sharedMemPerBlock = 49152;
    nv.regsPerBlock = 65536;
    nv.warpSize = 32;
    // The largest signed 32-bit integer, so it must not be rounded or widened by a step on the
    // way.
    nv.memPitch = 2147483647;
    nv.maxThreadsPerBlock = 1024;
    nv.maxThreadsDim[0] = 1024; nv.maxThreadsDim[1] = 1024; nv.maxThreadsDim[2] = 64;
    nv.maxGridSize[0] = 2147483647; nv.maxGridSize[1] = 65535; nv.maxGridSize[2] = 65535;
    nv.clockRate = 1755000;
    nv.totalConstMem = 65536;
    nv.major = 8;
    nv.minor = 6;
    nv.textureAlignment = 512;
    nv.deviceOverlap = 1;
    nv.multiProcessorCount = 46;
    // One entry for each of the two devices in count; change them together.
    nv.pci_infos[0] = {1, 0, 0};
    nv.pci_infos[1] = {2, 0, 1};
    sample_opencl(nv.opencl_prop, "RTX");

    COPROC_ATI& ati = h.coprocs.ati;
    ati.count = 1;
    strcpy(ati.name, "Radeon");
    ati.available_ram = 2147483648.0;
    ati.have_cal = true;
    ati.peak_flops = 2e12;
    strcpy(ati.CALVersion, "1.4.1848");
    // Matches CALVersion above: 1 * 10000000 + 4 * 10000 + 1848 = 10041848.
    ati.version_num = 10041848;
    ati.amdrt_detected = true;
    ati.target = 20;
    ati.localRAM = 2048;
    ati.uncachedRemoteRAM = 256;
    ati.cachedRemoteRAM = 128;
    ati.engineClock = 850;
    ati.memoryClock = 1200;
    ati.wavefrontSize = 64;
    ati.numberOfSIMD = 20;
    ati.doublePrecision = true;
    ati.pitch_alignment = 256;
    ati.surface_alignment = 4096;
    ati.maxResource1DWidth = 16384;
    ati.maxResource2DWidth = 16384;
    ati.maxResource2DHeight = 16384;

    COPROC_INTEL& in = h.coprocs.intel;
    in.count = 1;
    strcpy(in.name, "Intel UHD");
    in.available_ram = 1e9;
    in.have_opencl = true;
    in.peak_flops = 4e11;
    strcpy(in.version, "27.20");
    sample_opencl(in.opencl_prop, "UHD");

    // A plain COPROC with no vendor class, so its type has to be set by hand.
    COPROC asic;
    strcpy(asic.type, "miner_asic");
    asic.count = 3;
    // The casts give the list one element type, without which it could not be deduced from three
    // different classes. The loop comes after the records are filled, so add sees their final
    // counts and names.
    for (COPROC* c : {static_cast<COPROC*>(&nv), static_cast<COPROC*>(&ati),
                      static_cast<COPROC*>(&in), &asic}) {
        h.coprocs.add(*c);
    }

    // Must equal the number of opencl_cpu_prop entries filled below.
    h.opencl_cpu_prop_count = 2;
    strcpy(h.opencl_cpu_prop[0].platform_vendor, "Intel(R) Corporation");
    sample_opencl(h.opencl_cpu_prop[0].opencl_prop, "CPU one");
    strcpy(h.opencl_cpu_prop[1].platform_vendor, "Portable");
    sample_opencl(h.opencl_cpu_prop[1].opencl_prop, "CPU two");
    return h;
}
