// The class of durability of the file system under a file or directory:
// its fstatfs type, and for ext4 its journal, for an overlay its upper file
// system; an ordered file system only when it is the current directory's.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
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

// The class of a file system that is not an overlay, from its type and, for
// ext4, its journal.
Durability class_of(unsigned long magic, dev_t device) {
    switch (magic) {
        case kTmpfsMagic:
        case kRamfsMagic: return Durability::none;
        // xfs logs every change of metadata in order, and ends the writeback
        // of a file's data only after the transactions that give it its
        // blocks and its size have joined the log.
        case kXfsMagic: return Durability::ordered;
        // btrfs ends the writeback of a file's pages before the tree items
        // that give them to the file (its extents, its size) are inserted,
        // by a worker, possibly into the transaction after a rename made
        // meanwhile: only fsync waits for them.
        case kBtrfsMagic:
        // FUSE sends a daemon fsync and fsyncdir, not syncfs. A daemon that
        // once answers fsyncdir "not implemented" is never sent it again: the
        // kernel then returns 0 for a directory's fsync on that mount, and
        // nothing else would reach that daemon for a directory.
        case kFuseMagic:
        case kNfsMagic: return Durability::per_file;
        case kExt4Magic:
            switch (posix_layer::ext4_journal(device)) {
                case posix_layer::Ext4Journal::none: return Durability::whole;
                case posix_layer::Ext4Journal::ordered: return Durability::ordered;
                case posix_layer::Ext4Journal::other: return Durability::per_file;
            }
            return Durability::per_file;
        default: return Durability::unplaced;
    }
}

// The class of the overlay that fd is on: that of its upper file system,
// when its upper directory can be reached from here and is shown to be the
// one under fd (the same relative path leads there to the same inode, which
// an overlay reports for a file it keeps on its upper layer). Inside a
// container the upper directory is a path of the host: then the flush of
// the whole file system, which an overlay passes on to its upper file
// system whatever that is (an upper layer is a local disk file system).
Durability overlay_class(int fd, const struct stat& st, bool* reached) {
    constexpr Durability kUnreached = Durability::whole;
    static long placed_mount = -1;
    static Durability placed;
    *reached = false;
    const long id = posix_layer::mount_id_of(fd);
    if (id < 0) return kUnreached;
    *reached = id == placed_mount;
    if (*reached) return placed;
    char self[64], path[posix_layer::kPathMax], root[posix_layer::kPathMax], mount_point[posix_layer::kPathMax],
        upper[posix_layer::kPathMax];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(self, path, sizeof path - 1);
    if (length <= 0 || !posix_layer::overlay_mount(id, root, mount_point, upper, sizeof root)) return kUnreached;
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
    // A write-out through the overlay (sync_file_range) writes nothing of
    // the upper file's pages, and its directory flushes are fsync's.
    if (placed == Durability::ordered) placed = Durability::per_file;
    placed_mount = id;
    *reached = true;
    return placed;
}

}  // namespace

namespace {

// The class of each file system met, by device: a file system's type and
// journal do not change under a mounted device, so fstatfs and the
// superblock are read once a device. An overlay reports a device of its
// own for every file and directory it shows (Linux 4.17 on), never one of
// its layers', so it is kept by its device too, once its upper directory
// was reached.
struct Known {
    dev_t device;
    Durability durability;
};
Known known[8];
unsigned known_count, known_next;

bool known_class(dev_t device, Durability* durability) {
    for (unsigned i = 0; i < known_count; ++i)
        if (known[i].device == device) {
            *durability = known[i].durability;
            return true;
        }
    return false;
}

void note_class(dev_t device, Durability durability) {
    known[known_next] = {device, durability};
    known_next = (known_next + 1) % (sizeof known / sizeof known[0]);
    if (known_count < sizeof known / sizeof known[0]) ++known_count;
}

}  // namespace

void posix_layer::forget_file_systems() { known_count = known_next = 0; }

// fd may be AT_FDCWD, for the current directory, or an O_PATH descriptor.
posix_layer::Durability posix_layer::durability_of(int fd, struct stat* st) {
    if (fstatat(fd, "", st, AT_EMPTY_PATH) != 0) return Durability::unplaced;
    Durability answer;
    if (!known_class(st->st_dev, &answer)) {
        if (fd == AT_FDCWD) {
            // Read through a descriptor: an overlay is placed by its mount.
            const int current = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (current < 0) return Durability::unplaced;
            answer = durability_of(current, st);
            close(current);
            return answer;
        }
        struct statfs fs;
        if (fstatfs(fd, &fs) != 0) return Durability::unplaced;
        const unsigned long magic = static_cast<unsigned long>(fs.f_type);
        // An overlay whose upper directory was not reached from this file
        // (one only on a lower layer, say) may be reached from the next.
        bool reached = true;
        answer = magic == kOverlayMagic ? overlay_class(fd, *st, &reached) : class_of(magic, st->st_dev);
        if (reached) note_class(st->st_dev, answer);
    }
    // A journal orders only its own file system: a delete in the start
    // directory on another could reach its disk before the copy's rename
    // here.
    dev_t start;
    if (answer == Durability::ordered && (!current_directory_device(&start) || start != st->st_dev))
        answer = Durability::per_file;
    return answer;
}

posix_layer::Durability posix_layer::durability_of(int fd) {
    // The current directory's device is known already, and its class once
    // it was met.
    dev_t device;
    Durability answer;
    if (fd == AT_FDCWD && current_directory_device(&device) && known_class(device, &answer)) return answer;
    struct stat st;
    return durability_of(fd, &st);
}
