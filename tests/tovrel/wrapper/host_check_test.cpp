#include "tovrel/wrapper/host_check.h"

#include "wrapper_fixture.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sys/stat.h>

#include "lib/json_value.h"
#include "tests/tovrel/engine/vbox/controller_fixture.h"
#include "tovrel/engine/qemu/qemu_host.h"
#include "tovrel/engine/qemu/qemu_host_check.h"
#include "tovrel/engine/qemu/qemu_vm.h"
#include "tovrel/engine/vbox/vbox_host_check.h"
#include "tovrel/engine/vbox/vbox_vboxmanage.h"
#include "tovrel/wrapper/engine_choice.h"
#include "tovrel/wrapper/host_check_output.h"
#include "tovrel/wrapper/startup.h"

namespace {

using tovrel_test::FAKE_TOOL;

TEST(HostCheckOptions, TheCommandLine) {
    const struct {
        std::vector<const char*> args;
        std::string job;
        bool json;
        std::string refused;
    } cases[] = {
        {{}, "", false, ""},
        {{"--json"}, "", true, ""},
        {{"--job", "a/vbox_job.xml", "--json"}, "a/vbox_job.xml", true, ""},
        {{"--job"}, "", false, "--job needs the path of a job file"},
        {{"--job", ""}, "", false, "--job needs the path of a job file"},
        {{"--jsn"}, "", false, "unknown option '--jsn' (--check takes --job FILE and --json)"},
    };
    for (const auto& c : cases) {
        // The program name and --check go in front, as they do on a real command line. The
        // const_casts only satisfy the char** parameter: these are string literals, so the parser
        // must not write to them.
        std::vector<char*> argv = {const_cast<char*>("tovrel"), const_cast<char*>("--check")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        HOST_CHECK_OPTIONS o = parse_check_options(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(o.job_file, c.job);
        EXPECT_EQ(o.json, c.json);
        EXPECT_EQ(o.refused, c.refused);
    }
}

// An engine result as a check would leave it. engine("qemu", true, "no kvm") is found but has a
// problem and no ready answer; without a problem text, a found engine is ready. The fixed remedy
// "fix it" is looked for again in the JSON test.
ENGINE_CHECK engine(const char* name, bool found, const char* problem = nullptr) {
    ENGINE_CHECK e;
    e.engine = name;
    e.found = found;
    e.ready_answer = found && !problem;
    if (problem) e.problems.push_back({problem, "fix it"});
    return e;
}

// The verdict and the exit status from the engines and the job.
TEST(HostCheck, Verdicts) {
    // Each row changes few things against a host with 4000 MB free. The job rows show that the
    // memory limit is inclusive: 5000 MB is refused and 4000 MB fits. The engine named for `auto`
    // is filled in even when the verdict is negative, and in the rows where no engine is found it
    // is virtualbox.
    const struct {
        const char* name;
        std::vector<ENGINE_CHECK> engines;
        bool has_job;
        double job_memory;
        bool job_64bit;
        bool host_in_vm;
        int status;
        const char* verdict;
        const char* auto_engine;
    } cases[] = {
        {"one usable", {engine("virtualbox", true), engine("qemu", false, "qemu missing")}, false, 0, false, false, 0,
         "This host can run VM tasks with virtualbox.", "virtualbox"},
        {"both usable", {engine("virtualbox", true), engine("qemu", true)}, false, 0, false, false, 0,
         "This host can run VM tasks with virtualbox or qemu.", "virtualbox"},
        {"the found engine's reason first", {engine("virtualbox", false, "no tool"), engine("qemu", true, "no kvm")},
         false, 0, false, false, 1, "This host cannot run VM tasks: no kvm.", "qemu"},
        {"none found", {engine("virtualbox", false, "no tool")}, false, 0, false, false, 1,
         "This host cannot run VM tasks: no tool.", "virtualbox"},
        {"job too big", {engine("virtualbox", true)}, true, 5000, false, false, 1,
         "This host cannot run VM tasks: the job's VM needs 5000 MB of memory and 4000 MB are free.", "virtualbox"},
        {"job fits", {engine("virtualbox", true)}, true, 4000, false, false, 0,
         "This host can run VM tasks with virtualbox.", "virtualbox"},
        {"64-bit guest on a virtual host", {engine("virtualbox", true)}, true, 512, true, true, 1,
         "This host cannot run VM tasks: the job's guest (Linux_64) is 64-bit, and tovrel runs VirtualBox without "
         "VT-x/AMD-V on a host that is itself a virtual machine.", "virtualbox"},
        {"64-bit guest with VT-x", {engine("virtualbox", true)}, true, 512, true, false, 0,
         "This host can run VM tasks with virtualbox.", "virtualbox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HOST_CHECK check;
        check.host.memory_free_mb = 4000;
        // The CPU flags say VT-x is there in every row, so the two 64-bit rows differ only in
        // whether the host is itself a virtual machine.
        check.host.cpu_flags_known = true;
        check.host.vtx = true;
        check.host.in_vm = c.host_in_vm;
        check.engines = c.engines;
        check.has_job = c.has_job;
        check.job.memory_mb = c.job_memory;
        check.job.needs_64bit = c.job_64bit;
        check.job.os_name = c.job_64bit ? "Linux_64" : "Linux26";
        judge_host_check(check);
        EXPECT_EQ(check.exit_status, c.status);
        EXPECT_EQ(check.verdict, c.verdict);
        EXPECT_EQ(check.auto_engine, c.auto_engine);
        std::string text = host_check_text(check);
        // The report must end with the verdict line. Searching back from size() - 2 steps over the
        // final newline: in "a\nb\n" it finds the one at 1, and the text from 2 on is "b\n". With
        // a single line, npos + 1 is 0 and the whole text is compared.
        EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), check.verdict + "\n");
    }
}

// With a job, only the engine it would run under counts: the one it
// names, or the one its `auto` would take, usable or not.
TEST(HostCheck, OnlyTheJobsEngineCounts) {
    // A second, healthy engine must not rescue a job that names the broken one. With `auto`, a
    // virtualbox that is found but has a problem gives way to qemu, and if qemu has a problem too,
    // the reason reported is qemu's, as the engine `auto` ended on.
    const struct {
        const char* hypervisor;
        std::vector<ENGINE_CHECK> engines;
        int status;
        const char* verdict;
    } cases[] = {
        {"virtualbox", {engine("virtualbox", true), engine("qemu", true)}, 0,
         "This host can run VM tasks with virtualbox."},
        {"qemu", {engine("virtualbox", true), engine("qemu", true, "no kvm")}, 1,
         "This host cannot run VM tasks: no kvm."},
        {"virtualbox", {engine("virtualbox", false, "no tool"), engine("qemu", true)}, 1,
         "This host cannot run VM tasks: no tool."},
        {"auto", {engine("virtualbox", true, "no module"), engine("qemu", true)}, 0,
         "This host can run VM tasks with qemu."},
        {"auto", {engine("virtualbox", true, "no module"), engine("qemu", true, "no kvm")}, 1,
         "This host cannot run VM tasks: no kvm."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hypervisor);
        HOST_CHECK check;
        check.engines = c.engines;
        check.has_job = true;
        check.job.hypervisor = c.hypervisor;
        judge_host_check(check);
        EXPECT_EQ(check.exit_status, c.status);
        EXPECT_EQ(check.verdict, c.verdict);
    }
}

// The JSON report: one object whose members tools read by name.
TEST(HostCheck, JsonShape) {
    HOST_CHECK check;
    check.host.processors = 4;
    check.host.memory_mb = 8000;
    check.host.memory_free_mb = 4000;
    check.host.folder = "/slot";
    check.host.kvm.exists = true;
    check.host.kvm.group = "kvm";
    // The quotes inside the reason test the escaping: the text has to come back unchanged from the
    // parser below.
    ENGINE_CHECK vbox = engine("virtualbox", true, "the module \"vboxdrv\" is not loaded");
    // The empty entry must survive as a list item, so two items are expected below.
    vbox.looked_in = {"/usr/bin", ""};
    vbox.version = "7.0.14";
    vbox.version_accepted = true;
    vbox.task_message = "Please update/recompile VirtualBox kernel drivers.";
    check.engines = {vbox};
    check.has_job = true;
    check.job.file = "vbox_job.xml";
    check.job.memory_mb = 512;
    judge_host_check(check);

    std::string out = host_check_json(check);
    ASSERT_EQ(out.back(), '\n');
    // The first newline is also the last character, so a tool that reads line by line gets the
    // whole object at once.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
    JSON_VALUE v;
    // Parsing has to succeed before the members are looked up; the chained find calls below follow
    // pointers that are null for a missing member.
    ASSERT_EQ(v.parse(out), 0) << out;
    int64_t n = 0;
    ASSERT_NE(v.find("host"), nullptr);
    ASSERT_TRUE(v.find("host")->find("processors")->get_int(n));
    EXPECT_EQ(n, 4);
    ASSERT_TRUE(v.find("host")->find("memory_free_mb")->get_int(n));
    EXPECT_EQ(n, 4000);
    // The disk space was not set above; an unknown amount has to appear as null, so that it cannot
    // be mistaken for a full disk.
    EXPECT_TRUE(v.find("host")->find("disk_free_mb")->is_null()) << "unknown";
    EXPECT_EQ(v.find("host")->find("dev_kvm")->string_member("group"), "kvm");
    const JSON_VALUE* engines = v.find("engines");
    ASSERT_TRUE(engines && engines->is_array());
    ASSERT_EQ(engines->items.size(), 1u);
    const JSON_VALUE& e = engines->items[0];
    EXPECT_EQ(e.string_member("name"), "virtualbox");
    EXPECT_EQ(e.string_member("version"), "7.0.14");
    // Found and usable are separate members: this engine is installed, yet its problem makes it
    // unusable, which leaves usable_engines empty and the exit status at 1.
    EXPECT_FALSE(e.find("usable")->boolean);
    EXPECT_TRUE(e.find("found")->boolean);
    ASSERT_EQ(e.find("looked_in")->items.size(), 2u);
    ASSERT_EQ(e.find("problems")->items.size(), 1u);
    EXPECT_EQ(e.find("problems")->items[0].string_member("reason"), "the module \"vboxdrv\" is not loaded");
    EXPECT_EQ(e.find("problems")->items[0].string_member("fix"), "fix it");
    EXPECT_EQ(e.string_member("task_message"), "Please update/recompile VirtualBox kernel drivers.");
    // The job's 512 MB fit into the 4000 MB free, so the failure comes from the engine alone.
    EXPECT_TRUE(v.find("job")->find("memory_fits")->boolean);
    EXPECT_EQ(v.find("job")->string_member("auto_engine"), "virtualbox");
    EXPECT_EQ(v.find("job")->string_member("hypervisor"), "virtualbox");
    EXPECT_TRUE(v.find("usable_engines")->items.empty());
    EXPECT_EQ(v.string_member("verdict"), check.verdict);
    ASSERT_TRUE(v.find("exit_status")->get_int(n));
    EXPECT_EQ(n, 1);
}

TEST(HostCheck, JobFitReadsTheJobAndTheImageBesideIt) {
    TempDir dir("tovrel_check_job");
    std::ofstream(dir.file("vbox_job.xml")) << "<vbox_job>\n<os_name>Ubuntu_64</os_name>\n"
                                               "<memory_size_mb>2048</memory_size_mb>\n<hypervisor>auto</hypervisor>\n"
                                               "<qemu_allow_emulation/>\n</vbox_job>\n";
    // The job file does not name an image; the file is found by lying in the same folder. 3 << 20
    // bytes are the 3 MB expected below.
    std::ofstream(dir.file("vm_image.vdi")) << std::string(3 << 20, 'x');
    JOB_FIT fit;
    ASSERT_EQ(read_job_fit(dir.file("vbox_job.xml"), fit), 0);
    EXPECT_EQ(fit.os_name, "Ubuntu_64");
    EXPECT_EQ(fit.hypervisor, "auto");
    EXPECT_TRUE(fit.allow_emulation);
    // Nothing in the job says 64-bit outright; it follows from the OS name Ubuntu_64.
    EXPECT_TRUE(fit.needs_64bit);
    EXPECT_EQ(fit.memory_mb, 2048);
    EXPECT_EQ(fit.image, dir.file("vm_image.vdi"));
    EXPECT_EQ(fit.image_mb, 3);
    EXPECT_EQ(read_job_fit(dir.file("missing.xml"), fit), ERR_FOPEN);
}

// Why a job file is refused: the reader's own reason, or the hypervisor
// named that no engine answers to.
TEST(HostCheck, JobFileRefusals) {
    TempDir dir("tovrel_check_job");
    // The first text is well formed but names an engine that does not exist. The second names a
    // known engine and lacks the closing tag, so the reader itself fails, as it does when there is
    // no file.
    const struct {
        const char* text;  // null: no file
        const char* reason;
    } cases[] = {
        {"<vbox_job>\n<hypervisor>hyperv</hypervisor>\n</vbox_job>\n",
         "names an unknown hypervisor 'hyperv' (known: virtualbox, qemu, auto)"},
        {"<vbox_job>\n<hypervisor>qemu</hypervisor>\n", "cannot read the job file "},
        {nullptr, "cannot read the job file "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "no file");
        std::string file = dir.file("vbox_job.xml");
        // The rows share one path, so the previous row's file has to go, or the row without a file
        // would read it.
        unlink(file.c_str());
        if (c.text) std::ofstream(file) << c.text;
        JOB_FIT fit;
        // Keeps the reader's own messages out of the test output; only the return code and the
        // refusal text are judged.
        testing::internal::CaptureStderr();
        int rc = read_job_fit(file, fit);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(rc, 0);
        std::string reason = job_file_refusal(file, rc);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        // Each refusal also has to name the file, so that the user knows which job is meant.
        EXPECT_NE(reason.find(file), std::string::npos) << reason;
    }
}

// The check and a real start come to the same answer for each host the
// hypervisor tool can show: where the check finds the engine usable,
// start-up goes on to the job file (missing here, so the task ends with
// the job reader's code); where not, start-up puts the task off with the
// message the check says a task would give.
class CheckAgreesWithStartUp : public WrapperTest {};

TEST_F(CheckAgreesWithStartUp, OnEachHost) {
    // A complete answer from the tool. Rows with a warning put it in front of this text, so the
    // check and start-up must notice the warning although the rest looks healthy.
    const char* const info = "Host Information:\nProcessor count: 2\nProcessor supports HW virtualization: yes\n";
    // No row states the expected outcome: the check's answer decides which end of start-up is
    // demanded. A new kind of host therefore needs just the tool's two answers and their result
    // codes. The last row pairs a complete text with a failing code, to show that both sides weigh
    // the code alike.
    const struct {
        const char* name;
        std::string version;
        int version_result;
        std::string host_info;
        int host_info_result;
    } cases[] = {
        {"ready", "7.0.14r1\n", 0, info, 0},
        {"no version", "", ERR_EXEC, info, 0},
        {"refused version", "4.2.18r1\n", 0, info, 0},
        {"unknown version", "x\n", 0, info, 0},
        {"module", "7.0.14r1\n", 0, std::string("WARNING: The vboxdrv kernel module is not loaded.\n") + info, 0},
        {"device", "7.0.14r1\n", 0, std::string("WARNING: The character device /dev/vboxdrv does not exist.\n") + info,
         0},
        {"build", "7.0.14r1\n", 0, std::string("Starting a VM will not be possible.\n") + info, 0},
        {"libxml", "7.0.14r1\n", 0, std::string("Warning: program compiled against libxml 212 using older 209\n") + info,
         0},
        {"empty", "7.0.14r1\n", 0, "", 0},
        {"no answer", "7.0.14r1\n", 0, "VBoxManage: error: Code E_FAIL (0x80004005)\n", static_cast<int>(0x80004005)},
        {"failed with a full answer", "7.0.14r1\n", 0, info, static_cast<int>(0x80004005)},
    };
    APP_INIT_DATA aid;
    strcpy(aid.project_dir, dir.c_str());
    tovrel_test::use_init_data(aid);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tool for each row, used by both the check and the controller below, so that both
        // sides see the same answers.
        FAKE_TOOL tool;
        tool.answer("--version", c.version, c.version_result);
        tool.answer("list hostinfo", c.host_info, c.host_info_result);

        VBOX_CHECK_ENV env;
        env.runner = tool.runner();
        // The program is looked for in the test's own folder rather than on the real PATH. The
        // stub prints nothing: the version and host information come from the fake runner.
        env.path = {dir};
        std::ofstream(dir + "/VBoxManage") << "#!/bin/sh\n";
        chmod((dir + "/VBoxManage").c_str(), 0755);
        HOST_FACTS host;
        ENGINE_CHECK check = vbox_host_check(env, host);

        vboxmanage::VBOX_VM controller;
        controller.runner = tool.runner();
        // Clears the end recorded for the previous row; otherwise a start-up that recorded nothing
        // would be judged by the old one.
        recorded_end() = RECORDED_END();
        TOVREL_STATE st;
        st.aid = aid;
        char arg0[] = "tovrel";
        char* argv[] = {arg0, nullptr};
        int status = 0;
        testing::internal::CaptureStderr();
        // False is right in both branches, since start-up ends the task either way; the recorded
        // end tells how far it got.
        EXPECT_FALSE(tovrel_startup(st, controller, 1, argv, status));
        testing::internal::GetCapturedStderr();
        // No vbox_job.xml is written in this test, so the reader's ERR_FOPEN marks a start-up that
        // passed the tool checks. A host the check rejects must instead end in a temporary exit
        // with the very text the check predicted.
        if (check.usable()) {
            EXPECT_EQ(end().kind, "finish");
            EXPECT_EQ(end().value, ERR_FOPEN) << "start-up went on to the job file";
        } else {
            EXPECT_EQ(end().kind, "temporary_exit");
            EXPECT_EQ(end().message, check.task_message);
        }
    }
}

// A job's `auto`: the check names the engine a real start takes, for the
// same programs on PATH, whatever else the tool gets wrong.
TEST_F(CheckAgreesWithStartUp, AutoTakesTheEngineStartUpTakes) {
    // Answers every command with the same line and exit status 0, including --version, where the
    // line is not a version number.
    const std::string ready = "echo 'Processor count: 4'";
    // The arguments are padded with spaces so that --version matches as a whole word, even in
    // first or last place. That call fails with status 1; any other falls through to the ready
    // answer.
    const std::string no_version =
        "case \" $* \" in *\" --version \"*) echo 'VBoxManage: error: Code E_FAIL (0x80004005)'; exit 1;; esac\n" + ready;
    const std::string not_ready = "echo 'WARNING: The vboxdrv kernel module is not loaded.'\n" + ready;
    const struct {
        const char* name;
        const std::string* vboxmanage;  // null: not on PATH
        bool qemu;
    } cases[] = {
        {"ready", &ready, true},
        {"no answer to --version", &no_version, true},
        {"no answer to --version, no QEMU", &no_version, false},
        {"not ready", &not_ready, true},
        {"not ready, no QEMU", &not_ready, false},
        {"no tool", nullptr, true},
        {"neither", nullptr, false},
    };
    std::string bin = dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    // Copied into a string at once, because the pointer from getenv may not survive the setenv
    // calls in the loop.
    const char* saved = getenv("PATH");
    std::string saved_path = saved ? saved : "";
    // Written to the working directory, with the same `auto` that the check is given by hand
    // below.
    std::ofstream("vbox_job.xml") << "<vbox_job><hypervisor>auto</hypervisor></vbox_job>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous row installed, since a row without a program relies on its
        // absence.
        unlink((bin + "/VBoxManage").c_str());
        unlink((bin + "/" + QEMU_PROGRAM).c_str());
        if (c.vboxmanage) {
            std::ofstream(bin + "/VBoxManage") << "#!/bin/sh\n" << *c.vboxmanage << "\n";
            chmod((bin + "/VBoxManage").c_str(), 0755);
        }
        if (c.qemu) {
            std::ofstream(bin + "/" + QEMU_PROGRAM) << "#!/bin/sh\nexit 0\n";
            chmod((bin + "/" + QEMU_PROGRAM).c_str(), 0755);
        }
        // The folder becomes the whole PATH, so a VirtualBox or QEMU installed on the test machine
        // cannot affect the result. The stubs still run: they name /bin/sh in full and use only
        // shell built-ins.
        setenv("PATH", bin.c_str(), 1);

        HOST_CHECK check;
        check.has_job = true;
        check.job.hypervisor = "auto";
        VBOX_CHECK_ENV vbox;
        // Turns the runner's pauses into nothing, so that a wait between tries does not slow the
        // test.
        vbox.runner.pause = [](double) {};
        vbox.path = {bin};
        // Both engine checks write into the same host facts and the same list, virtualbox first,
        // and judging has to wait until both are in.
        check.engines.push_back(vbox_host_check(vbox, check.host));
        QEMU_CHECK_ENV qemu;
        qemu.path = {bin};
        qemu.find = qemu_find_program;
        // The version and KVM answers are fixed to good ones, so whether QEMU is usable depends
        // only on whether its program lies in the folder.
        qemu.version = [](const std::string&, std::string& version) {
            version = "7.2.0";
            return 0;
        };
        qemu.kvm_usable = [](const std::string&, std::string&) { return true; };
        check.engines.push_back(qemu_host_check(qemu, check.host, false));
        judge_host_check(check);

        testing::internal::CaptureStderr();
        // Start-up's own choice, made while PATH still points at the stubs. PATH is put back right
        // after it, before any expectation, so a failure cannot leave the later tests without
        // their tools.
        std::unique_ptr<VBOX_VM> vm(make_engine());
        std::string log = testing::internal::GetCapturedStderr();
        setenv("PATH", saved_path.c_str(), 1);
        // The class of the object tells which engine was taken; whatever is not a QEMU_VM counts
        // as virtualbox.
        bool started_qemu = dynamic_cast<qemu::QEMU_VM*>(vm.get()) != nullptr;
        EXPECT_EQ(check.auto_engine, started_qemu ? "qemu" : "virtualbox") << log;
        // The space after the name makes sure the log names the whole engine and not a longer word
        // that begins with it.
        EXPECT_NE(log.find("Detected: VM engine " + check.auto_engine + " "), std::string::npos) << log;
    }
}

}  // namespace
