// Times the installer against what a user would do instead: coreutils with
// the same safety (copy, one flush, delete) and a plain rename, on kits it
// generates, alternating the tools and taking medians.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct File {
    std::string name;
    long long size;
};

struct Kit {
    std::string name;
    std::string what;
    std::vector<File> files;  // every file of the kit, matching or not
};

struct Options {
    int reps = 5;
    int empty_reps = 31;
    bool quick = false;
    std::string kits = "small,large,mixed,empty";
    int scale_reps = 3;
    std::string parent;
    std::string installer;
    std::string startup;
    std::string baseline;  // another build of the installer, compared on the small kit
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

bool ends_with(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// What the installer moves and where; the kits use lower-case names only, so
// the case-sensitive shell globs see the same files.
const char* target_of(const std::string& name) {
    if (ends_with(name, ".h")) return "INCLUDE";
    if (ends_with(name, ".lib")) return "LIB";
    return nullptr;
}

// A fast generator: the data only has to be incompressible and distinct.
unsigned long long next_random(unsigned long long& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

void write_file(const std::string& path, long long size, unsigned long long seed) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + path);
    static unsigned long long block[1 << 13];  // 64 KiB
    unsigned long long state = seed * 2654435761ULL + 1;
    for (long long done = 0; done < size;) {
        for (auto& word : block) word = next_random(state);
        const std::size_t n = static_cast<std::size_t>(std::min<long long>(size - done, sizeof block));
        if (write(fd, block, n) != static_cast<ssize_t>(n)) die("write " + path);
        done += static_cast<long long>(n);
    }
    close(fd);
}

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

// Flushes the whole file system of path, so that every timed run starts with
// nothing dirty of its own preparation.
void flush_file_system(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0) die("syncfs " + path);
    close(fd);
}

Kit small_kit(bool quick) {
    Kit kit{"small headers", "", {}};
    const int count = quick ? 200 : 2000;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "part%04d.h", i);
        kit.files.push_back({name, 4096});
    }
    kit.what = std::to_string(count) + " x 4 KiB";
    return kit;
}

Kit large_kit(bool quick) {
    Kit kit{"large libraries", "", {}};
    const int count = quick ? 2 : 6;
    const long long size = quick ? (1LL << 20) : (48LL << 20);
    for (int i = 0; i < count; ++i) kit.files.push_back({"engine" + std::to_string(i) + ".lib", size});
    kit.what = std::to_string(count) + " x " + std::to_string(size >> 20) + " MiB";
    return kit;
}

// Shaped like a real distribution: many headers of spread-out sizes, a
// handful of libraries from small import libraries to large static ones, and
// files that stay where they are.
Kit mixed_kit(bool quick) {
    Kit kit{"mixed distribution", "", {}};
    unsigned long long state = 0x9e3779b97f4a7c15ULL;
    const int headers = quick ? 40 : 400;
    for (int i = 0; i < headers; ++i) {
        // 200 B to about 200 KiB, most of them a few KiB.
        const double spread = static_cast<double>(next_random(state) % 1000) / 1000.0;
        const long long size = static_cast<long long>(200.0 * std::pow(1000.0, spread * spread));
        kit.files.push_back({"api" + std::to_string(i) + ".h", size});
    }
    const long long libs[] = {16 << 10, 96 << 10, 700 << 10, 3 << 20, 12 << 20, 40 << 20};
    int i = 0;
    for (long long size : libs) {
        if (quick && size > (1 << 20)) size >>= 6;
        kit.files.push_back({"korlib" + std::to_string(i++) + ".lib", size});
    }
    kit.files.push_back({"readme.txt", 6 << 10});
    kit.files.push_back({"license.txt", 11 << 10});
    kit.files.push_back({"korlib.dll", quick ? 64 << 10 : 5 << 20});
    long long matching = 0, bytes = 0;
    for (const auto& f : kit.files)
        if (target_of(f.name)) ++matching, bytes += f.size;
    kit.what = std::to_string(headers) + " .h, " + std::to_string(std::size(libs)) + " .lib, 3 others; " +
               std::to_string(bytes >> 20) + " MiB moved";
    return kit;
}

void generate(const Kit& kit, const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) != 0) die("mkdir " + dir);
    unsigned long long seed = 1;
    for (const auto& f : kit.files) write_file(dir + "/" + f.name, f.size, seed++);
}

// Whether the tool sorted the kit: every matching file in its target with
// its size, nothing matching left behind, every other file in place.
std::string check_sorted(const Kit& kit, const std::string& dir) {
    for (const auto& f : kit.files) {
        const char* target = target_of(f.name);
        struct stat st;
        const std::string moved = dir + "/" + (target ? std::string(target) + "/" : "") + f.name;
        if (stat(moved.c_str(), &st) != 0) return f.name + " is not at " + moved;
        if (st.st_size != f.size) return moved + " has the wrong size";
        if (target && access((dir + "/" + f.name).c_str(), F_OK) == 0) return f.name + " was left behind";
    }
    return "";
}

struct Sample {
    double wall = 0;    // seconds
    double cpu = 0;     // user + system seconds of the tool and its children
    long peak = 0;      // KiB, the largest single process
    long flushes = 0;   // cache flushes the kits' disk was asked for during the run
    long discards = 0;  // discard requests it was sent
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// A competitor: a program run in the kit.
struct Tool {
    std::string name;
    std::vector<std::string> argv;
    bool sorts = true;  // whether it leaves the kit sorted, to be checked
};

// The kit's files that a reference moves: the headers in the current
// directory, with their sizes.
std::vector<File> headers_here() {
    std::vector<File> files;
    DIR* d = opendir(".");
    if (d == nullptr) _exit(1);
    while (const dirent* e = readdir(d)) {
        struct stat st;
        if (ends_with(e->d_name, ".h") && stat(e->d_name, &st) == 0) files.push_back({e->d_name, st.st_size});
    }
    closedir(d);
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
    return files;
}

// The flush floor: for each header, write its size into INCLUDE, flush the
// file, flush the directory. The least a durable write of each file can do;
// it moves nothing, and on a file system with a journal one flush of a new
// file commits its name too, so it counts one commit where a move needs two.
int flush_floor() {
    mkdir("INCLUDE", 0777);
    const int directory = open("INCLUDE", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    static char data[1 << 16];
    for (const auto& f : headers_here()) {
        const int fd = open(("INCLUDE/" + f.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, data, std::min<std::size_t>(f.size, sizeof data)) < 0 || fsync(fd) != 0 ||
            fsync(directory) != 0)
            return 1;
        close(fd);
    }
    return 0;
}

// The safe mover: the least a move that survives a power cut at any moment
// can do, file by file. The copy is written to an unnamed file and flushed,
// then named, then its directory flushed, and only then the source goes:
// two points at which the program waits for the disk, in this order, since
// a file system may otherwise keep the delete and lose the copy. Where the
// file system keeps no journal, the copy's link count reaches the disk only
// when its inode is written again, which no flush here forces: there it is
// not safe, and the same mover with a temporary name (named, below) is the
// least that is: the file is created with its link, flushed, renamed into
// place, and the directory flushed.
int safe_mover(bool named) {
    mkdir("INCLUDE", 0777);
    const int directory = open("INCLUDE", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    static char data[1 << 16];
    for (const auto& f : headers_here()) {
        const std::string temporary = ".bench-" + f.name + ".tmp";
        const int in = open(f.name.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = named ? openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)
                              : openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (in < 0 || out < 0) return 1;
        for (ssize_t n; (n = read(in, data, sizeof data)) != 0;)
            if (n < 0 || write(out, data, static_cast<std::size_t>(n)) != n) return 1;
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", out);
        if (fsync(out) != 0) return 1;
        const int put = named ? renameat(directory, temporary.c_str(), directory, f.name.c_str())
                              : linkat(AT_FDCWD, self, directory, f.name.c_str(), AT_SYMLINK_FOLLOW);
        if (put != 0 || fsync(directory) != 0 || unlink(f.name.c_str()) != 0) return 1;
        close(in);
        close(out);
    }
    return 0;
}

// The block device under path, for its counters in /sys (empty when there
// is none, as on a RAM file system).
std::string device_of(const std::string& path);

// Cache flushes and discards the kits' disk has done so far; -1 unknown.
std::string device_stat;
void disk_counters(long* flushes, long* discards) {
    *flushes = *discards = -1;
    FILE* f = device_stat.empty() ? nullptr : std::fopen(device_stat.c_str(), "r");
    if (f == nullptr) return;
    long v[17] = {};
    int n = 0;
    while (n < 17 && std::fscanf(f, "%ld", &v[n]) == 1) ++n;
    std::fclose(f);
    if (n >= 16) *discards = v[11], *flushes = v[15];
}

Sample time_tool(const Tool& tool, const Kit& kit, const std::string& dir, const std::string& output) {
    long flushes_before, discards_before;
    disk_counters(&flushes_before, &discards_before);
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
    long flushes_after, discards_after;
    disk_counters(&flushes_after, &discards_after);
    s.flushes = flushes_before < 0 ? -1 : flushes_after - flushes_before;
    s.discards = discards_before < 0 ? -1 : discards_after - discards_before;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: %s failed on the %s kit (status %d); its output is in %s\n", tool.name.c_str(),
                     kit.name.c_str(), status, output.c_str());
        std::exit(1);
    }
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Result {
    std::vector<Sample> samples;
    double wall() const {
        std::vector<double> v;
        for (const auto& s : samples) v.push_back(s.wall);
        return median(v);
    }
    double cpu() const {
        std::vector<double> v;
        for (const auto& s : samples) v.push_back(s.cpu);
        return median(v);
    }
    double spread() const {  // (max - min) / median of the wall times
        double lo = 1e300, hi = 0;
        for (const auto& s : samples) lo = std::min(lo, s.wall), hi = std::max(hi, s.wall);
        return (hi - lo) / wall();
    }
    long peak() const {
        long p = 0;
        for (const auto& s : samples) p = std::max(p, s.peak);
        return p;
    }
    double flushes() const {  // median; negative when unknown
        std::vector<double> v;
        for (const auto& s : samples) v.push_back(static_cast<double>(s.flushes));
        return median(v);
    }
    double discards() const {
        std::vector<double> v;
        for (const auto& s : samples) v.push_back(static_cast<double>(s.discards));
        return median(v);
    }
};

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

// The coreutils way with the same safety: copy each pattern, flush once,
// then delete the originals.
std::vector<std::string> coreutils_command(const Kit& kit) {
    bool h = false, lib = false;
    for (const auto& f : kit.files) {
        if (ends_with(f.name, ".h")) h = true;
        if (ends_with(f.name, ".lib")) lib = true;
    }
    std::string script = "mkdir -p INCLUDE LIB";
    if (h) script += " && cp -f -- *.h INCLUDE/";
    if (lib) script += " && cp -f -- *.lib LIB/";
    script += " && sync -f . && rm -f -- *.h *.lib";
    return {"sh", "-c", script};
}

std::vector<std::string> mv_command(const Kit& kit) {
    bool h = false, lib = false;
    for (const auto& f : kit.files) {
        if (ends_with(f.name, ".h")) h = true;
        if (ends_with(f.name, ".lib")) lib = true;
    }
    std::string script = "mkdir -p INCLUDE LIB";
    if (h) script += " && mv -f -- *.h INCLUDE/";
    if (lib) script += " && mv -f -- *.lib LIB/";
    return {"sh", "-c", script};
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

std::string device_of(const std::string& path) {
    std::string source = read_line(("findmnt -no SOURCE -T '" + path + "' 2>/dev/null").c_str());
    source = source.substr(0, source.find('['));  // a btrfs subvolume follows in brackets
    const std::string name = source.substr(source.rfind('/') + 1);
    const std::string stat = "/sys/class/block/" + name + "/stat";
    return !name.empty() && access(stat.c_str(), R_OK) == 0 ? stat : "";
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

void print_machine(const std::string& work) {
    utsname u;
    uname(&u);
    std::string cpu = read_line("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'");
    std::string fs = read_line(("df -T '" + work + "' | awk 'NR==2 {print $2 \" on \" $1}'").c_str());
    std::string coreutils = read_line("cp --version | head -n1");
    std::string load = read_line("cut -d' ' -f1-3 /proc/loadavg");
    std::printf("machine: %s, %ld cores, %ld MiB; %s %s; kits on %s (%s); %s; load average %s\n", cpu.c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), sysconf(_SC_PHYS_PAGES) / 1024 * sysconf(_SC_PAGESIZE) / 1024, u.sysname,
                u.release, fs.c_str(), work.c_str(), coreutils.c_str(), load.c_str());
}

// Whether the kit, known by the first word of its name, was asked for.
bool wanted(const Options& o, const std::string& kit) {
    const std::string word = kit.substr(0, kit.find(' '));
    return ("," + o.kits + ",").find("," + word + ",") != std::string::npos;
}

void usage() {
    std::fprintf(
        stderr,
        "usage: bench --installer PATH --startup PATH [--baseline PATH] [--reps N] [--dir PARENT] [--kits LIST]\n"
        "             [--quick]\n"
        "  --installer  the installer built for this system (build/native/setup)\n"
        "  --startup    a program that only starts and exits, linked like the installer\n"
        "  --baseline   another build of the installer, timed beside it on the small kit\n"
        "  --reps N     runs of each tool on each kit (default 5; the scale kits 3)\n"
        "  --dir PARENT where the kits are made (default $TMPDIR, else /var/tmp): use a real disk\n"
        "  --kits LIST  which kits, of small,large,mixed,empty,scale (default all but scale);\n"
        "               scale: the installer alone on 100, 1000, 10000 and 30000 headers\n"
        "  --quick      tiny kits and one run each, to check that everything works\n");
    std::exit(2);
}

// Per file of a kit, in milliseconds.
double per_file_ms(double seconds, std::size_t files) { return seconds * 1e3 / static_cast<double>(files); }

// A count per file, or "n/a" where it could not be counted.
std::string count_per_file(double count, std::size_t files) {
    if (count < 0) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", count / static_cast<double>(files));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // The references, run by the benchmark itself in the kit.
    if (argc == 3 && std::strcmp(argv[1], "--reference") == 0) {
        if (std::strcmp(argv[2], "floor") == 0) return flush_floor();
        if (std::strcmp(argv[2], "mover") == 0) return safe_mover(false);
        if (std::strcmp(argv[2], "named-mover") == 0) return safe_mover(true);
        usage();
    }
    Options o;
    bool reps_given = false;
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
        else
            usage();
    }
    if (o.installer.empty() || o.startup.empty()) usage();
    if (o.quick) o.reps = 1, o.empty_reps = 3;
    if (o.quick || reps_given) o.scale_reps = o.reps;
    for (std::string* path : {&o.installer, &o.startup, &o.baseline}) {
        if (path->empty()) continue;
        char* real = realpath(path->c_str(), nullptr);
        if (real == nullptr) die(*path);
        *path = real;
        std::free(real);
    }
    char* self = realpath("/proc/self/exe", nullptr);
    if (self == nullptr) die("/proc/self/exe");
    const std::string bench = self;
    std::free(self);
    if (o.parent.empty()) o.parent = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/var/tmp";
    std::string work = o.parent + "/korimba-bench-XXXXXX";
    if (mkdtemp(work.data()) == nullptr) die("mkdtemp in " + o.parent);
    device_stat = device_of(work);

    print_machine(work);
    std::printf("median of %d alternating runs per tool; each run on a fresh copy of the kit, flushed before\n\n",
                o.reps);
    std::fflush(stdout);

    const Tool installer{"installer", {o.installer}};
    const Tool mover{"safe mover", {bench, "--reference", "mover"}};
    const Tool named_mover{"safe mover, named", {bench, "--reference", "named-mover"}};
    const Tool floor{"flush floor", {bench, "--reference", "floor"}, false};
    bool table_started = false;
    // The small kit's installer and references (indexes into its tools),
    // and for each its wall time and counts per file.
    const std::size_t compared[] = {0, 3, 4, 5, 6};
    const char* compared_names[] = {"installer", "safe mover", "safe mover, named", "flush floor", "baseline"};
    const int references = o.baseline.empty() ? 4 : 5;
    double small_ms[5] = {}, small_calls[5] = {}, small_flushes[5] = {}, small_discards[5] = {};
    double small_coreutils_ms = 0, small_cpu_ms = 0;
    std::size_t small_count = 0;
    double worst_spread = 0;
    long peak = 0;
    for (const Kit& kit : {small_kit(o.quick), large_kit(o.quick), mixed_kit(o.quick)}) {
        if (!wanted(o, kit.name)) continue;
        if (!table_started) {
            std::printf(
                "| kit | files | installer s | coreutils s | mv s | installer / coreutils | installer cpu s | "
                "installer peak KiB |\n");
            std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
            table_started = true;
        }
        std::vector<Tool> tools = {installer, {"coreutils", coreutils_command(kit)}, {"mv", mv_command(kit)}};
        const bool is_small = kit.name == "small headers";
        if (is_small) tools.insert(tools.end(), {mover, named_mover, floor});
        if (is_small && !o.baseline.empty()) tools.push_back({"baseline", {o.baseline}});
        const auto r = measure(kit, tools, work, o.reps);
        std::fprintf(stderr, "\n");
        for (const auto& each : r) worst_spread = std::max(worst_spread, each.spread());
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
                small_calls[t] = static_cast<double>(count_flush_calls(tools[compared[t]], kit, work));
            }
        }
    }

    // The empty kit: what a run costs beyond starting a process at all.
    Kit empty{"empty", "no files", {}};
    std::vector<Result> e(2);
    if (wanted(o, empty.name)) {
        e = measure(empty, {installer, {"start-up", {o.startup}}}, work, o.empty_reps);
        std::fprintf(stderr, "\n");
    }

    if (small_count != 0) {
        std::printf("\nsmall headers, per file (coreutils %.3f ms, installer cpu %.3f ms):\n\n", small_coreutils_ms,
                    small_cpu_ms);
        std::printf(
            "| per file | ms | installer / this | fsync calls (strace) | disk cache flushes | discards |\n"
            "|---|---:|---:|---:|---:|---:|\n");
        for (int t = 0; t < references; ++t)
            std::printf("| %s | %.3f | %.2f | %s | %s | %s |\n", compared_names[t], small_ms[t],
                        small_ms[0] / small_ms[t], count_per_file(small_calls[t], small_count).c_str(),
                        count_per_file(small_flushes[t], small_count).c_str(),
                        count_per_file(small_discards[t], small_count).c_str());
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
            if (o.quick) n /= 100;
            Kit kit{"scale", std::to_string(n) + " x 4 KiB", {}};
            for (int i = 0; i < n; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "part%05d.h", i);
                kit.files.push_back({name, 4096});
            }
            const auto r = measure(kit, {installer}, work, o.scale_reps);
            std::fprintf(stderr, "\n");
            std::printf("| %d | %.3f | %.3f | %ld | %.0f%% |\n", n, r[0].wall(), per_file_ms(r[0].wall(), n),
                        r[0].peak(), r[0].spread() * 100);
            std::fflush(stdout);
            if (first == 0) first = n, first_peak = r[0].peak();
            last = n, last_peak = r[0].peak();
        }
        std::printf("peak memory grows by %.1f bytes a file from %d to %d headers\n",
                    static_cast<double>(last_peak - first_peak) * 1024 / (last - first), first, last);
    }
    unlink((work + "/output.txt").c_str());
    rmdir(work.c_str());
    return 0;
}
