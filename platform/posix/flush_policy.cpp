// The flush policy: what a flush of a file or directory, and the flush
// after a delete, are on each class of file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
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

// On an ordered file system, a file's data written to the disk and waited
// for, without the flush of its cache: the journal's next commit flushes
// that cache before its commit record, so the data is on the disk before
// any rename made after this returns. The write-out reports the file's
// writeback errors, as fsync would. A sandbox that refuses the call
// (seccomp answers ENOSYS or EPERM, which no writeback gives) gets fsync,
// which does the same and flushes the cache too.
bool write_out(int fd) {
    if (sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0)
        return true;
    return (errno == ENOSYS || errno == EPERM) && fsync(fd) == 0;
}

bool flush_as(int fd, Durability durability, const struct stat& st) {
    switch (durability) {
        case Durability::none: return true;
        case Durability::per_file: return fsync(fd) == 0;
        // A directory's changes are in the journal, in order, as made.
        case Durability::ordered: return S_ISDIR(st.st_mode) || write_out(fd);
        case Durability::whole: return flush_whole(fd, false);
        case Durability::unplaced: break;
    }
    return flush_whole(fd, true);
}

}  // namespace

void posix_layer::forget_kernel_version() { syncfs_errors = Answer::unknown; }

bool posix_layer::flush_to_disk(int fd) {
    struct stat st;
    const Durability durability = durability_of(fd, &st);
    return flush_as(fd, durability, st);
}

// The flush of a directory through its handle is the run's last wait for
// the disk on an ordered file system: the directory's fsync commits the
// journal up to the last change made in it, and the start directory's
// (where the sources were deleted) up to the last delete; the journal
// commits in order, so every change made before is committed with them,
// under the flush of the disk's cache that precedes a commit record, which
// also puts there the data the write-outs left in that cache. Not syncfs:
// that would also write out and wait for every other program's dirty data
// on the file system, seconds under a busy writer.
bool posix_layer::flush_handle(int fd) {
    struct stat st;
    const Durability durability = durability_of(fd, &st);
    if (durability != Durability::ordered || !S_ISDIR(st.st_mode)) return flush_as(fd, durability, st);
    if (fsync(fd) != 0) return false;
    const int start = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (start < 0) return false;
    const bool flushed = fsync(start) == 0;
    const int error = errno;
    close(start);
    errno = error;
    return flushed;
}

bool posix_layer::flush_delete(int directory) {
    switch (durability_of(directory)) {
        case Durability::whole: return flush_whole(directory, false);
        case Durability::unplaced: return flush_whole(directory, true);
        default: return true;
    }
}
