#include "lib/hostinfo.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lib/error_numbers.h"
#include "tests/lib/sample_records.h"
#include "tests/lib/xml_doc.h"

namespace {

TEST(HostInfo, ParseValues) {
    XmlDoc d("<p_features>VMX SSE2 Hypervisor</p_features>\n<p_fpops>-3e9</p_fpops>\n"
             "<p_ncpus>8</p_ncpus><unknown><p_iops>5</p_iops></unknown>\n"
             "<host_cpid>abc</host_cpid><os_name>Linux</os_name></host_info>");
    HOST_INFO h;
    ASSERT_EQ(h.parse(d.xp, false), 0);
    EXPECT_STREQ(h.p_features, "vmx sse2 hypervisor");
    EXPECT_EQ(h.p_fpops, 3e9);
    EXPECT_EQ(h.p_ncpus, 8);
    EXPECT_EQ(h.p_iops, 0);  // an unknown element is skipped whole, with what it holds
    EXPECT_STREQ(h.host_cpid, "abc");
    EXPECT_STREQ(h.os_name, "Linux");
}

TEST(HostInfo, BenchmarksOnly) {
    XmlDoc d("<p_ncpus>8</p_ncpus><p_membw>-7</p_membw><p_calculated>12</p_calculated>"
             "<os_name>Linux</os_name><host_cpid>x</host_cpid></host_info>");
    HOST_INFO h;
    h.p_ncpus = 2;
    ASSERT_EQ(h.parse(d.xp, true), 0);
    EXPECT_EQ(h.p_ncpus, 2);
    EXPECT_STREQ(h.os_name, "");
    EXPECT_EQ(h.p_membw, 7);
    EXPECT_EQ(h.p_calculated, 12);
    EXPECT_STREQ(h.host_cpid, "x");
}

TEST(HostInfo, FifthOpenclCpuPropIsReadButNotKept) {
    std::string doc;
    for (int i = 0; i < 5; i++) {
        doc += "<opencl_cpu_prop><platform_vendor>v" + std::to_string(i) +
               "</platform_vendor></opencl_cpu_prop>\n";
    }
    doc += "<opencl_cpu_prop><opencl_cpu_info></opencl_cpu_info></opencl_cpu_prop>\n";
    XmlDoc d(doc + "<p_ncpus>3</p_ncpus></host_info>");
    HOST_INFO h;
    ASSERT_EQ(h.parse(d.xp, false), 0);
    EXPECT_EQ(h.opencl_cpu_prop_count, 4);
    EXPECT_STREQ(h.opencl_cpu_prop[3].platform_vendor, "v3");
    EXPECT_EQ(h.p_ncpus, 3);
}

TEST(HostInfo, TruncatedKeepsWhatWasRead) {
    const char* docs[] = {"<p_ncpus>4</p_ncpus>", "<p_ncpus>4</p_ncpus><coprocs><coproc_cuda>",
                          "<p_ncpus>4</p_ncpus><os_name>x"};
    for (const char* doc : docs) {
        XmlDoc d(doc);
        HOST_INFO h;
        EXPECT_EQ(h.parse(d.xp, false), ERR_XML_SYNTAX) << doc;
        EXPECT_EQ(h.p_ncpus, 4) << doc;
    }
}

TEST(HostInfo, WriteFormat) {
    HOST_INFO h;
    h.timezone = -18000;
    strcpy(h.domain_name, "pc");
    strcpy(h.p_vendor, "A&B");
    std::string text = written([&](MIOFILE& out) { h.write(out, true, false); });
    EXPECT_EQ(text.rfind("<host_info>\n"
                         "    <timezone>-18000</timezone>\n"
                         "    <domain_name>pc</domain_name>\n"
                         "    <ip_addr></ip_addr>\n"
                         "    <host_cpid></host_cpid>\n"
                         "    <p_ncpus>0</p_ncpus>\n"
                         "    <p_vendor>A&amp;B</p_vendor>\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("    <os_version></os_version>\n</host_info>\n"), std::string::npos);
    EXPECT_EQ(text.find("coprocs"), std::string::npos);
    EXPECT_EQ(text.find("product_name"), std::string::npos);
    text = written([&](MIOFILE& out) { h.write(out, false, true); });
    EXPECT_EQ(text.find("domain_name"), std::string::npos);
    EXPECT_NE(text.find("    <coprocs>\n    </coprocs>\n</host_info>\n"), std::string::npos);
}

TEST(HostInfo, RoundTripWithCoprocessors) {
    HOST_INFO h = sample_host();
    std::string text = written([&](MIOFILE& out) { h.write(out, true, true); });
    XmlDoc d(text);
    ASSERT_FALSE(d.xp.get_tag());
    ASSERT_STREQ(d.xp.item_text, "host_info");
    HOST_INFO r;
    ASSERT_EQ(r.parse(d.xp, false), 0);
    EXPECT_EQ(written([&](MIOFILE& out) { r.write(out, true, true); }), text);
    EXPECT_STREQ(r.p_model, h.p_model);
    EXPECT_STREQ(r.mac_address, "00:11:22:33:44:55");
    ASSERT_EQ(r.coprocs.count, 5);
    EXPECT_STREQ(r.coprocs.coprocs[4].type, "miner_asic");
    EXPECT_EQ(r.coprocs.coprocs[4].count, 3);
    EXPECT_STREQ(r.coprocs.nvidia.opencl_prop.extensions, "cl_khr_fp64 cl_khr_icd");
    EXPECT_EQ(r.coprocs.nvidia.pci_infos[1].domain_id, 1);
    EXPECT_EQ(r.coprocs.ati.version_num, 10041848);
    EXPECT_EQ(r.opencl_cpu_prop_count, 2);
    EXPECT_STREQ(r.opencl_cpu_prop[1].opencl_prop.name, "CPU two");
}

TEST(HostInfo, CpuBenchmarks) {
    HOST_INFO h;
    h.p_fpops = 1.5e9;
    h.p_iops = 2.5e9;
    h.p_membw = 3;
    h.p_calculated = 4;
    h.m_cache = 5;
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(h.write_cpu_benchmarks(f), 0);
    rewind(f);
    HOST_INFO r;
    EXPECT_EQ(r.parse_cpu_benchmarks(f), 0);
    EXPECT_EQ(r.p_fpops, 1.5e9);
    EXPECT_EQ(r.p_iops, 2.5e9);
    EXPECT_EQ(r.p_membw, 3);
    EXPECT_EQ(r.p_calculated, 4);
    EXPECT_EQ(r.m_cache, 5);
    fclose(f);
    f = tmpfile();
    fputs("<cpu_benchmarks>\n<p_fpops>1</p_fpops>\n", f);
    rewind(f);
    EXPECT_EQ(r.parse_cpu_benchmarks(f), ERR_XML_SYNTAX);
    EXPECT_EQ(r.p_fpops, 1);
    fclose(f);
}

}  // namespace
