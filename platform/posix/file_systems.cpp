// What a flush is on the file system under a file or directory: the calls
// whose effect reaches the disk there, in the order a move needs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/layer.h"

namespace {

constexpr unsigned long kExt4Magic = 0xEF53;
constexpr unsigned long kXfsMagic = 0x58465342;
constexpr unsigned long kBtrfsMagic = 0x9123683E;
constexpr unsigned long kFuseMagic = 0x65735546;
constexpr unsigned long kNfsMagic = 0x6969;
constexpr unsigned long kOverlayMagic = 0x794C7630;
constexpr unsigned long kTmpfsMagic = 0x01021994;
constexpr unsigned long kRamfsMagic = 0x858458F6;

using posix_layer::Durability;

// Whether the ext4 file system on device keeps a journal: its options in
// /proc then name the journal's data mode.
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

// The class of a file system that is not an overlay, from its type and, for
// ext4, its journal.
Durability class_of(unsigned long magic, dev_t device) {
    switch (magic) {
        case kTmpfsMagic:
        case kRamfsMagic: return Durability::none;
        case kXfsMagic:
        case kBtrfsMagic:
        case kFuseMagic:
        case kNfsMagic: return Durability::per_file;
        case kExt4Magic: return ext4_has_journal(device) ? Durability::per_file : Durability::whole;
        default: return Durability::unplaced;
    }
}

// The mount ID of the mount that fd is on, from /proc/self/fdinfo; -1 when
// it cannot be read.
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

// Finds mount id in /proc/self/mountinfo and gives its root within its
// file system, its mount point and its upper directory (the overlay's
// upperdir option); false when the line or the option is missing.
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

// The class of the overlay that fd is on: that of its upper file system,
// when its upper directory can be reached from here and is shown to be the
// one under fd (the same relative path leads there to the same inode, which
// an overlay reports for a file it keeps on its upper layer). Inside a
// container the upper directory is a path of the host: then the flush of
// the whole file system, which an overlay passes on to its upper file
// system whatever that is (an upper layer is a local disk file system).
Durability overlay_class(int fd, const struct stat& st) {
    constexpr Durability kUnreached = Durability::whole;
    static long placed_mount = -1;
    static Durability placed;
    const long id = mount_id_of(fd);
    if (id < 0) return kUnreached;
    if (id == placed_mount) return placed;
    char self[64], path[posix_layer::kPathMax], root[posix_layer::kPathMax], mount_point[posix_layer::kPathMax],
        upper[posix_layer::kPathMax];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(self, path, sizeof path - 1);
    if (length <= 0 || !overlay_mount(id, root, mount_point, upper, sizeof root)) return kUnreached;
    path[length] = '\0';
    const std::size_t mount_length = std::strlen(mount_point);
    const bool at_root = std::strcmp(mount_point, "/") == 0;
    if (!at_root && (std::strncmp(path, mount_point, mount_length) != 0 ||
                     (path[mount_length] != '/' && path[mount_length] != '\0')))
        return kUnreached;
    const char* relative = at_root ? path : path + mount_length;
    char candidate[posix_layer::kPathMax];
    if (std::snprintf(candidate, sizeof candidate, "%s%s%s", upper, std::strcmp(root, "/") == 0 ? "" : root,
                      relative) >= static_cast<int>(sizeof candidate))
        return kUnreached;
    struct stat real;
    struct statfs fs;
    if (lstat(candidate, &real) != 0 || real.st_ino != st.st_ino || (real.st_mode & S_IFMT) != (st.st_mode & S_IFMT) ||
        (S_ISREG(st.st_mode) && real.st_size != st.st_size) || statfs(candidate, &fs) != 0)
        return kUnreached;
    const unsigned long magic = static_cast<unsigned long>(fs.f_type);
    placed = magic == kOverlayMagic ? kUnreached : class_of(magic, real.st_dev);
    placed_mount = id;
    return placed;
}

// Whether the running kernel's syncfs reports the errors of the writeback
// it starts: from Linux 5.8 on; before, it returns 0 whatever failed.
bool syncfs_reports_errors() {
    struct utsname name;
    int major_version = 0, minor_version = 0;
    if (uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major_version, &minor_version) != 2) return false;
    return major_version > 5 || (major_version == 5 && minor_version >= 8);
}

// A flush of the whole file system that has reached the disk when it
// returns. syncfs empties the disk's cache and then still writes the block
// device's own buffers (inode tables, bitmaps, directory blocks of an
// ext2-style file system), which stay in that cache until the next flush:
// a second syncfs is that flush. Where syncfs reports no writeback error
// (before Linux 5.8), an fsync of the file or directory first reports that
// one's.
bool flush_whole(int fd, bool with_fsync) {
    if ((with_fsync || !syncfs_reports_errors()) && fsync(fd) != 0) return false;
    return syncfs(fd) == 0 && syncfs(fd) == 0;
}

}  // namespace

posix_layer::Durability posix_layer::durability_of(int fd) {
    static dev_t last_device;
    static Durability last_answer;
    static bool asked;
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0) return Durability::unplaced;
    const unsigned long magic = static_cast<unsigned long>(fs.f_type);
    if (magic == kOverlayMagic) return overlay_class(fd, st);
    if (magic != kExt4Magic) return class_of(magic, st.st_dev);
    if (!asked || last_device != st.st_dev) {
        last_answer = class_of(magic, st.st_dev);
        last_device = st.st_dev;
        asked = true;
    }
    return last_answer;
}

bool posix_layer::flush_to_disk(int fd) {
    switch (durability_of(fd)) {
        case Durability::none: return true;
        case Durability::per_file: return fsync(fd) == 0;
        case Durability::whole: return flush_whole(fd, false);
        case Durability::unplaced: break;
    }
    return flush_whole(fd, true);
}

bool posix_layer::flush_delete(int directory) {
    switch (durability_of(directory)) {
        case Durability::whole: return flush_whole(directory, false);
        case Durability::unplaced: return flush_whole(directory, true);
        default: return true;
    }
}
