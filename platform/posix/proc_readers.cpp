// What /proc and /sys say of a file system: whether an ext4 one keeps a
// journal, and where an overlay's mount and its upper directory are.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/layer.h"

namespace {

// Copies a field of mountinfo, where a space, tab, newline or backslash is
// written as \ and three octal digits, undoing that; false when it does not
// fit.
bool unescape(const char* from, std::size_t length, char* out, std::size_t size) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char c = from[i];
        if (c == '\\' && i + 3 < length && from[i + 1] >= '0' && from[i + 1] <= '3') {
            c = static_cast<char>((from[i + 1] - '0') * 64 + (from[i + 2] - '0') * 8 + (from[i + 3] - '0'));
            i += 3;
        }
        if (n + 1 >= size) return false;
        out[n++] = c;
    }
    out[n] = '\0';
    return true;
}

}  // namespace

namespace posix_layer {

// An ext4 file system with a journal names the journal's data mode among
// its options in /proc.
bool ext4_has_journal(dev_t device) {
    char path[320], target[256];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u", major(device), minor(device));
    const ssize_t length = readlink(path, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    const char* slash = std::strrchr(target, '/');
    std::snprintf(path, sizeof path, "/proc/fs/ext4/%s/options", slash != nullptr ? slash + 1 : target);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char options[4096];
    const ssize_t got = read(fd, options, sizeof options - 1);
    close(fd);
    if (got <= 0) return false;
    options[got] = '\0';
    return std::strncmp(options, "data=", 5) == 0 || std::strstr(options, "\ndata=") != nullptr;
}

long mount_id_of(int fd) {
    char path[64], text[1024];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    const int info = open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) return -1;
    const ssize_t got = read(info, text, sizeof text - 1);
    close(info);
    if (got <= 0) return -1;
    text[got] = '\0';
    const char* field = std::strstr(text, "mnt_id:");
    return field != nullptr ? std::strtol(field + 7, nullptr, 10) : -1;
}

bool overlay_mount(long id, char* root, char* mount_point, char* upper, std::size_t size) {
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    static char buffer[65536];
    std::size_t held = 0;
    bool found = false;
    for (;;) {
        const ssize_t got = read(fd, buffer + held, sizeof buffer - 1 - held);
        if (got <= 0) break;
        held += static_cast<std::size_t>(got);
        buffer[held] = '\0';
        char* line = buffer;
        for (char* end; (end = std::strchr(line, '\n')) != nullptr; line = end + 1) {
            *end = '\0';
            if (std::strtol(line, nullptr, 10) != id) continue;
            // id parent major:minor root mount-point options ... - type source super-options
            const char* fields[5];
            const char* p = line;
            for (int i = 0; i < 5 && p != nullptr; ++i) {
                fields[i] = p;
                p = std::strchr(p, ' ');
                if (p != nullptr) ++p;
            }
            const char* separator = std::strstr(line, " - ");
            const char* option = separator != nullptr ? std::strstr(separator, "upperdir=") : nullptr;
            if (p == nullptr || option == nullptr) break;
            option += 9;
            std::size_t option_length = 0;
            while (option[option_length] != '\0' && option[option_length] != ',' && option[option_length] != ' ')
                ++option_length;
            found = unescape(fields[3], static_cast<std::size_t>(fields[4] - 1 - fields[3]), root, size) &&
                    unescape(fields[4], static_cast<std::size_t>(p - 1 - fields[4]), mount_point, size) &&
                    unescape(option, option_length, upper, size);
            break;
        }
        if (found) break;
        held = static_cast<std::size_t>(buffer + held - line);
        std::memmove(buffer, line, held);
        if (held == sizeof buffer - 1) break;  // one line longer than the buffer
    }
    close(fd);
    return found;
}

}  // namespace posix_layer
