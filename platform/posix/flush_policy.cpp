// The flush policy: what a flush of a file or directory, and the flush
// after a delete, are on each class of file system.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

#include "platform/posix/layer.h"

using posix_layer::Durability;

namespace {

// Whether the running kernel's syncfs reports the errors of the writeback
// it starts: from Linux 5.8 on; before, it returns 0 whatever failed. The
// kernel does not change under a running process: asked once.
enum class Answer { unknown, no, yes };
Answer syncfs_errors = Answer::unknown;

bool syncfs_reports_errors() {
    if (syncfs_errors == Answer::unknown) {
        struct utsname name;
        int major_version = 0, minor_version = 0;
        const bool read = uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &major_version, &minor_version) == 2;
        syncfs_errors =
            read && (major_version > 5 || (major_version == 5 && minor_version >= 8)) ? Answer::yes : Answer::no;
    }
    return syncfs_errors == Answer::yes;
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

void posix_layer::forget_kernel_version() { syncfs_errors = Answer::unknown; }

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
