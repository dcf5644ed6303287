// The kits the benchmark generates, and the check that a tool sorted one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "bench.h"

namespace bench {

namespace {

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

}  // namespace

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

Kit small_kit(bool quick, int headers) {
    Kit kit{"small headers", "", {}};
    const int count = headers > 0 ? headers : quick ? 200 : 2000;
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

Kit scale_kit(int n) {
    Kit kit{"scale", std::to_string(n) + " x 4 KiB", {}};
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "part%05d.h", i);
        kit.files.push_back({name, 4096});
    }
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

}  // namespace bench
