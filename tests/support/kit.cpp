// Kits in the notation of tests/README.md.
#include "tests/support/kit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace {

void make_directories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    if (mkdir(path.c_str(), 0755) != 0 && !exists(path)) throw std::runtime_error("cannot make " + path);
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The relative paths of every entry under dir + "/" + prefix.
void collect(const std::string& dir, const std::string& prefix, std::vector<std::string>* paths) {
    for (const std::string& name : list_dir(dir + "/" + prefix)) {
        const std::string path = prefix + name;
        paths->push_back(path);
        struct stat st;
        if (lstat((dir + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) collect(dir, path + "/", paths);
    }
}

}  // namespace

void lay_out(const std::string& dir, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        // An entry with "=" is a file, whatever its content ends with.
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos && !entry.empty() && entry.back() == '/') {
            make_directories(dir + "/" + entry.substr(0, entry.size() - 1));
            continue;
        }
        const std::string path = entry.substr(0, equals);
        const std::string content = equals == std::string::npos ? base_name(path) : entry.substr(equals + 1);
        if (path.find('/') != std::string::npos) make_directories(dir + "/" + path.substr(0, path.rfind('/')));
        write_file(dir + "/" + path, content);
    }
}

std::string listing(const std::string& dir) {
    std::vector<std::string> paths;
    collect(dir, "", &paths);
    std::sort(paths.begin(), paths.end());
    std::string text;
    for (const std::string& path : paths) {
        const std::string full = dir + "/" + path;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            text += path + "/\n";
        } else if (S_ISREG(st.st_mode)) {
            const std::string content = read_file(full);
            text += content == base_name(path) ? path : path + "=" + content;
            text += (st.st_mode & 0222) == 0 ? " (read-only)\n" : "\n";
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(full.c_str(), target, sizeof target);
            text += path + " (link to " + std::string(target, n > 0 ? n : 0) + ")\n";
        } else {
            text += path + (S_ISFIFO(st.st_mode) ? " (fifo)\n" : S_ISSOCK(st.st_mode) ? " (socket)\n" : " (other)\n");
        }
    }
    return text;
}
