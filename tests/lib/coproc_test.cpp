/*
 * Checks how coprocessor records are parsed from XML, written back, filled in with derived values
 * and summed up as text. The parsing cases wrap a piece of XML in XmlDoc and pass its parser to a
 * parse method that expects the record's opening tag to be consumed already, so a piece starts
 * inside the record and normally ends with its closing tag. Failure cases leave out that closing
 * tag or a required field. Writers run through written(), which returns their text, and two tests
 * feed such text back to a parser after taking its opening tag.
 */
#include "lib/coproc.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lib/error_numbers.h"
#include "tests/lib/xml_doc.h"

namespace {

// The two directions are not inverse: number 0 gives "CPU", but the name "CPU" gives -1. Names are
// case-sensitive, so "nvidia" is unknown, and both "CUDA" and "NVIDIA" give 1. Numbers outside the
// table, here 5 and -1, give "unknown" rather than a null pointer.
TEST(Coproc, TypeNames) {
    const struct {
        const char* name;
        int num;
    } cases[] = {{"CUDA", 1}, {"NVIDIA", 1}, {"ATI", 2}, {"intel_gpu", 3}, {"miner_asic", 4},
                 {"CPU", -1}, {"nvidia", -1}, {"", -1}};
    for (const auto& c : cases) EXPECT_EQ(coproc_type_name_to_num(c.name), c.num) << c.name;
    EXPECT_STREQ(proc_type_name_xml(0), "CPU");
    EXPECT_STREQ(proc_type_name_xml(3), "intel_gpu");
    EXPECT_STREQ(proc_type_name_xml(5), "unknown");
    EXPECT_STREQ(proc_type_name(2), "AMD/ATI GPU");
    EXPECT_STREQ(proc_type_name(4), "Miner ASIC");
    EXPECT_STREQ(proc_type_name(-1), "unknown");
}

// Looks at a freshly constructed object: the CPU already takes entry 0, so count starts at 1, and
// the vendor members carry their type before anything is parsed.
TEST(Coprocs, ClearLeavesTheCpuEntry) {
    COPROCS cs;
    EXPECT_EQ(cs.count, 1);
    EXPECT_STREQ(cs.coprocs[0].type, "CPU");
    EXPECT_STREQ(cs.nvidia.type, "NVIDIA");
    EXPECT_STREQ(cs.ati.type, "ATI");
    EXPECT_STREQ(cs.intel.type, "intel_gpu");
    EXPECT_EQ(cs.nvidia.estimated_delay, -1);
    // Device numbers start as their own index, so a record that lists none still numbers its
    // devices 0, 1, 2 and so on.
    EXPECT_EQ(cs.nvidia.device_nums[63], 63);
}

TEST(Coprocs, AddRefusesDuplicatesAndOverflow) {
    COPROCS cs;
    COPROC c;
    strcpy(c.type, "NVIDIA");
    EXPECT_EQ(cs.add(c), 0);
    EXPECT_EQ(cs.add(c), ERR_DUPLICATE_NAME);
    // Starts at 2 because the CPU and the NVIDIA entry take the first two places. After the loop
    // the table is exactly full.
    for (int i = 2; i < MAX_RSC; i++) {
        snprintf(c.type, sizeof(c.type), "t%d", i);
        EXPECT_EQ(cs.add(c), 0);
    }
    // A name not used before, so that the refusal can come only from the full table and not from
    // the duplicate check.
    strcpy(c.type, "another");
    EXPECT_EQ(cs.add(c), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(cs.count, MAX_RSC);
}

// Four records go in and three are kept, which with the CPU entry makes a count of 4. The record
// without a type is reported on standard error and skipped, and parse goes on and still returns 0.
TEST(Coprocs, ParseTwoCudaEntriesAndAPlainOne) {
    XmlDoc d(
        "<coproc_cuda><count>1</count><name>first</name></coproc_cuda>\n"
        "<coproc_cuda><count>2</count><name>second</name><peak_flops>7</peak_flops></coproc_cuda>\n"
        "<coproc><type>miner_asic</type><count>4</count><device_nums>3 5</device_nums>"
        "<non_gpu/></coproc>\n"
        "<coproc><count>4</count></coproc>\n"
        "</coprocs>");
    COPROCS cs;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(cs.parse(d.xp), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "failed to parse <coproc>: -112\n");
    ASSERT_EQ(cs.count, 4);
    // Unlike add, parse keeps two records of the same type as separate entries. The nvidia member
    // ends up with the later one, "second".
    EXPECT_STREQ(cs.coprocs[1].type, "NVIDIA");
    EXPECT_STREQ(cs.coprocs[2].type, "NVIDIA");
    EXPECT_EQ(cs.coprocs[1].count, 1);
    EXPECT_EQ(cs.coprocs[2].count, 2);
    EXPECT_STREQ(cs.nvidia.name, "second");
    // A peak speed given in the XML is kept and not replaced by a computed one.
    EXPECT_EQ(cs.nvidia.peak_flops, 7);
    const COPROC& asic = cs.coprocs[3];
    EXPECT_STREQ(asic.type, "miner_asic");
    EXPECT_TRUE(asic.non_gpu);
    EXPECT_EQ(asic.device_nums[0], 3);
    EXPECT_EQ(asic.device_nums[1], 5);
    // The list "3 5" has two numbers for a count of 4. The places after them keep their default,
    // so index 2 still holds 2.
    EXPECT_EQ(asic.device_nums[2], 2);
}

// The text ends before the closing tag. Name and count had been read by then, so the empty values
// show that the member is reset after the failure and no half-read record remains.
TEST(Coprocs, FailedRecordIsClearedAndLeftOut) {
    XmlDoc d("<coproc_ati><count>1</count><name>x</name>");
    COPROCS cs;
    EXPECT_EQ(cs.parse(d.xp), ERR_XML_SYNTAX);
    EXPECT_EQ(cs.count, 1);
    EXPECT_STREQ(cs.ati.name, "");
    EXPECT_EQ(cs.ati.count, 0);
}

TEST(Coprocs, ParseStopsAppendingWhenFull) {
    std::string doc;
    // Ten records and the CPU entry would make eleven. Those beyond MAX_RSC are dropped without an
    // error, so MAX_RSC has to stay below eleven for the limit to be reached here.
    for (int i = 0; i < 10; i++) doc += "<coproc><type>x</type><count>1</count></coproc>";
    XmlDoc d(doc + "</coprocs>");
    COPROCS cs;
    ASSERT_EQ(cs.parse(d.xp), 0);
    EXPECT_EQ(cs.count, MAX_RSC);
}

TEST(CoprocNvidia, PeakFlopsAndAvailableRamWhenMissing) {
    XmlDoc d("<count>1</count><major>2</major><minor>0</minor><clockRate>1500000</clockRate>"
             "<multiProcessorCount>16</multiProcessorCount><totalGlobalMem>1073741824</totalGlobalMem>"
             "<maxThreadsDim>512 256 64</maxThreadsDim>"
             "<pci_info><bus_id>3</bus_id><device_id>1</device_id><domain_id>2</domain_id></pci_info>"
             "</coproc_cuda>");
    COPROC_NVIDIA nv;
    ASSERT_EQ(nv.parse(d.xp), 0);
    // No peak_flops in the XML, so parse computes it: 1500000 * 1000 * 16 processors * 32 * 2 =
    // 1.536e12. The factor 32 belongs to capability 2.0; the table in SetPeakFlops expects 48 for
    // 2.1.
    EXPECT_DOUBLE_EQ(nv.peak_flops, 1500000.0 * 1000 * 16 * 32 * 2);
    // available_ram was not given either and falls back to the total memory.
    EXPECT_EQ(nv.available_ram, 1073741824.0);
    EXPECT_EQ(nv.maxThreadsDim[1], 256);
    // The nested pci_info block lands in the first element of the array.
    EXPECT_EQ(nv.pci_infos[0].bus_id, 3);
    EXPECT_EQ(nv.pci_infos[0].domain_id, 2);
}

// Runs set_peak_flops through its sources: the vendor's own figures where they are set, else the
// OpenCL ones, else a fixed fallback.
TEST(Coprocs, SetPeakFlops) {
    struct Case {
        const char* what;
        double got;
        double expected;
    };
    COPROC_NVIDIA cc1, cc21, cc3, cc9, nv_ocl, nv_none;
    // With a clock rate of 1000 and the factor 1000 the clock term is 1e6. Capability 1 then gives
    // 1e6 * 2 * 8 * 3 = 4.8e7 and capability 3 gives 1e6 * 2 * 192 * 2 = 7.68e8.
    cc1.clockRate = cc21.clockRate = cc3.clockRate = cc9.clockRate = 1000;
    cc1.multiProcessorCount = cc21.multiProcessorCount = cc3.multiProcessorCount =
        cc9.multiProcessorCount = 2;
    cc1.major = 1;
    cc21.major = 2;
    cc21.minor = 1;
    cc3.major = 3;
    cc9.major = 9;
    // Clock rate and processor count stay unset, which leads to the OpenCL figures: 4 units * 1000
    // * 16 * 1e6 = 6.4e10.
    nv_ocl.opencl_prop.max_compute_units = 4;
    nv_ocl.opencl_prop.max_clock_frequency = 1000;
    COPROC_ATI ati_simd, ati_ocl, ati_none;
    // 10 * 64 * 800 * 5 * 1e6 = 2.56e12. ati_ocl lacks these three values and is rated by OpenCL
    // with the factor 80, giving 3.2e11.
    ati_simd.numberOfSIMD = 10;
    ati_simd.wavefrontSize = 64;
    ati_simd.engineClock = 800;
    ati_ocl.opencl_prop.max_compute_units = 4;
    ati_ocl.opencl_prop.max_clock_frequency = 1000;
    COPROC_INTEL intel, intel_none;
    intel.opencl_prop.max_compute_units = 24;
    intel.opencl_prop.max_clock_frequency = 1100;
    for (COPROC_NVIDIA* c : {&cc1, &cc21, &cc3, &cc9, &nv_ocl, &nv_none}) c->set_peak_flops();
    for (COPROC_ATI* c : {&ati_simd, &ati_ocl, &ati_none}) c->set_peak_flops();
    intel.set_peak_flops();
    intel_none.set_peak_flops();
    // The table copies the results, so it has to be built after the set_peak_flops calls above.
    const Case cases[] = {
        {"capability 1", cc1.peak_flops, 1e6 * 2 * 8 * 3},
        {"capability 2.1", cc21.peak_flops, 1e6 * 2 * 48 * 2},
        {"capability 3", cc3.peak_flops, 1e6 * 2 * 192 * 2},
        {"capability 9", cc9.peak_flops, 1e6 * 2 * 128 * 2},
        {"nvidia by opencl", nv_ocl.peak_flops, 4 * 1000 * 16 * 1e6},
        {"nvidia fallback", nv_none.peak_flops, 5e10},
        {"ati by simd", ati_simd.peak_flops, 10.0 * 64 * 800 * 5 * 1e6},
        {"ati by opencl", ati_ocl.peak_flops, 4 * 1000 * 80 * 1e6},
        {"ati fallback", ati_none.peak_flops, 5e10},
        {"intel", intel.peak_flops, 24 * 1100 * 8 * 1e6},
        {"intel fallback", intel_none.peak_flops, 4.5e10},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.got, c.expected) << c.what;
}

TEST(CoprocAti, DerivedFields) {
    XmlDoc d("<CALVersion>1.4.1848</CALVersion><localRAM>512</localRAM>"
             "<doublePrecision>5</doublePrecision><atirt_detected/></coproc_ati>");
    COPROC_ATI ati;
    ASSERT_EQ(ati.parse(d.xp), 0);
    // The parts of 1.4.1848 are packed into one number that can be compared: 1 * 10000000 + 4 *
    // 10000 + 1848.
    EXPECT_EQ(ati.version_num, 10041848);
    // localRAM counts megabytes, so 512 becomes 536870912 bytes.
    EXPECT_EQ(ati.available_ram, 512.0 * 1048576);
    // The XML holds 5; a value other than zero counts as true.
    EXPECT_TRUE(ati.doublePrecision);
    EXPECT_TRUE(ati.atirt_detected);
    // The record has no SIMD or OpenCL figures, so parse ends up with the fallback speed.
    EXPECT_EQ(ati.peak_flops, 5e10);
}

TEST(OpenclDeviceProp, VersionNumbers) {
    struct Case {
        const char* version;
        int version_int;
        int revision;
    };
    // The version is major * 100 + minor, so 1.2 gives 102. The expected revisions equal the
    // leading decimal number in the parentheses times 100: 1.1 out of 1.1.10 gives 110, and 2.5
    // gives 250. Without parentheses it is 0. Text without a usable version, or with a number too
    // large, leaves the 7 that the XML gave before.
    const Case cases[] = {
        {"OpenCL 1.2 (1.1.10)", 102, 110},
        {"OpenCL 3.0 CUDA", 300, 0},
        {"something else (2.5)", 7, 250},
        {"OpenCL 99999999999.1 (1e300)", 7, 0},
    };
    for (const Case& c : cases) {
        XmlDoc d(std::string("<device_version_int>7</device_version_int><opencl_device_version>") +
                 c.version + "</opencl_device_version></coproc_opencl>");
        OPENCL_DEVICE_PROP p;
        ASSERT_EQ(p.parse(d.xp, "/coproc_opencl"), 0) << c.version;
        EXPECT_EQ(p.device_version_int, c.version_int) << c.version;
        EXPECT_EQ(p.driver_revision, c.revision) << c.version;
    }
    XmlDoc cut("<name>x</name>");
    OPENCL_DEVICE_PROP p;
    EXPECT_EQ(p.parse(cut.xp, "/coproc_opencl"), ERR_XML_SYNTAX);
    // Fields read before the text broke off stay set here, unlike in COPROCS::parse, which resets
    // the vendor member.
    EXPECT_STREQ(p.name, "x");
}

TEST(OpenclDeviceProp, WriteWithClientFields) {
    OPENCL_DEVICE_PROP p;
    // The largest 64-bit value; a detour through double would turn its last digits into ...616, so
    // this checks that it is written and read back as an integer.
    p.global_mem_size = 18446744073709551615ULL;
    p.device_num = 3;
    // The last argument adds the block from device_num to warn_bad_cuda, which the check below
    // expects right after the driver version.
    std::string text = written([&](MIOFILE& out) { p.write_xml(out, "coproc_opencl", true); });
    // rfind with position 0 can match only at the start of the text, so this is a prefix test.
    EXPECT_EQ(text.rfind("   <coproc_opencl>\n      <name></name>\n", 0), 0u);
    EXPECT_NE(text.find("      <global_mem_size>18446744073709551615</global_mem_size>\n"),
              std::string::npos);
    EXPECT_NE(text.find("      <opencl_driver_version></opencl_driver_version>\n"
                        "      <device_num>3</device_num>\n"
                        "      <peak_flops>0.000000</peak_flops>\n"
                        "      <opencl_available_ram>0.000000</opencl_available_ram>\n"
                        "      <opencl_device_index>0</opencl_device_index>\n"
                        "      <warn_bad_cuda>0</warn_bad_cuda>\n"
                        "   </coproc_opencl>\n"),
              std::string::npos);
    XmlDoc d(text);
    // The written text begins with the record's opening tag, which must be taken off before parse;
    // get_tag gives false when it has read a tag.
    ASSERT_FALSE(d.xp.get_tag());
    OPENCL_DEVICE_PROP q;
    ASSERT_EQ(q.parse(d.xp, "/coproc_opencl"), 0);
    EXPECT_EQ(q.global_mem_size, p.global_mem_size);
    EXPECT_EQ(q.device_num, 3);
}

// The vendor is required beside the opencl_cpu_info block, not inside it. The same object then
// parses a complete record, so the failed attempt does not spoil it.
TEST(OpenclCpuProp, NeedsPlatformVendor) {
    XmlDoc d("<opencl_cpu_info><name>c</name></opencl_cpu_info></opencl_cpu_prop>");
    OPENCL_CPU_PROP p;
    EXPECT_EQ(p.parse(d.xp), ERR_XML_SYNTAX);
    XmlDoc ok("<platform_vendor>v</platform_vendor><opencl_cpu_info><name>c</name>"
              "</opencl_cpu_info></opencl_cpu_prop>");
    EXPECT_EQ(p.parse(ok.xp), 0);
    EXPECT_STREQ(p.opencl_prop.name, "c");
}

TEST(PciInfoAndCoprocReq, ParseAndWrite) {
    PCI_INFO pi{4, 5, 6};
    std::string text = written([&](MIOFILE& out) { pi.write(out); });
    EXPECT_EQ(text,
              "<pci_info>\n   <bus_id>4</bus_id>\n   <device_id>5</device_id>\n"
              "   <domain_id>6</domain_id>\n</pci_info>\n");
    XmlDoc d(text);
    ASSERT_FALSE(d.xp.get_tag());
    // Starts with other values, so the comparisons below can succeed only if parse has stored
    // something.
    PCI_INFO q{1, 1, 1};
    ASSERT_EQ(q.parse(d.xp), 0);
    EXPECT_EQ(q.bus_id, 4);
    EXPECT_EQ(q.domain_id, 6);

    XmlDoc r("<type>NVIDIA</type><count>0.5</count></coproc>");
    COPROC_REQ req;
    ASSERT_EQ(req.parse(r.xp), 0);
    EXPECT_STREQ(req.type, "NVIDIA");
    EXPECT_EQ(req.count, 0.5);
    // req still holds the type from the parse before. The error shows that a type left over from
    // an earlier record does not count as given.
    XmlDoc bad("<count>1</count></coproc>");
    EXPECT_EQ(req.parse(bad.xp), ERR_XML_SYNTAX);
}

TEST(Coprocs, SummaryString) {
    COPROCS cs;
    char buf[256];
    cs.summary_string(buf, sizeof(buf));
    // The CPU entry is not part of the summary, so without a GPU the string is empty.
    EXPECT_STREQ(buf, "");
    cs.nvidia.count = 2;
    strcpy(cs.nvidia.name, "GTX");
    // Memory is shown in megabytes: 2147483648 / 1048576 = 2048, and the Intel value 1 << 30 gives
    // 1024. The ATI localRAM is in megabytes already and is shown as it is.
    cs.nvidia.totalGlobalMem = 2147483648.0;
    cs.nvidia.drvVersion = 53510;
    cs.nvidia.cudaVersion = 12020;
    cs.ati.count = 1;
    strcpy(cs.ati.name, "HD");
    cs.ati.localRAM = 1024;
    strcpy(cs.ati.CALVersion, "1.4.1");
    cs.ati.opencl_prop.device_version_int = 120;
    cs.intel.count = 1;
    strcpy(cs.intel.name, "UHD");
    cs.intel.opencl_prop.global_mem_size = 1ULL << 30;
    strcpy(cs.intel.opencl_prop.opencl_platform_version, "OpenCL 3.0");
    cs.intel.opencl_prop.device_version_int = 300;
    cs.summary_string(buf, sizeof(buf));
    EXPECT_STREQ(buf, "[CUDA|GTX|2|2048MB|53510|12020][CAL|HD|1|1024MB|1.4.1|120]"
                      "[INTEL|UHD|1|1024MB|OpenCL 3.0|300]");
    // Ten bytes hold nine characters and the terminator, so the text is cut right after
    // "[CUDA|GTX" and still ends properly.
    char small[10];
    cs.summary_string(small, sizeof(small));
    EXPECT_STREQ(small, "[CUDA|GTX");
}

TEST(Coprocs, GpuWriterHeads) {
    COPROCS cs;
    cs.nvidia.count = 1;
    strcpy(cs.nvidia.name, "G&T");
    cs.nvidia.have_cuda = true;
    cs.nvidia.req_secs = 2;
    // Compares only the head of the record. The ampersand in the name must come out escaped, and
    // the argument true brings in the three request fields, from req_secs to estimated_delay.
    EXPECT_EQ(written([&](MIOFILE& out) { cs.nvidia.write_xml(out, true); })
                  .rfind("<coproc_cuda>\n   <count>1</count>\n   <name>G&amp;T</name>\n"
                         "   <available_ram>0.000000</available_ram>\n   <have_cuda>1</have_cuda>\n"
                         "   <have_opencl>0</have_opencl>\n   <req_secs>2.000000</req_secs>\n"
                         "   <req_instances>0.000000</req_instances>\n"
                         "   <estimated_delay>-1.000000</estimated_delay>\n"
                         "   <peak_flops>0.000000</peak_flops>\n   <cudaVersion>0</cudaVersion>\n",
                         0),
              0u);
    // With false the request fields are left out, and this short record can be compared as a
    // whole.
    EXPECT_EQ(written([&](MIOFILE& out) { cs.intel.write_xml(out, false); }),
              "<coproc_intel_gpu>\n   <count>0</count>\n   <name></name>\n"
              "   <available_ram>0.000000</available_ram>\n   <have_opencl>0</have_opencl>\n"
              "   <peak_flops>0.000000</peak_flops>\n   <version></version>\n</coproc_intel_gpu>\n");
    COPROC plain;
    strcpy(plain.type, "miner_asic");
    plain.count = 2;
    EXPECT_EQ(written([&](MIOFILE& out) { plain.write_xml(out, false); }),
              "<coproc>\n   <type>miner_asic</type>\n   <count>2</count>\n</coproc>\n");
}

}  // namespace
