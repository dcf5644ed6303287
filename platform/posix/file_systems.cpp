// What the file system under a directory keeps in order, for the flushes
// that a move needs there.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/posix/layer.h"

namespace {

constexpr unsigned long kExt4Magic = 0xEF53;
constexpr unsigned long kXfsMagic = 0x58465342;
constexpr unsigned long kBtrfsMagic = 0x9123683E;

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

}  // namespace

// A file system with a journal or a log (ext4 with its journal, xfs, btrfs)
// commits a directory's changes in the order they were made, together with
// the inodes they free. Without one (ext4 made without a journal, and any
// file system not known here), blocks reach the disk in any order: an
// inode that an unlink freed can be given to the next copy and written
// before the unlink itself is on disk, and after a power cut the old name
// would hold the new file.
bool posix_layer::keeps_metadata_order(int fd) {
    static dev_t last_device;
    static bool last_answer, asked;
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0) return false;
    const unsigned long magic = static_cast<unsigned long>(fs.f_type);
    if (magic == kXfsMagic || magic == kBtrfsMagic) return true;
    if (magic != kExt4Magic) return false;
    if (!asked || last_device != st.st_dev) {
        last_answer = ext4_has_journal(st.st_dev);
        last_device = st.st_dev;
        asked = true;
    }
    return last_answer;
}
