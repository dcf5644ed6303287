// Running the tools and timing them: each run on a fresh copy of the kit,
// flushed before, with its wall and processor time, peak memory and the
// disk's cache flushes and discards.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bench.h"

namespace bench {

namespace {

// Flushes the whole file system of path, so that every timed run starts with
// nothing dirty of its own preparation.
void flush_file_system(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0) die("syncfs " + path);
    close(fd);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// The block device under path as its directory in /sys (empty when there is
// none, as on a RAM file system).
std::string device_of(const std::string& path) {
    std::string source = read_line(("findmnt -no SOURCE -T '" + path + "' 2>/dev/null").c_str());
    source = source.substr(0, source.find('['));  // a btrfs subvolume follows in brackets
    const std::string name = source.substr(source.rfind('/') + 1);
    const std::string dir = "/sys/class/block/" + name;
    return !name.empty() && access((dir + "/stat").c_str(), R_OK) == 0 ? dir : "";
}

// Cache flushes and discards the kits' disk has completed so far, and the
// milliseconds its flushes took; -1 unknown. The stat file's 17 fields
// (Documentation/block/stat.rst) have discard I/Os 12th, flush I/Os 16th
// and flush ticks 17th; kernels before 5.5 have no flush fields.
std::string device_stat;
void disk_counters(long* flushes, long* discards, long* flush_ms) {
    *flushes = *discards = *flush_ms = -1;
    FILE* f = device_stat.empty() ? nullptr : std::fopen(device_stat.c_str(), "r");
    if (f == nullptr) return;
    long v[17] = {};
    int n = 0;
    while (n < 17 && std::fscanf(f, "%ld", &v[n]) == 1) ++n;
    std::fclose(f);
    if (n >= 12) *discards = v[11];
    if (n >= 17) *flushes = v[15], *flush_ms = v[16];
}

// The bytes the steady writer has written so far, in memory it shares with
// the benchmark; null while there is no writer.
volatile long long* writer_bytes;
pid_t writer_pid;

Sample time_tool(const Tool& tool, const Kit& kit, const std::string& dir, const std::string& output) {
    long flushes_before, discards_before, flush_ms_before;
    disk_counters(&flushes_before, &discards_before, &flush_ms_before);
    const long long written_before = writer_bytes != nullptr ? *writer_bytes : 0;
    const double start = now();
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
        // Without a display the installer's box is one line on stdout.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        std::vector<char*> argv;
        for (const auto& a : tool.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status;
    rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) die("wait4");
    Sample s;
    s.wall = now() - start;
    s.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    s.peak = usage.ru_maxrss;
    long flushes_after, discards_after, flush_ms_after;
    disk_counters(&flushes_after, &discards_after, &flush_ms_after);
    s.flushes = flushes_before < 0 ? -1 : flushes_after - flushes_before;
    s.discards = discards_before < 0 ? -1 : discards_after - discards_before;
    s.flush_ms = flush_ms_before < 0 ? -1 : flush_ms_after - flush_ms_before;
    s.writer = writer_bytes != nullptr ? static_cast<double>(*writer_bytes - written_before) / (1 << 20) / s.wall : -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: %s failed on the %s kit (status %d); its output is in %s\n", tool.name.c_str(),
                     kit.name.c_str(), status, output.c_str());
        std::exit(1);
    }
    return s;
}

}  // namespace

// Runs argv quietly and waits; false when it fails.
bool run_quiet(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_line(const char* command) {
    std::string text;
    if (FILE* p = popen(command, "r")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, p)) text = buffer;
        pclose(p);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void watch_disk(const std::string& path) {
    const std::string dir = device_of(path);
    device_stat = dir.empty() ? "" : dir + "/stat";
}

std::string backing_store(const std::string& path) {
    const std::string dir = device_of(path);
    if (dir.empty()) return "";
    std::string image;
    if (FILE* f = std::fopen((dir + "/loop/backing_file").c_str(), "r")) {
        char line[4096];
        if (std::fgets(line, sizeof line, f)) image = line;
        std::fclose(f);
    }
    while (!image.empty() && image.back() == '\n') image.pop_back();
    if (image.empty()) return "";
    const std::string holder = read_line(
        ("findmnt -no FSTYPE,SOURCE,OPTIONS -T \"$(dirname '" + image + "')\" 2>/dev/null | tr -s ' '").c_str());
    return image + ", on " + holder;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Result::wall() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.wall);
    return median(v);
}

double Result::cpu() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.cpu);
    return median(v);
}

double Result::spread() const {
    double lo = 1e300, hi = 0;
    for (const auto& s : samples) lo = std::min(lo, s.wall), hi = std::max(hi, s.wall);
    return (hi - lo) / wall();
}

long Result::peak() const {
    long p = 0;
    for (const auto& s : samples) p = std::max(p, s.peak);
    return p;
}

double Result::flushes() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(static_cast<double>(s.flushes));
    return median(v);
}

double Result::discards() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(static_cast<double>(s.discards));
    return median(v);
}

double Result::flush_ms() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(static_cast<double>(s.flush_ms));
    return median(v);
}

double Result::writer() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.writer);
    return median(v);
}

// Runs every tool reps times on fresh copies of the kit, in turn and in a
// rotating order, so that a drift in the machine's speed hits all alike.
std::vector<Result> measure(const Kit& kit, const std::vector<Tool>& tools, const std::string& work, int reps) {
    const std::string master = work + "/master";
    const std::string run = work + "/run";
    const std::string output = work + "/output.txt";
    run_quiet({"rm", "-rf", master});
    generate(kit, master);
    std::vector<Result> results(tools.size());
    for (int rep = 0; rep < reps; ++rep) {
        for (std::size_t k = 0; k < tools.size(); ++k) {
            const std::size_t t = (k + static_cast<std::size_t>(rep)) % tools.size();
            if (!run_quiet({"rm", "-rf", run}) || !run_quiet({"cp", "-a", master, run})) die("prepare " + run);
            flush_file_system(run);
            results[t].samples.push_back(time_tool(tools[t], kit, run, output));
            if (writer_bytes != nullptr)
                std::printf("  %s, round %d: %.3f s, the writer %.1f MiB/s meanwhile\n", tools[t].name.c_str(), rep + 1,
                            results[t].samples.back().wall, results[t].samples.back().writer);
            if (!tools[t].sorts) continue;  // the floor does not sort anything
            const std::string problem = check_sorted(kit, run);
            if (!problem.empty()) {
                std::fprintf(stderr, "bench: after %s on the %s kit, %s\n", tools[t].name.c_str(), kit.name.c_str(),
                             problem.c_str());
                std::exit(1);
            }
        }
        std::fprintf(stderr, ".");
    }
    run_quiet({"rm", "-rf", master, run});
    return results;
}

// A process that writes to a file in dir without pause, 1 MiB at a time,
// starting again at its beginning every 256 MiB, and never flushes: another
// program's steady load on the same file system, whose dirty data a flush
// of the whole file system has to write.
void start_writer(const std::string& dir) {
    void* shared = mmap(nullptr, sizeof(long long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) die("mmap");
    writer_bytes = static_cast<volatile long long*>(shared);
    *writer_bytes = 0;
    const std::string path = dir + "/writer.dat";
    writer_pid = fork();
    if (writer_pid < 0) die("fork");
    if (writer_pid == 0) {
        // Gone with the benchmark, however that ends.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() == 1) _exit(1);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) _exit(1);
        static char block[1 << 20];
        std::memset(block, 'w', sizeof block);
        for (long long offset = 0;; offset = (offset + sizeof block) % (256LL << 20)) {
            if (pwrite(fd, block, sizeof block, offset) != static_cast<ssize_t>(sizeof block)) _exit(1);
            *writer_bytes = *writer_bytes + static_cast<long long>(sizeof block);
        }
    }
}

void stop_writer(const std::string& dir) {
    if (writer_bytes == nullptr) return;
    kill(writer_pid, SIGKILL);
    waitpid(writer_pid, nullptr, 0);
    unlink((dir + "/writer.dat").c_str());
    writer_bytes = nullptr;
}

// The fsync and fdatasync calls a tool makes on a fresh copy of the kit,
// counted by strace in a run of its own that is not timed; -1 without strace.
long count_flush_calls(const Tool& tool, const Kit& kit, const std::string& work) {
    static const bool have_strace = run_quiet({"sh", "-c", "command -v strace >/dev/null"});
    if (!have_strace) return -1;
    const std::string master = work + "/master", run = work + "/run", counts = work + "/strace.txt";
    run_quiet({"rm", "-rf", master, run});
    generate(kit, master);
    if (!run_quiet({"cp", "-a", master, run})) die("prepare " + run);
    Tool traced = tool;
    // LeakSanitizer stops a sanitizer build that runs under ptrace.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string options = "ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0";
    traced.argv.insert(traced.argv.begin(),
                       {"env", options, "strace", "-f", "-c", "-o", counts, "-e", "trace=fsync,fdatasync"});
    time_tool(traced, kit, run, work + "/output.txt");
    long calls = 0;
    if (FILE* f = std::fopen(counts.c_str(), "r")) {
        // Lines of "% time, seconds, usecs/call, calls, [errors,] syscall".
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            std::vector<std::string> words;
            for (char* w = std::strtok(line, " \n"); w != nullptr; w = std::strtok(nullptr, " \n")) words.push_back(w);
            if (words.size() >= 5 && (words.back() == "fsync" || words.back() == "fdatasync"))
                calls += std::atol(words[3].c_str());
        }
        std::fclose(f);
    }
    run_quiet({"rm", "-rf", master, run, counts});
    return calls;
}

}  // namespace bench
