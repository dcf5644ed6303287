// The copy CopyFileA last made durable, so that FlushFileBuffers on it has
// nothing left to do.
//
// The core flushes every copy again before it deletes the source, because
// Windows' CopyFileA leaves the copy in the cache. Here the copy's data and
// its name are already on disk when CopyFileA returns, so a flush of the
// unchanged copy would only make the disk empty its cache once more. The
// copy is recognised by its identity and state as fstat shows them right
// after the layer's flushes (device, inode, size, modification and change
// times): any write, truncation, change of mode or times, or another file
// put under the name, changes one of them, and the flush is then done.
//
// This relies on the change time moving with every change to the file. A
// kernel that keeps coarse timestamps (no finer than its clock tick) could
// give a write by another process in the same tick as the layer's last
// change the same change time, and a rewrite of the same size that also
// puts the modification time back would then go unflushed: only that
// writer's bytes, which it never flushed itself, never the copy's, which
// are on disk. Kernels with fine-grained timestamps on request (which
// fstat here makes) move the change time every time.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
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

// Whether flushing directory also put on disk the inode of a file just
// linked into it, with its link count. A file system with a journal or log
// commits the link and the inode together. Without one (ext4 made without
// a journal) the unnamed copy went to disk with no links, and after a crash
// the file system check takes it for deleted and clears its new name: the
// copy itself must be flushed once more. Unknown file systems are treated
// as the latter.
bool directory_flush_commits_link(int directory) {
    static dev_t last_device;
    static bool last_answer, asked;
    struct stat st;
    struct statfs fs;
    if (fstat(directory, &st) != 0 || fstatfs(directory, &fs) != 0) return false;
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

struct Identity {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified;
    struct timespec changed;
};
Identity flushed;
bool remembered;

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

}  // namespace

void posix_layer::remember_flushed_copy(int copy, int directory) {
    struct stat st;
    remembered = directory_flush_commits_link(directory) && fstat(copy, &st) == 0;
    if (remembered) flushed = identity_of(st);
}

bool posix_layer::copy_already_flushed(int fd) {
    struct stat st;
    if (!remembered || fstat(fd, &st) != 0) return false;
    const Identity now = identity_of(st);
    return now.device == flushed.device && now.inode == flushed.inode && now.size == flushed.size &&
           same_time(now.modified, flushed.modified) && same_time(now.changed, flushed.changed);
}
