// Times the installer against what a user would do instead: coreutils with
// the same safety (copy, one flush, delete) and a plain rename, on kits it
// generates, alternating the tools and taking medians, and prints the
// tables; and, on the flushes kit, the installer against a baseline build
// and a batch mover with the disk's flushes a header. The kits are in
// kits.cpp, the competitors in tools.cpp, the timing in timing.cpp.
#include "bench.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// Reads errno only when it prints, so it must be called straight after the call that failed,
// before anything else can change errno; it exits with 2, as usage() does.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

}  // namespace bench

namespace {

using namespace bench;

// The parsed command line, with its defaults. main() adjusts some fields after parsing, for
// --quick and --reps.
struct Options {
    int reps = 5;
    // Runs of the empty kit. --quick lowers this to 3; --reps leaves it alone.
    int empty_reps = 31;
    bool quick = false;
    std::string kits = "small,large,mixed,empty";
    // Stays 3 unless --quick or --reps is given; then it takes the value of reps.
    int scale_reps = 3;
    // When empty, main() uses $TMPDIR, or /var/tmp without it.
    std::string parent;
    std::string installer;
    std::string startup;
    std::string baseline;    // another build of the installer, compared on the small kit
    int headers = 0;         // the small kit's headers, when not the default
    bool writer = false;     // a steady writer on the same file system meanwhile
    int writer_headers = 0;  // the flushes kit's headers under a writer, when fewer
    std::string label;       // the file system's name in the flushes comparison's rows
    std::string summary;     // a file the flushes comparison appends its rows to
};

// Prints one line about the machine. Each field comes from a shell pipeline through read_line,
// which gives an empty string when the pipeline prints nothing. Memory is pages / 1024 * page size
// / 1024: for example, 4194304 pages of 4096 bytes gives 4096 * 4096 / 1024 = 16384 MiB.
void print_machine(const std::string& work) {
    utsname u;
    uname(&u);
    std::string cpu = read_line("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'");
    // The second row of df -T gives the type and the device, printed as for example "ext4 on
    // /dev/sda1".
    std::string fs = read_line(("df -T '" + work + "' | awk 'NR==2 {print $2 \" on \" $1}'").c_str());
    std::string coreutils = read_line("cp --version | head -n1");
    std::string load = read_line("cut -d' ' -f1-3 /proc/loadavg");
    std::printf("machine: %s, %ld cores, %ld MiB; %s %s; kits on %s (%s); %s; load average %s\n", cpu.c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), sysconf(_SC_PHYS_PAGES) / 1024 * sysconf(_SC_PAGESIZE) / 1024, u.sysname,
                u.release, fs.c_str(), work.c_str(), coreutils.c_str(), load.c_str());
    // Empty unless the kits' disk is a loop device whose image can be read.
    const std::string backing = backing_store(work);
    if (!backing.empty()) std::printf("the kits' disk is a loop device on the image %s\n", backing.c_str());
}

// Whether the kit, known by the first word of its name, was asked for.
bool wanted(const Options& o, const std::string& kit) {
    // For the kit "small headers" the word is "small". With kits "small,large", the list becomes
    // ",small,large,", which contains ",small,". The commas on both sides keep one name from
    // matching inside a longer one.
    const std::string word = kit.substr(0, kit.find(' '));
    return ("," + o.kits + ",").find("," + word + ",") != std::string::npos;
}

// Reached for any unknown option, for an option missing its value, and when --installer or
// --startup is absent.
void usage() {
    std::fprintf(
        stderr,
        "usage: bench --installer PATH --startup PATH [--baseline PATH] [--reps N] [--dir PARENT] [--kits LIST]\n"
        "             [--quick] [--headers N] [--writer] [--label NAME] [--summary FILE]\n"
        "             [--writer-headers N]\n"
        "  --installer  the installer built for this system (build/native/setup)\n"
        "  --startup    a program that only starts and exits, linked like the installer\n"
        "  --baseline   another build of the installer, timed beside it on the small and flushes kits\n"
        "  --reps N     runs of each tool on each kit (default 5; the scale kits 3)\n"
        "  --dir PARENT where the kits are made (default $TMPDIR, else /var/tmp): use a real disk\n"
        "  --kits LIST  which kits, of small,large,mixed,empty,scale,flushes (default all but scale and\n"
        "               flushes); scale: the installer alone on 100, 1000, 10000 and 30000 headers;\n"
        "               flushes: the installer, the baseline and the batch mover on 1000 headers, idle\n"
        "               and under a steady writer, with the disk's flushes a header (3 runs each)\n"
        "  --quick      tiny kits and one run each, to check that everything works\n"
        "  --headers N  N headers in the small kit instead of 2000, in the flushes kit instead of 1000\n"
        "  --writer     another process writes to the same file system all along, never flushing; each\n"
        "               timed run prints the writer's throughput during it; the flushes kit then runs\n"
        "               under the writer only\n"
        "  --writer-headers N  the flushes kit's headers under the writer (default as idle): where each\n"
        "               flush writes out the writer's data, 1000 headers can take half an hour a run\n"
        "  --label NAME the file system's name in the flushes kit's rows (default its type)\n"
        "  --summary FILE  appends the flushes kit's rows to FILE, for a table over file systems\n");
    std::exit(2);
}

// Per file of a kit, in milliseconds.
double per_file_ms(double seconds, std::size_t files) { return seconds * 1e3 / static_cast<double>(files); }

// A count per file, or "n/a" where it could not be counted.
std::string count_per_file(double count, std::size_t files) {
    // A negative count is the median of samples whose disk counters were unknown (-1). For
    // example, 2000 flushes over 1000 files prints "2.00".
    if (count < 0) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", count / static_cast<double>(files));
    return text;
}

// The flushes comparison: the installer, the baseline and the batch mover on
// the same kit of headers in interleaved rounds, idle and then under a
// steady writer, with the cache flushes the disk completed during each run.
// Prints a table of each condition and appends one row a condition to the
// summary file.
void compare_flushes(const Options& o, const std::string& bench, const std::string& work, int reps) {
    // --headers wins; otherwise 20 headers with --quick and 1000 without.
    const int idle_headers = o.headers > 0 ? o.headers : o.quick ? 20 : 1000;
    // The order matters: the installer is at 0, the baseline at 1 only when one was given, and the
    // batch mover always last. The ratios and the summary row below index r by these positions.
    std::vector<Tool> tools = {{"installer", {o.installer}}};
    if (!o.baseline.empty()) tools.push_back({"baseline", {o.baseline}});
    // This program itself, run again with --reference batch-mover; main() sends that to
    // batch_mover().
    tools.push_back({"batch mover", {bench, "--reference", "batch-mover"}});
    const std::size_t batch = tools.size() - 1;
    std::string label = o.label;
    // Without --label, the name is the file system type from df -T.
    if (label.empty()) label = read_line(("df -T '" + work + "' | awk 'NR==2 {print $2}'").c_str());

    // Under a writer only when one was not running all along already; a
    // quick run checks that the tools work and leaves the writer out.
    std::vector<bool> conditions = {o.writer};
    // With --writer the list is just {true}, because the writer from main() is already running.
    // Otherwise it is {false, true}, or only {false} with --quick.
    if (!o.writer && !o.quick) conditions.push_back(true);
    for (const bool under_writer : conditions) {
        // A writer started here runs only for this condition and is stopped at the end of this
        // pass.
        if (under_writer && !o.writer) start_writer(work);
        const char* condition = under_writer ? "under a writer" : "idle";
        // --writer-headers applies only under a writer; idle runs keep idle_headers.
        Kit kit = small_kit(o.quick, under_writer && o.writer_headers > 0 ? o.writer_headers : idle_headers);
        kit.name = "flushes";
        const std::size_t headers = kit.files.size();
        const std::string load = read_line("cut -d' ' -f1 /proc/loadavg");
        std::printf("%zu headers of 4 KiB on %s, %s (load average %s at the start), %d interleaved rounds:\n\n",
                    headers, label.c_str(), condition, load.c_str(), reps);
        std::fflush(stdout);
        // One Result per tool, in the order of tools, even though measure rotates the order the
        // tools run in.
        const auto r = measure(kit, tools, work, reps);
        std::fprintf(stderr, "\n");
        std::printf(
            "| tool | median s | ms a header | spread | each round s | disk flushes a header | flush ms a header "
            "| writer MiB/s |\n|---|---:|---:|---:|---|---:|---:|---:|\n");
        for (std::size_t t = 0; t < tools.size(); ++t) {
            std::string rounds;
            for (const auto& sample : r[t].samples) {
                char each[32];
                // Builds the list of rounds in the order they ran, for example "1.234, 1.250,
                // 1.198".
                std::snprintf(each, sizeof each, "%s%.3f", rounds.empty() ? "" : ", ", sample.wall);
                rounds += each;
            }
            char writer[32] = "n/a";
            // writer() is negative with no writer, because each sample then holds -1.
            if (r[t].writer() >= 0) std::snprintf(writer, sizeof writer, "%.0f", r[t].writer());
            std::printf("| %s | %.3f | %.3f | %.0f%% | %s | %s | %s | %s |\n", tools[t].name.c_str(), r[t].wall(),
                        per_file_ms(r[t].wall(), headers), r[t].spread() * 100, rounds.c_str(),
                        count_per_file(r[t].flushes(), headers).c_str(),
                        count_per_file(r[t].flush_ms(), headers).c_str(), writer);
        }
        char to_baseline[32] = "n/a";
        // r[1] is the baseline only when one was given, so this ratio is computed only then. Above
        // 1 means the installer is slower: 2.0 s / 1.6 s = 1.25.
        if (!o.baseline.empty()) std::snprintf(to_baseline, sizeof to_baseline, "%.2f", r[0].wall() / r[1].wall());
        const double to_batch = r[0].wall() / r[batch].wall();
        std::printf("\ninstaller / baseline %s, installer / batch mover %.2f\n\n", to_baseline, to_batch);
        std::fflush(stdout);
        // The file is opened in append mode for each condition, so rows from runs on different
        // file systems collect in one table. The columns are: label, condition, headers, load, the
        // wall time of each tool, both ratios, each tool's flushes a header joined by " / ", and
        // the writer's MiB/s (empty when idle).
        if (!o.summary.empty()) {
            FILE* f = std::fopen(o.summary.c_str(), "a");
            if (f == nullptr) die("open " + o.summary);
            std::string flushes;
            for (std::size_t t = 0; t < tools.size(); ++t)
                flushes += (t ? " / " : "") + count_per_file(r[t].flushes(), headers);
            char baseline[32] = "n/a", writer[32] = "";
            if (!o.baseline.empty()) std::snprintf(baseline, sizeof baseline, "%.3f", r[1].wall());
            if (under_writer) std::snprintf(writer, sizeof writer, "%.0f", r[0].writer());
            std::fprintf(f, "| %s | %s | %zu | %s | %.3f | %s | %.3f | %s | %.2f | %s | %s |\n", label.c_str(),
                         condition, headers, load.c_str(), r[0].wall(), baseline, r[batch].wall(), to_baseline,
                         to_batch, flushes.c_str(), writer);
            std::fclose(f);
        }
        // Stops only a writer this function started; one from --writer keeps running until the
        // stop_writer call in main().
        if (under_writer && !o.writer) stop_writer(work);
    }
}

}  // namespace

// Parses the options, resolves the programs' paths, makes the work directory and watches its disk.
// It then runs the small, large and mixed kits, the empty kit, scale and flushes in that order,
// and removes the work directory at the end.
int main(int argc, char** argv) {
    // The references, run by the benchmark itself in the kit.
    if (argc == 3 && std::strcmp(argv[1], "--reference") == 0) {
        // The benchmark runs itself with these arguments as a Tool's argv, and the reference's
        // return value becomes the exit status. An unknown reference name ends in usage().
        if (std::strcmp(argv[2], "floor") == 0) return flush_floor();
        if (std::strcmp(argv[2], "mover") == 0) return safe_mover(false);
        if (std::strcmp(argv[2], "named-mover") == 0) return safe_mover(true);
        if (std::strcmp(argv[2], "batch-mover") == 0) return batch_mover();
        usage();
    }
    Options o;
    bool reps_given = false;
    // An option that takes a value needs a following argument, or it falls to usage(). Counts are
    // held at 1 or more, so a value atoi cannot read (0) becomes 1.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--installer" && has_value)
            o.installer = argv[++i];
        else if (a == "--startup" && has_value)
            o.startup = argv[++i];
        else if (a == "--baseline" && has_value)
            o.baseline = argv[++i];
        else if (a == "--reps" && has_value)
            o.reps = std::max(1, std::atoi(argv[++i])), reps_given = true;
        else if (a == "--dir" && has_value)
            o.parent = argv[++i];
        else if (a == "--kits" && has_value)
            o.kits = argv[++i];
        else if (a == "--quick")
            o.quick = true;
        else if (a == "--headers" && has_value)
            o.headers = std::max(1, std::atoi(argv[++i]));
        else if (a == "--writer")
            o.writer = true;
        else if (a == "--writer-headers" && has_value)
            o.writer_headers = std::max(1, std::atoi(argv[++i]));
        else if (a == "--label" && has_value)
            o.label = argv[++i];
        else if (a == "--summary" && has_value)
            o.summary = argv[++i];
        else
            usage();
    }
    if (o.installer.empty() || o.startup.empty()) usage();
    // --quick overrides --reps even when both are given.
    if (o.quick) o.reps = 1, o.empty_reps = 3;
    if (o.quick || reps_given) o.scale_reps = o.reps;
    // Tools are run after chdir into the kit's copy (in time_tool), so a relative path would
    // resolve against that copy. realpath also fails, through die, when the file does not exist.
    for (std::string* path : {&o.installer, &o.startup, &o.baseline}) {
        if (path->empty()) continue;
        char* real = realpath(path->c_str(), nullptr);
        if (real == nullptr) die(*path);
        *path = real;
        std::free(real);
    }
    // The absolute path of this program, for the reference tools that run it again inside the kit.
    char* self = realpath("/proc/self/exe", nullptr);
    if (self == nullptr) die("/proc/self/exe");
    const std::string bench = self;
    std::free(self);
    if (o.parent.empty()) o.parent = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/var/tmp";
    std::string work = o.parent + "/korimba-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, inside the string's own buffer.
    if (mkdtemp(work.data()) == nullptr) die("mkdtemp in " + o.parent);
    // Must come before any timed run. When no block device is found, every disk counter stays -1
    // and prints as "n/a".
    watch_disk(work);

    print_machine(work);
    // The flushes kit says its own number of rounds.
    if (o.kits != "flushes")
        std::printf("median of %d alternating runs per tool; each run on a fresh copy of the kit, flushed before\n",
                    o.reps);
    // This writer runs through every kit and is stopped only before the cleanup at the end.
    if (o.writer) {
        start_writer(work);
        std::printf("a steady writer writes to the same file system all along, never flushing\n");
    }
    std::printf("\n");
    std::fflush(stdout);

    const Tool installer{"installer", {o.installer}};
    const Tool mover{"safe mover", {bench, "--reference", "mover"}};
    const Tool named_mover{"safe mover, named", {bench, "--reference", "named-mover"}};
    // sorts is false, so measure() skips check_sorted for the floor.
    const Tool floor{"flush floor", {bench, "--reference", "floor"}, false};
    bool table_started = false;
    // The small kit's installer and references (indexes into its tools),
    // and for each its wall time and counts per file.
    const std::size_t compared[] = {0, 3, 4, 5, 6};
    const char* compared_names[] = {"installer", "safe mover", "safe mover, named", "flush floor", "baseline"};
    const int references = o.baseline.empty() ? 4 : 5;
    // One slot for each entry of compared; only the first `references` slots are filled and
    // printed.
    double small_ms[5] = {}, small_calls[5] = {}, small_flushes[5] = {}, small_discards[5] = {}, small_spread[5] = {},
           small_writer[5] = {};
    double small_coreutils_ms = 0, small_cpu_ms = 0;
    std::size_t small_count = 0;
    double worst_spread = 0;
    long peak = 0;
    // Building a kit only lists names and sizes; the files are written in measure(), so an
    // unwanted kit costs nothing.
    for (const Kit& kit : {small_kit(o.quick, o.headers), large_kit(o.quick), mixed_kit(o.quick)}) {
        if (!wanted(o, kit.name)) continue;
        if (!table_started) {
            std::printf(
                "| kit | files | installer s | coreutils s | mv s | installer / coreutils | installer cpu s | "
                "installer peak KiB |\n");
            std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
            table_started = true;
        }
        // Fixes r[0], r[1] and r[2] as installer, coreutils and mv for the row printed below.
        std::vector<Tool> tools = {installer, {"coreutils", coreutils_command(kit)}, {"mv", mv_command(kit)}};
        // Matched by name, so this must stay equal to the name that small_kit gives.
        const bool is_small = kit.name == "small headers";
        if (is_small) tools.insert(tools.end(), {mover, named_mover, floor});
        if (is_small && !o.baseline.empty()) tools.push_back({"baseline", {o.baseline}});
        const auto r = measure(kit, tools, work, o.reps);
        std::fprintf(stderr, "\n");
        for (const auto& each : r) worst_spread = std::max(worst_spread, each.spread());
        // Only the installer's peak counts toward the largest peak.
        peak = std::max(peak, r[0].peak());
        std::printf("| %s | %s | %.3f | %.3f | %.3f | %.2f | %.3f | %ld |\n", kit.name.c_str(), kit.what.c_str(),
                    r[0].wall(), r[1].wall(), r[2].wall(), r[0].wall() / r[1].wall(), r[0].cpu(), r[0].peak());
        std::fflush(stdout);
        if (is_small) {
            small_count = kit.files.size();
            small_coreutils_ms = per_file_ms(r[1].wall(), small_count);
            small_cpu_ms = per_file_ms(r[0].cpu(), small_count);
            for (int t = 0; t < references; ++t) {
                small_ms[t] = per_file_ms(r[compared[t]].wall(), small_count);
                small_flushes[t] = r[compared[t]].flushes();
                small_discards[t] = r[compared[t]].discards();
                small_spread[t] = r[compared[t]].spread();
                small_writer[t] = r[compared[t]].writer();
                // A separate strace run that is not timed. It returns -1 without strace, which
                // prints as "n/a".
                small_calls[t] = static_cast<double>(count_flush_calls(tools[compared[t]], kit, work));
            }
        }
    }

    // The empty kit: what a run costs beyond starting a process at all.
    Kit empty{"empty", "no files", {}};
    // Two empty Results, so that the checks on e[0].samples below work when the empty kit was not
    // asked for; peak() of an empty Result is 0.
    std::vector<Result> e(2);
    if (wanted(o, empty.name)) {
        e = measure(empty, {installer, {"start-up", {o.startup}}}, work, o.empty_reps);
        std::fprintf(stderr, "\n");
    }

    // Nonzero only when the small kit ran.
    if (small_count != 0) {
        std::printf("\nsmall headers, per file (coreutils %.3f ms, installer cpu %.3f ms):\n\n", small_coreutils_ms,
                    small_cpu_ms);
        std::printf(
            "| per file | ms | spread | installer / this | fsync calls (strace) | disk cache flushes | discards | "
            "writer MiB/s |\n"
            "|---|---:|---:|---:|---:|---:|---:|---:|\n");
        for (int t = 0; t < references; ++t) {
            char writer[32] = "n/a";
            if (small_writer[t] >= 0) std::snprintf(writer, sizeof writer, "%.1f", small_writer[t]);
            // "installer / this" is the installer's ms divided by this row's, so the installer's
            // own row reads 1.00.
            std::printf("| %s | %.3f | %.0f%% | %.2f | %s | %s | %s | %s |\n", compared_names[t], small_ms[t],
                        small_spread[t] * 100, small_ms[0] / small_ms[t],
                        count_per_file(small_calls[t], small_count).c_str(),
                        count_per_file(small_flushes[t], small_count).c_str(),
                        count_per_file(small_discards[t], small_count).c_str(), writer);
        }
        std::printf("\n");
    }
    if (!e[0].samples.empty())
        std::printf(
            "empty kit (%d runs): installer cpu %.3f ms, wall %.3f ms; bare start-up cpu %.3f ms, wall %.3f ms; "
            "beyond start-up cpu %.3f ms; installer peak %ld KiB (start-up alone %ld KiB)\n",
            o.empty_reps, e[0].cpu() * 1e3, e[0].wall() * 1e3, e[1].cpu() * 1e3, e[1].wall() * 1e3,
            (e[0].cpu() - e[1].cpu()) * 1e3, e[0].peak(), e[1].peak());
    if (table_started || !e[0].samples.empty())
        std::printf(
            "largest installer peak over all kits: %ld KiB; widest spread of one tool's runs: %.0f%% of its median\n",
            std::max(peak, e[0].peak()), worst_spread * 100);

    // Scale: the installer alone on ever larger kits of small headers.
    if (wanted(o, "scale")) {
        std::printf("\n| headers | installer s | per file ms | peak KiB | spread |\n|---:|---:|---:|---:|---:|\n");
        std::fflush(stdout);
        const int sizes[] = {100, 1000, 10000, 30000};
        long first_peak = 0, last_peak = 0;
        int first = 0, last = 0;
        for (int n : sizes) {
            // With --quick the sizes become 1, 10, 100 and 300.
            if (o.quick) n /= 100;
            const Kit kit = scale_kit(n);
            const auto r = measure(kit, {installer}, work, o.scale_reps);
            std::fprintf(stderr, "\n");
            std::printf("| %d | %.3f | %.3f | %ld | %.0f%% |\n", n, r[0].wall(), per_file_ms(r[0].wall(), n),
                        r[0].peak(), r[0].spread() * 100);
            std::fflush(stdout);
            // first is set once, at the first size; last follows each size. For example, 4000 KiB
            // at 100 headers and 10000 KiB at 30000 headers gives 6000 * 1024 / 29900, about 205.5
            // bytes a file.
            if (first == 0) first = n, first_peak = r[0].peak();
            last = n, last_peak = r[0].peak();
        }
        std::printf("peak memory grows by %.1f bytes a file from %d to %d headers\n",
                    static_cast<double>(last_peak - first_peak) * 1024 / (last - first), first, last);
    }
    // Three rounds unless --quick or --reps is given.
    if (wanted(o, "flushes")) compare_flushes(o, bench, work, o.quick || reps_given ? o.reps : 3);
    // Does nothing when no writer is running.
    stop_writer(work);
    // output.txt holds the last tool's captured output. rmdir fails quietly if anything else is
    // still in the directory.
    unlink((work + "/output.txt").c_str());
    rmdir(work.c_str());
    return 0;
}
