// Paths for the layer: the Windows form mapped to the POSIX one, a path
// split into its directory and its last component, and Windows' wildcard.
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
