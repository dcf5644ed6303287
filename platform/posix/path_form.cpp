// The path form: a Windows path mapped to its POSIX form, and a POSIX path
// split into its directory and its last component.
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

}  // namespace posix_layer
