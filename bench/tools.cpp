// What the installer is timed against: coreutils and mv as a user would run
// them, and the references the benchmark runs itself in the kit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "bench.h"

namespace bench {

namespace {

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

}  // namespace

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

// The batch mover: the fewest flushes a move of many files can do when it
// may flush the whole file system, in three steps over the whole kit, each
// ended by one syncfs: every header written under a temporary name in
// INCLUDE, then every one renamed to its final name, then every source
// unlinked. A crash leaves each file in place or complete at its
// destination (or both, or as a temporary to remove), but the sources stay
// until the last copy is named: the floor for a whole kit, not a file at a
// time.
int batch_mover() {
    mkdir("INCLUDE", 0777);
    const int directory = open("INCLUDE", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return 1;
    static char data[1 << 16];
    const std::vector<File> files = headers_here();
    auto temporary = [](const File& f) { return ".bench-" + f.name + ".tmp"; };
    for (const auto& f : files) {
        const int in = open(f.name.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = openat(directory, temporary(f).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (in < 0 || out < 0) return 1;
        for (ssize_t n; (n = read(in, data, sizeof data)) != 0;)
            if (n < 0 || write(out, data, static_cast<std::size_t>(n)) != n) return 1;
        close(in);
        close(out);
    }
    if (syncfs(directory) != 0) return 1;
    for (const auto& f : files)
        if (renameat(directory, temporary(f).c_str(), directory, f.name.c_str()) != 0) return 1;
    if (syncfs(directory) != 0) return 1;
    for (const auto& f : files)
        if (unlink(f.name.c_str()) != 0) return 1;
    return syncfs(directory) == 0 ? 0 : 1;
}

}  // namespace bench
