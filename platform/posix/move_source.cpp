// The source of the move in progress: opened by the core before its copy,
// in a way that shares no writing, leased, and held open until the core
// closes it after the delete, which goes ahead only if nothing wrote to it
// meanwhile.
//
// Windows does not let a process open a file for writing while another
// holds it open without write sharing, so there a writer can never add to a
// source while it is moved, and one that is writing already makes the open
// fail. Linux has no share modes and deletes open files, and what a writer
// puts into a deleted file is gone. The layer gives the Windows result:
//
// - CreateFileA for reading without FILE_SHARE_WRITE takes a read lease on
//   the file. The kernel refuses it while any process has the file open for
//   writing, and then the open fails with ERROR_SHARING_VIOLATION before
//   anything is copied. Once taken, the lease is broken by any open for
//   writing or truncation of the file.
// - CopyFileA of that path copies from the held file itself.
// - DeleteFileA of that path removes it only while the name still leads to
//   the file that was opened, with the size, last-write and change times it
//   had then (the change time unless its links changed), and the lease is
//   unbroken; otherwise it fails with ERROR_SHARING_VIOLATION and the file
//   stays whole.
// - Where no lease can be had (the file belongs to another user, the file
//   system has no leases, leases are switched off), the comparison alone
//   guards the delete.
// - One source is held at a time, as the core moves one file at a time; a
//   second such open while one is held is a plain open.
//
// What stays open, because Linux offers no delete that is refused while a
// file is open for writing:
// - A writer whose open looked the name up before our unlink but reaches the
//   kernel's lease check only after our last look gets the old file, and
//   what it writes is lost with it. That gap lies inside the writer's own
//   open call, between its lookup and its lease check: microseconds, unless
//   the writer is descheduled right there.
// - A file that another process renames over the source's name after our
//   last look is deleted in its place: Linux cannot unlink a name only while
//   it leads to a given file.
// - Without a lease, a process that holds the file open for writing is seen
//   only if it writes between the open and the look before the delete; a
//   write after the last look is lost; and where the file system's times are
//   coarser than the writes, an overwrite in place that keeps the size can
//   go unseen.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/layer.h"

namespace posix_layer {

namespace {

// The held source: its path as the caller gave it, in POSIX form.
struct Source {
    char path[kPathMax];
    int fd = -1;
    bool leased = false;
    bool read = false;  // by a copy, which leaves it at its end
    struct stat before;
};
Source held;

// The descriptor that holds the lease, for the signal handler.
volatile sig_atomic_t leased_fd = -1;

// A broken lease keeps the writer's open waiting until the holder lets go,
// up to /proc/sys/fs/lease-break-time (45 s by default). The move is lost
// anyway once a writer comes, so the lease goes at once, and the writer
// waits for nothing. The delete then sees the lease gone and refuses.
void on_lease_break(int) {
    const int saved = errno;
    const int fd = leased_fd;
    if (fd >= 0) fcntl(fd, F_SETLEASE, F_UNLCK);
    errno = saved;
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == on_lease_break;
}

}  // namespace

// The kernel announces a broken lease with SIGIO, whose default action ends
// the process. What a process inherits can also keep the handler from ever
// running: an ignored SIGIO (a launcher's `trap '' IO`) or a blocked one,
// and the writer then waits out the whole lease-break time. So the handler
// is put in place, and SIGIO unblocked, over whatever was inherited; only a
// handler the program set itself is left alone, and then no lease is taken.
bool prepare_lease_breaks() {
    struct sigaction current;
    if (sigaction(SIGIO, nullptr, &current) != 0) return false;
    if (!is_ours(current)) {
        if ((current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN))
            return false;
        struct sigaction handler;
        std::memset(&handler, 0, sizeof handler);
        handler.sa_handler = on_lease_break;
        handler.sa_flags = SA_RESTART;
        sigemptyset(&handler.sa_mask);
        if (sigaction(SIGIO, &handler, nullptr) != 0) return false;
    }
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    return sigprocmask(SIG_UNBLOCK, &io, nullptr) == 0;
}

Lease lease_source(int fd) {
    // The signal handler lets go of one lease, so only one is taken.
    if (leased_fd >= 0 || !prepare_lease_breaks()) return Lease::unavailable;
    // Set first: a break may come the moment the lease is granted.
    leased_fd = fd;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return Lease::taken;
    const int error = errno;
    leased_fd = -1;
    // EAGAIN: open for writing somewhere. Anything else (EACCES for another
    // user's file, EINVAL where leases are off or unsupported) means there
    // is no lease to be had here.
    return error == EAGAIN ? Lease::writer_open : Lease::unavailable;
}

void close_source(int fd) {
    if (leased_fd == fd) leased_fd = -1;
    close(fd);  // which also ends its lease
}

bool hold_source(const char* path, int fd, const struct stat& before) {
    if (held.fd >= 0) return true;
    const Lease lease = lease_source(fd);
    if (lease == Lease::writer_open) {
        set_last_error(ERROR_SHARING_VIOLATION);
        return false;
    }
    std::strcpy(held.path, path);  // both at most kPathMax with the NUL
    held.fd = fd;
    held.leased = lease == Lease::taken;
    held.read = false;
    held.before = before;
    return true;
}

int held_source(const char* path) { return held.fd >= 0 && std::strcmp(held.path, path) == 0 ? held.fd : -1; }

bool rewind_held_source() {
    if (held.fd < 0) return false;
    if (held.read && lseek(held.fd, 0, SEEK_SET) != 0) return false;
    held.read = true;
    return true;
}

void release_source(int fd) {
    if (fd < 0 || fd != held.fd) return;
    if (leased_fd == fd) leased_fd = -1;
    held.fd = -1;
}

bool source_changed(const char* path, const struct stat& now) {
    if (held_source(path) < 0) return false;
    // Removing a link removes no data: what it leads to stays.
    if (S_ISLNK(now.st_mode)) return false;
    const struct stat& before = held.before;
    // The change time catches a writer that put the last-write time back,
    // but a new or removed link to the file moves it too: the copy itself
    // does, when it replaces another name of the same file.
    const bool relinked = now.st_nlink != before.st_nlink;
    if (now.st_dev != before.st_dev || now.st_ino != before.st_ino || now.st_size != before.st_size ||
        !same_time(now.st_mtim, before.st_mtim) || (!relinked && !same_time(now.st_ctim, before.st_ctim)))
        return true;
    // Last, as close to the unlink as it can be.
    return held.leased && fcntl(held.fd, F_GETLEASE) != F_RDLCK;
}

}  // namespace posix_layer
