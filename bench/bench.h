// What the benchmark's parts share: the kits it generates (kits.cpp), the
// tools it times and the references it runs itself (tools.cpp), and the
// timing of a tool on fresh copies of a kit (timing.cpp); bench.cpp is the
// driver that prints the tables.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct File {
    std::string name;
    long long size;
};

struct Kit {
    std::string name;
    std::string what;
    std::vector<File> files;  // every file of the kit, matching or not
};

// A competitor: a program run in the kit.
struct Tool {
    std::string name;
    std::vector<std::string> argv;
    bool sorts = true;  // whether it leaves the kit sorted, to be checked
};

struct Sample {
    double wall = 0;     // seconds
    double cpu = 0;      // user + system seconds of the tool and its children
    long peak = 0;       // KiB, the largest single process
    long flushes = 0;    // cache flushes the kits' disk was asked for during the run
    long discards = 0;   // discard requests it was sent
    long flush_ms = 0;   // milliseconds the disk spent on those cache flushes
    double writer = -1;  // MiB/s the steady writer wrote during the run; -1 without one
};

// The samples of one tool on one kit, summed up.
struct Result {
    std::vector<Sample> samples;
    double wall() const;      // median
    double cpu() const;       // median
    double spread() const;    // (max - min) / median of the wall times
    long peak() const;        // the largest
    double flushes() const;   // median; negative when unknown
    double discards() const;  // median; negative when unknown
    double flush_ms() const;  // median; negative when unknown
    double writer() const;    // median MiB/s of the steady writer; negative without one
};

// Says what failed, with errno, and exits with 2.
[[noreturn]] void die(const std::string& what);

// --- kits.cpp: the kits and the check that a tool sorted one ---------------

bool ends_with(const std::string& s, const char* tail);
// What the installer moves and where (INCLUDE, LIB), or nullptr.
const char* target_of(const std::string& name);
// headers: how many (0: the default, 2000, or 200 when quick).
Kit small_kit(bool quick, int headers = 0);
Kit large_kit(bool quick);
Kit mixed_kit(bool quick);
// n headers of 4 KiB, for the installer alone.
Kit scale_kit(int n);
// Writes the kit's files into a new directory dir.
void generate(const Kit& kit, const std::string& dir);
// Empty when the tool sorted the kit in dir; else what is wrong.
std::string check_sorted(const Kit& kit, const std::string& dir);

// --- tools.cpp: what the installer is timed against --------------------------

std::vector<std::string> coreutils_command(const Kit& kit);
std::vector<std::string> mv_command(const Kit& kit);
// The references, run by the benchmark itself in the kit (bench
// --reference floor|mover|named-mover|batch-mover); 0 when they succeed.
int flush_floor();
int safe_mover(bool named);
int batch_mover();

// --- timing.cpp: running and timing tools ---------------------------------------

// Runs argv quietly and waits; false when it fails.
bool run_quiet(const std::vector<std::string>& args);
// The first line a shell command prints, without its line end.
std::string read_line(const char* command);
// From now on, counts the cache flushes and discards of the disk under path.
void watch_disk(const std::string& path);
// Where the disk under path keeps its blocks, when it is a loop device: its
// image file and the file system that holds it; else empty.
std::string backing_store(const std::string& path);
double median(std::vector<double> v);
// Runs every tool reps times on fresh copies of the kit in work.
std::vector<Result> measure(const Kit& kit, const std::vector<Tool>& tools, const std::string& work, int reps);
// Starts a process that writes to a file in dir without pause and never
// flushes, and stops it; while it runs, each timed run prints the writer's
// throughput during it.
void start_writer(const std::string& dir);
void stop_writer(const std::string& dir);
// The fsync and fdatasync calls a tool makes on the kit; -1 without strace.
long count_flush_calls(const Tool& tool, const Kit& kit, const std::string& work);

}  // namespace bench
