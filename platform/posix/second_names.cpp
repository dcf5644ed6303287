// The second names of replaced files that this process leaves behind (a
// link to, or a copy of, the old file, which could not be removed, or must
// stay because the rename may not be on disk), kept for the message box,
// which names them: the first by its path, the others only counted.
#include <unistd.h>

#include <cstring>

#include "platform/posix/layer.h"

namespace {

// The first such name, in Windows form, below the current directory when it
// is there; "" while there is none.
char first_left[posix_layer::kSecondNameShownMax];
unsigned left_count;

// Appends text to out (size bytes, holding used), every slash a backslash;
// false when it does not fit.
bool append_windows_form(char* out, std::size_t size, std::size_t* used, const char* text, std::size_t length) {
    if (*used + length + 1 > size) return false;
    for (std::size_t i = 0; i < length; ++i) out[(*used)++] = text[i] == '/' ? '\\' : text[i];
    out[*used] = '\0';
    return true;
}

// The length of the prefix of path that is the current directory and the
// separator behind it, 0 when path is not below it. Both are compared in
// Windows form.
std::size_t current_directory_prefix(const char* path) {
    char here[posix_layer::kPathMax];
    if (getcwd(here, sizeof here) == nullptr) return 0;
    const std::size_t length = std::strlen(here);
    for (std::size_t i = 0; i < length; ++i) {
        const char c = path[i] == '/' ? '\\' : path[i];
        if (c != (here[i] == '/' ? '\\' : here[i])) return 0;
    }
    if (length == 1) return 1;  // the root: its separator is the prefix
    return path[length] == '\\' || path[length] == '/' ? length + 1 : 0;
}

}  // namespace

// The name is shown in the directory of the path the caller gave (its
// directory part, below the current directory when it is there), in Windows
// form; a path too long for the box shows the name alone.
void posix_layer::note_second_name_left(const char* windows_target, const char* name) {
    if (left_count++ != 0) return;
    const char* const slash = std::strrchr(windows_target, '/');
    const char* const backslash = std::strrchr(windows_target, '\\');
    const char* const separator = slash > backslash ? slash : backslash;
    std::size_t used = 0;
    first_left[0] = '\0';
    if (separator != nullptr) {
        const char* const directory = windows_target + current_directory_prefix(windows_target);
        if (directory <= separator && !append_windows_form(first_left, sizeof first_left, &used, directory,
                                                           static_cast<std::size_t>(separator - directory) + 1))
            used = 0;
    }
    if (!append_windows_form(first_left, sizeof first_left, &used, name, std::strlen(name))) {
        used = 0;
        append_windows_form(first_left, sizeof first_left, &used, name, std::strlen(name));
    }
}

unsigned posix_layer::second_names_left(const char** first) {
    *first = first_left;
    return left_count;
}
