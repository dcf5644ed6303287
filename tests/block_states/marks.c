// Preloaded into a program under the block-level check: after each call
// that changes names or flushes (mkdir, link, rename, unlink, fsync, syncfs
// and their variants) it puts a mark naming the call into the dm-log-writes
// log of the device the run writes to, so that a crash state can be tied to
// the last call that had returned before it. The log's device is named by
// KB_LOG_DEVICE. With KB_COMMIT_EACH_CHANGE=1, each change of a name that
// succeeded is followed by a commit of the journal (see commit_after).
// When the program claims success (see write below), the mark "claimed"
// goes into the log before the claim reaches anyone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static void put_named_mark(const char *name) {
    const char *device = getenv("KB_LOG_DEVICE");
    if (!device) return;
    union {
        struct dm_ioctl io;
        char bytes[sizeof(struct dm_ioctl) + sizeof(struct dm_target_msg) + 128];
    } buffer;
    memset(&buffer, 0, sizeof buffer);
    buffer.io.version[0] = DM_VERSION_MAJOR;
    buffer.io.data_size = sizeof buffer;
    buffer.io.data_start = sizeof(struct dm_ioctl);
    snprintf(buffer.io.name, sizeof buffer.io.name, "%s", device);
    struct dm_target_msg *message = (struct dm_target_msg *)(buffer.bytes + sizeof(struct dm_ioctl));
    snprintf(message->message, 128, "mark %s", name);
    int control = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (control < 0) return;
    ioctl(control, DM_TARGET_MSG, &buffer);
    close(control);
}

static void put_mark(const char *call, const char *what) {
    // A mark's name is one word; the log keeps up to a sector of it.
    char name[60];
    snprintf(name, sizeof name, "%.12s(%.40s)", call, what);
    for (char *c = name; *c; c++)
        if (*c == ' ') *c = '_';
    put_named_mark(name);
}

static const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static const char *fd_name(int fd, char *out, size_t size) {
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return "?";
    target[n] = '\0';
    snprintf(out, size, "%.40s", base_name(target));
    return out;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

// A journal commits its running transaction when its timer fires or when
// any process on the file system calls fsync: at any moment of a run. A
// short run in the guest sees none of that before its own last flush, so a
// program that leaves its metadata to the journal's order would only ever
// be checked as a whole. Here the commit comes after each change of a
// name: an fsync of the directory that holds it, which commits the
// transaction that holds the change, and with it everything before, and
// writes no other file's data.
static void commit_after(int result, int dir, const char *path) {
    const char *wanted = getenv("KB_COMMIT_EACH_CHANGE");
    if (result != 0 || !wanted || strcmp(wanted, "1") != 0) return;
    char parent[4096];
    const char *slash = strrchr(path, '/');
    if (!slash)
        snprintf(parent, sizeof parent, ".");
    else if (slash == path)
        snprintf(parent, sizeof parent, "/");
    else
        snprintf(parent, sizeof parent, "%.*s", (int)(slash - path), path);
    int fd = openat(dir, parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    REAL(fsync)(fd);
    close(fd);
    put_mark("commit", base_name(path));
}

// The installer without a display shows its box as the line "CAPTION:
// TEXT" on standard output, written by write(2); the movers end the same
// way. The write that completes the success text is held until the mark
// "claimed" is in the log: every state the log has after it comes after
// the user was told the kit is installed. The text may come in pieces (the
// caption, then the text), so the tail of what went before is kept.
#define CLAIM_TEXT "Korimba successfully installed!"
enum { CLAIM_LENGTH = sizeof CLAIM_TEXT - 1 };
static char stdout_tail[CLAIM_LENGTH];  // the last bytes written to standard output
static size_t tail_length;
static int claim_marked;

ssize_t write(int fd, const void *data, size_t size) {
    if (fd == STDOUT_FILENO && !claim_marked && size > 0) {
        // The text within this write, or begun in the tail and ended here.
        char window[2 * CLAIM_LENGTH];
        size_t head = size < CLAIM_LENGTH ? size : CLAIM_LENGTH;
        memcpy(window, stdout_tail, tail_length);
        memcpy(window + tail_length, data, head);
        if (memmem(data, size, CLAIM_TEXT, CLAIM_LENGTH) ||
            memmem(window, tail_length + head, CLAIM_TEXT, CLAIM_LENGTH)) {
            put_named_mark("claimed");
            claim_marked = 1;
        }
        // Keep the last CLAIM_LENGTH - 1 bytes written so far.
        const size_t room = CLAIM_LENGTH - 1;
        if (size >= room) {
            memcpy(stdout_tail, (const char *)data + size - room, room);
            tail_length = room;
        } else {
            size_t keep = tail_length < room - size ? tail_length : room - size;
            memmove(stdout_tail, stdout_tail + tail_length - keep, keep);
            memcpy(stdout_tail + keep, data, size);
            tail_length = keep + size;
        }
    }
    return REAL(write)(fd, data, size);
}

int mkdir(const char *path, mode_t mode) {
    int r = REAL(mkdir)(path, mode);
    put_mark("mkdir", base_name(path));
    commit_after(r, AT_FDCWD, path);
    return r;
}
int mkdirat(int dir, const char *path, mode_t mode) {
    int r = REAL(mkdirat)(dir, path, mode);
    put_mark("mkdir", base_name(path));
    commit_after(r, dir, path);
    return r;
}
int link(const char *from, const char *to) {
    int r = REAL(link)(from, to);
    put_mark("link", base_name(to));
    commit_after(r, AT_FDCWD, to);
    return r;
}
int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
    int r = REAL(linkat)(from_dir, from, to_dir, to, flags);
    put_mark("link", base_name(to));
    commit_after(r, to_dir, to);
    return r;
}
int rename(const char *from, const char *to) {
    int r = REAL(rename)(from, to);
    put_mark("rename", base_name(to));
    commit_after(r, AT_FDCWD, to);
    return r;
}
int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    int r = REAL(renameat)(from_dir, from, to_dir, to);
    put_mark("rename", base_name(to));
    commit_after(r, to_dir, to);
    return r;
}
int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
    int r = REAL(renameat2)(from_dir, from, to_dir, to, flags);
    put_mark("rename", base_name(to));
    commit_after(r, to_dir, to);
    return r;
}
int unlink(const char *path) {
    int r = REAL(unlink)(path);
    put_mark("unlink", base_name(path));
    commit_after(r, AT_FDCWD, path);
    return r;
}
int unlinkat(int dir, const char *path, int flags) {
    int r = REAL(unlinkat)(dir, path, flags);
    put_mark("unlink", base_name(path));
    commit_after(r, dir, path);
    return r;
}
int fsync(int fd) {
    char name[64];
    fd_name(fd, name, sizeof name);
    int r = REAL(fsync)(fd);
    put_mark("fsync", name);
    return r;
}
int fdatasync(int fd) {
    char name[64];
    fd_name(fd, name, sizeof name);
    int r = REAL(fdatasync)(fd);
    put_mark("fdatasync", name);
    return r;
}
int syncfs(int fd) {
    int r = REAL(syncfs)(fd);
    put_mark("syncfs", "");
    return r;
}
void sync(void) {
    REAL(sync)();
    put_mark("sync", "");
}
