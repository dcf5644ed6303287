// Paths for the layer: the Windows form mapped to the POSIX one, a path
// split into its directory and its last component, and Windows' wildcard.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/posix/layer.h"

namespace posix_layer {

bool to_posix_path(const char* windows_path, char* out, std::size_t out_size) {
    std::size_t i = 0;
    for (; windows_path[i] != '\0'; ++i) {
        if (i + 1 >= out_size) {
            set_last_error(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        out[i] = windows_path[i] == '\\' ? '/' : windows_path[i];
    }
    out[i] = '\0';
    return true;
}

namespace {

// Whether every symbolic link that resolving path follows (path's last
// component only when follow_last) belongs to this process's user or to
// root, however deep: each link met is checked, and so is the path it
// holds. depth bounds links within links, as the kernel does.
bool links_are_trusted(const char* path, bool follow_last, int depth) {
    if (depth > 8) {
        set_last_error(ERROR_CANT_RESOLVE_FILENAME);
        return false;
    }
    const std::size_t length = std::strlen(path);
    for (std::size_t end = 1; end <= length; ++end) {
        if ((path[end] != '/' && path[end] != '\0') || path[end - 1] == '/') continue;
        if (path[end] == '\0' && !follow_last) break;
        char prefix[kPathMax];
        std::memcpy(prefix, path, end);
        prefix[end] = '\0';
        struct stat st;
        // A missing component: the call itself fails as it should.
        if (lstat(prefix, &st) != 0) return true;
        if (!S_ISLNK(st.st_mode)) continue;
        if (st.st_uid != geteuid() && st.st_uid != 0) {
            set_last_error(ERROR_UNTRUSTED_MOUNT_POINT);
            return false;
        }
        char target[kPathMax];
        const ssize_t target_length = readlink(prefix, target, sizeof target - 1);
        if (target_length < 0) return true;
        target[target_length] = '\0';
        // A relative target counts from the link's own directory.
        char next[2 * kPathMax];
        const char* slash = std::strrchr(prefix, '/');
        if (target[0] == '/' || slash == nullptr)
            std::snprintf(next, sizeof next, "%s", target);
        else
            std::snprintf(next, sizeof next, "%.*s/%s", static_cast<int>(slash - prefix), prefix, target);
        if (!links_are_trusted(next, true, depth + 1)) return false;
    }
    return true;
}

}  // namespace

bool to_trusted_posix_path(const char* windows_path, char* out, std::size_t out_size, bool follow_last) {
    return to_posix_path(windows_path, out, out_size) && links_are_trusted(out, follow_last, 0);
}

void split_path(char* path, const char** directory, const char** name) {
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        *directory = ".";
        *name = path;
    } else {
        *slash = '\0';
        *directory = slash == path ? "/" : path;
        *name = slash + 1;
    }
}

namespace {
unsigned char fold(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}
}  // namespace

bool wildcard_match(const char* pattern, const char* name) {
    // Greedy matching that returns to the last star on a mismatch: linear in
    // practice and never recursive, whatever the pattern.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '*') {
            star = ++pattern;
            resume = name;
        } else if (*pattern != '\0' && (*pattern == '?' || fold(*pattern) == fold(*name))) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

}  // namespace posix_layer
