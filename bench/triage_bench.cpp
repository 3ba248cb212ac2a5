// Benchmark of tovrel_triage over a corpus like a project's returned logs:
// FILES files of about SIZE_KB each (10,000 of 100 KB by default), built
// from the real logs in tests/triage/samples (earlier runs from other
// samples, then the run that decides), in 100 directories. A second,
// smaller corpus holds the same logs gzip-compressed (made with the system's
// gzip, when it is there). The program is run once over each corpus; the
// figures are wall-clock and CPU seconds (it runs on one core) and the rate.
// The table it prints is checked against the causes the corpus was built
// from. The plain corpus is then read again with each of the reports beyond
// the table (the breakdowns by version, host system and day, the JSON lines,
// and the HTML page), each checked for every cause, so their cost shows
// beside the table's. Goal: every run over the plain corpus in under 10 s.
// Usage: tovrel_triage_bench [--files N] [--size-kb N] [--keep]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/util.h"

namespace {

struct SAMPLE {
    std::string cause;
    std::string text;
};

std::vector<SAMPLE> read_samples(const std::string& dir) {
    std::vector<SAMPLE> samples;
    DIR* d = opendir(dir.c_str());
    if (!d) return samples;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::ifstream f(dir + "/" + name, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        // "CAUSE.txt", or "CAUSE.HOW.txt" for another way to the cause.
        samples.push_back({name.substr(0, std::min(name.find('.'), name.size() - 4)), s.str()});
    }
    return samples;
}

// Writes the corpus; returns the bytes written and counts the files per cause.
double write_corpus(const std::string& dir, const std::vector<SAMPLE>& samples, int files, size_t size,
                    std::map<std::string, int>& expected) {
    double bytes = 0;
    for (int i = 0; i < files; i++) {
        const SAMPLE& last = samples[i % samples.size()];
        std::string text;
        for (size_t k = i; text.size() + last.text.size() < size; k += 7) {
            const SAMPLE& earlier = samples[k % samples.size()];
            // The slot lock's run ends only when the other instance stops,
            // so it is never an earlier run.
            if (earlier.cause != "slot_locked") text += earlier.text;
        }
        text += last.text;
        std::string sub = dir + "/" + std::to_string(i % 100);
        mkdir(sub.c_str(), 0755);
        std::ofstream(sub + "/stderr_" + std::to_string(i) + ".txt", std::ios::binary) << text;
        bytes += static_cast<double>(text.size());
        expected[last.cause]++;
    }
    return bytes;
}

struct RUN_FIGURES {
    double wall = 0, cpu = 0;
    std::string output;
    int status = -1;
};

RUN_FIGURES run_triage(const std::string& program, const std::string& dir, const std::string& options = "") {
    RUN_FIGURES r;
    struct rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    double start = dtime();
    std::string cmd = "'" + program + "' " + options + " '" + dir + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
    r.status = pclose(p);
    r.wall = dtime() - start;
    getrusage(RUSAGE_CHILDREN, &after);
    auto secs = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    r.cpu = secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
    return r;
}

// Every cause row of the table has the count the corpus was built with.
bool table_matches(const std::string& table, const std::map<std::string, int>& expected, int files) {
    std::istringstream in(table);
    std::string line;
    std::map<std::string, int> seen;
    int total = -1;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string cause;
        int count = 0;
        row >> cause >> count;
        if (cause == "total") {
            total = count;
        } else {
            seen[cause] = count;
        }
    }
    return total == files && seen == expected;
}

void report(const char* what, const RUN_FIGURES& r, int files, double bytes, bool right) {
    printf("%-26s %6d files %8.1f MB  wall %6.2f s  CPU %6.2f s  %7.1f MB/s  %s\n", what, files, bytes / 1e6, r.wall,
           r.cpu, r.wall > 0 ? bytes / 1e6 / r.wall : 0.0, right ? "output right" : "OUTPUT WRONG");
}

// Every cause of the corpus is named in `text`, as a word of its own.
bool names_every_cause(const std::string& text, const std::map<std::string, int>& expected) {
    for (const auto& kv : expected) {
        bool found = false;
        for (size_t at = text.find(kv.first); at != std::string::npos && !found; at = text.find(kv.first, at + 1)) {
            auto word = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
            found = (at == 0 || !word(text[at - 1])) &&
                    (at + kv.first.size() == text.size() || !word(text[at + kv.first.size()]));
        }
        if (!found) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int files = 10000;
    size_t size_kb = 100;
    bool keep = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--files") && i + 1 < argc) {
            files = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--size-kb") && i + 1 < argc) {
            size_kb = static_cast<size_t>(atoi(argv[++i]));
        } else if (!strcmp(argv[i], "--keep")) {
            keep = true;
        } else {
            fprintf(stderr, "usage: %s [--files N] [--size-kb N] [--keep]\n", argv[0]);
            return 2;
        }
    }
    std::vector<SAMPLE> samples = read_samples(ZELKA_SOURCE_DIR "/tests/triage/samples");
    if (samples.empty() || files <= 0) {
        fprintf(stderr, "no samples in %s/tests/triage/samples\n", ZELKA_SOURCE_DIR);
        return 1;
    }
    char tmpl[] = "/tmp/tovrel_triage_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string root = tmpl, plain = root + "/plain", packed = root + "/gzip";
    mkdir(plain.c_str(), 0755);
    mkdir(packed.c_str(), 0755);

    std::map<std::string, int> expected;
    double bytes = write_corpus(plain, samples, files, size_kb * 1024, expected);
    RUN_FIGURES r = run_triage(ZELKA_BIN_DIR "/tovrel_triage", plain);
    bool ok = r.status == 0 && table_matches(r.output, expected, files);
    report("plain logs", r, files, bytes, ok);
    const struct {
        const char* what;
        std::string options;
    } others[] = {
        {"  --by version", "--by version"},
        {"  --by os", "--by os"},
        {"  --by day", "--by day"},
        {"  --json", "--json"},
        {"  --html (and the table)", "--html '" + root + "/page.html'"},
    };
    for (const auto& o : others) {
        RUN_FIGURES f = run_triage(ZELKA_BIN_DIR "/tovrel_triage", plain, o.options);
        std::string page;
        if (o.options.rfind("--html", 0) == 0) {
            std::ifstream in(root + "/page.html", std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            page = text.str();
        }
        bool right = f.status == 0 && names_every_cause(page.empty() ? f.output : page, expected);
        report(o.what, f, files, bytes, right);
        ok = ok && right;
    }

    int packed_files = files / 10 > 0 ? files / 10 : 1;
    std::map<std::string, int> packed_expected;
    double packed_bytes = write_corpus(packed, samples, packed_files, size_kb * 1024, packed_expected);
    if (system(("gzip -r '" + packed + "' 2>/dev/null").c_str()) == 0) {
        RUN_FIGURES g = run_triage(ZELKA_BIN_DIR "/tovrel_triage", packed);
        bool gz_ok = g.status == 0 && table_matches(g.output, packed_expected, packed_files);
        report("gzip-compressed logs", g, packed_files, packed_bytes, gz_ok);
        ok = ok && gz_ok;
    }
    printf("goal: %d plain files of %zu KB in under 10 s (one core), each report\n", files, size_kb);
    if (keep) {
        printf("kept %s\n", root.c_str());
    } else {
        [[maybe_unused]] int rc = system(("rm -rf '" + root + "'").c_str());
    }
    return ok ? 0 : 1;
}
