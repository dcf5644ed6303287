// A FUSE file system that passes every call through to a directory and
// counts the flushes its daemon receives, as a FUSE daemon over a disk (an
// NTFS or exFAT driver, sshfs) would receive them: fsync of a file and of a
// directory. The counts are rewritten to COUNTS after each one, as
// "fsync N\nfsyncdir M\n". With --drop-fsync it answers neither (the kernel
// then stops sending them), the control whose count must stay 0.
//   counting_fs [--drop-fsync] BACKING COUNTS MOUNTPOINT
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

// Every path callback resolves paths against this descriptor with the *at calls, so they stay
// below the backing directory whatever the working directory is.
static int backing = -1;
static const char *counts_path;
// Only the flush callbacks change these. fuse_main runs with -s, on one thread, so they need no
// lock.
static unsigned long fsyncs, fsyncdirs;

// The path below the backing directory: "/a/b" is "a/b", "/" is ".".
static const char *below(const char *path) { return path[1] != '\0' ? path + 1 : "."; }

// Rewrites the whole file, truncating first. After three fsyncs and one fsyncdir it holds "fsync
// 3\nfsyncdir 1\n". A file that cannot be opened is skipped silently, and a short write is
// reported on stderr.
static void write_counts(void) {
    char text[64];
    int length = snprintf(text, sizeof text, "fsync %lu\nfsyncdir %lu\n", fsyncs, fsyncdirs);
    int fd = open(counts_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, text, (size_t)length) != length) perror("counting_fs: counts");
    close(fd);
}

// Turns a failing call's -1 into the negative errno that FUSE expects. Results of zero or more,
// such as byte counts, pass through unchanged.
static int result(int r) { return r < 0 ? -errno : r; }

// With an open handle, the descriptor stored by open or create is used. Otherwise the link itself
// is described, not its target.
static int op_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    if (fi != NULL) return result(fstat((int)fi->fh, st));
    return result(fstatat(backing, below(path), st, AT_SYMLINK_NOFOLLOW));
}

// The offset is ignored and fill is given offset 0, so the whole directory is listed in one pass.
// closedir also closes fd.
static int op_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
    (void)offset, (void)fi, (void)flags;
    int fd = openat(backing, below(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR *d = fdopendir(fd);
    if (d == NULL) {
        close(fd);
        return -errno;
    }
    for (struct dirent *e; (e = readdir(d)) != NULL;) fill(buffer, e->d_name, NULL, 0, 0);
    closedir(d);
    return 0;
}

static int op_mkdir(const char *path, mode_t mode) { return result(mkdirat(backing, below(path), mode)); }
static int op_unlink(const char *path) { return result(unlinkat(backing, below(path), 0)); }
static int op_rmdir(const char *path) { return result(unlinkat(backing, below(path), AT_REMOVEDIR)); }
static int op_rename(const char *from, const char *to, unsigned int flags) {
    return result(renameat2(backing, below(from), backing, below(to), flags));
}
static int op_link(const char *from, const char *to) {
    return result(linkat(backing, below(from), backing, below(to), 0));
}
static int op_symlink(const char *target, const char *path) { return result(symlinkat(target, backing, below(path))); }
// Reads at most size - 1 bytes to leave room for the terminator. FUSE expects 0 here, not the
// length.
static int op_readlink(const char *path, char *buffer, size_t size) {
    ssize_t n = readlinkat(backing, below(path), buffer, size - 1);
    if (n < 0) return -errno;
    buffer[n] = '\0';
    return 0;
}

static int op_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
    if (fi != NULL) return result(fchmod((int)fi->fh, mode));
    return result(fchmodat(backing, below(path), mode, 0));
}

static int op_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
    if (fi != NULL) return result(fchown((int)fi->fh, uid, gid));
    return result(fchownat(backing, below(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

// Without a handle, the file is opened for writing just long enough to truncate it.
static int op_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
    if (fi != NULL) return result(ftruncate((int)fi->fh, size));
    int fd = openat(backing, below(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    int r = result(ftruncate(fd, size));
    close(fd);
    return r;
}

static int op_utimens(const char *path, const struct timespec times[2], struct fuse_file_info *fi) {
    if (fi != NULL) return result(futimens((int)fi->fh, times));
    return result(utimensat(backing, below(path), times, AT_SYMLINK_NOFOLLOW));
}

// Takes the kernel's open flags without O_NOFOLLOW and adds O_CREAT. The descriptor kept in fi->fh
// is the one that read, write, fsync and release use later.
static int op_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    int fd = openat(backing, below(path), (fi->flags & ~O_NOFOLLOW) | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int op_open(const char *path, struct fuse_file_info *fi) {
    int fd = openat(backing, below(path), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int op_read(const char *path, char *buffer, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)path;
    return result((int)pread((int)fi->fh, buffer, size, offset));
}

static int op_write(const char *path, const char *buffer, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)path;
    return result((int)pwrite((int)fi->fh, buffer, size, offset));
}

static int op_statfs(const char *path, struct statvfs *st) {
    (void)path;
    return result(fstatvfs(backing, st));
}

// The descriptors stored by open and create are closed here only.
static int op_release(const char *path, struct fuse_file_info *fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

// A flush that reaches the daemon: counted, and passed on to the backing
// file or directory.
static int op_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
    (void)path;
    ++fsyncs;
    write_counts();
    return result(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

// The directory is opened again by its path, not through fi, and then synced.
static int op_fsyncdir(const char *path, int datasync, struct fuse_file_info *fi) {
    (void)datasync, (void)fi;
    ++fsyncdirs;
    write_counts();
    int fd = openat(backing, below(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    int r = result(fsync(fd));
    close(fd);
    return r;
}

// use_ino passes on the backing inode numbers. Zero timeouts make the kernel ask the daemon again
// each time instead of using cached entries. Writing here makes the counts file hold zeros before
// any flush arrives.
static void *op_init(struct fuse_conn_info *conn, struct fuse_config *config) {
    (void)conn;
    config->use_ino = 1;
    config->entry_timeout = config->attr_timeout = config->negative_timeout = 0;
    write_counts();
    return NULL;
}

int main(int argc, char **argv) {
    // drop is 0 or 1 and shifts every later index: "--drop-fsync B C M" gives argc 5 = 4 + 1.
    int drop = argc > 1 && strcmp(argv[1], "--drop-fsync") == 0;
    if (argc != 4 + drop) {
        fprintf(stderr, "usage: counting_fs [--drop-fsync] BACKING COUNTS MOUNTPOINT\n");
        return 2;
    }
    backing = open(argv[1 + drop], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        perror(argv[1 + drop]);
        return 1;
    }
    // The daemon's working directory may change once it runs.
    static char counts[PATH_MAX];
    // An absolute path is kept as given. A relative one is prefixed with the start-up directory,
    // and getcwd's size is cut so that "/" and the name still fit.
    if (argv[2 + drop][0] == '/') {
        snprintf(counts, sizeof counts, "%s", argv[2 + drop]);
    } else if (getcwd(counts, sizeof counts - 1 - strlen(argv[2 + drop])) != NULL) {
        strcat(counts, "/");
        strcat(counts, argv[2 + drop]);
    }
    counts_path = counts;
    static struct fuse_operations ops = {
        .getattr = op_getattr,
        .readlink = op_readlink,
        .mkdir = op_mkdir,
        .unlink = op_unlink,
        .rmdir = op_rmdir,
        .symlink = op_symlink,
        .rename = op_rename,
        .link = op_link,
        .chmod = op_chmod,
        .chown = op_chown,
        .truncate = op_truncate,
        .open = op_open,
        .read = op_read,
        .write = op_write,
        .statfs = op_statfs,
        .release = op_release,
        .fsync = op_fsync,
        .readdir = op_readdir,
        .fsyncdir = op_fsyncdir,
        .init = op_init,
        .create = op_create,
        .utimens = op_utimens,
    };
    // With no handler, libfuse answers ENOSYS, and the kernel then stops sending these requests.
    if (drop) ops.fsync = NULL, ops.fsyncdir = NULL;
    // -f keeps the daemon in the foreground and -s makes it single-threaded. default_permissions
    // has the kernel check modes, and allow_other opens the mount to other users. The 6 passed
    // below leaves out the NULL terminator.
    char *fuse_argv[] = {argv[0], "-f", "-s", "-o", "default_permissions,allow_other", argv[3 + drop], NULL};
    return fuse_main(6, fuse_argv, &ops, NULL);
}
