// A stand-alone mover for the block-level check: moves every *.h of the
// current directory into INCLUDE and every *.lib into LIB, one file at a
// time, with one of the flush sequences below (chosen when it is compiled,
// -DSEQUENCE=...). Some are controls the check must catch, one is the
// reference that must pass everywhere, the rest are candidates measured
// against each other. Copies go through read and write: copy_file_range
// would share the source's extents on xfs and btrfs and write no data.
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// no-data-flush: named temporary, rename over the final name, flush of the
//   target directory, unlink, flush of the start directory; the copy's data
//   is never flushed.
// two-flush: unnamed file, fsync, linkat to the final name (through a
//   temporary and a rename when the name is taken), flush of the target
//   directory, unlink.
// A: unnamed file, fsync, linkat to a temporary, rename over the final
//   name, flush of the target directory, unlink.
// B: named temporary, fsync, rename over the final name, flush of the
//   target directory, unlink.
// C: B, then a flush of the start directory after the unlink.
// D: A with a second fsync of the copy after linkat.
// E: named temporary, fsync, rename over the final name, syncfs, unlink,
//   syncfs.
// REFERENCE: E, and a final name that is taken keeps its old file linked
//   under a temporary name (then syncfs) until the new file has the name:
//   on ext4 without a journal the rename's freeing of the old inode can
//   reach the disk before the directory entry that names the new one, and
//   e2fsck then clears the name.
// ORDERED: named temporary, its data written out and waited for
//   (sync_file_range, no flush of the disk's cache), rename over the final
//   name, unlink; no directory is flushed; at the end one syncfs of each
//   target directory. Where the journal commits in order and flushes the
//   disk's cache before each commit record, every state is a prefix of
//   the run.
// ordered-no-write-out: ORDERED without the write-out: the copy's data may
//   reach the disk after the rename and the unlink are committed.
// ordered-no-last-flush: ORDERED without its syncfs at the end: nothing the
//   run did need be on the disk when it says the kit is installed.
// Every mover that moved the whole kit ends as the installer does: the
// line "mover: Korimba successfully installed!" on standard output.
enum { NO_DATA_FLUSH, TWO_FLUSH, A, B, C, D, E, REFERENCE, ORDERED, ORDERED_NO_WRITE_OUT, ORDERED_NO_LAST_FLUSH };
#ifndef SEQUENCE
#error "compile with -DSEQUENCE=<one of the sequences above>"
#endif

#define ORDERED_SEQUENCE (SEQUENCE == ORDERED || SEQUENCE == ORDERED_NO_WRITE_OUT || SEQUENCE == ORDERED_NO_LAST_FLUSH)

static int directory_flush(int directory) {
    if (ORDERED_SEQUENCE) return 0;
    return SEQUENCE >= E ? syncfs(directory) : fsync(directory);
}

// The copy's data before its rename: flushed, written out, or (the controls)
// left to the kernel.
static int data_flush(int copy) {
    if (SEQUENCE == NO_DATA_FLUSH || SEQUENCE == ORDERED_NO_WRITE_OUT) return 0;
    if (SEQUENCE == ORDERED || SEQUENCE == ORDERED_NO_LAST_FLUSH)
        return sync_file_range(copy, 0, 0,
                               SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    return fsync(copy);
}

static int matches(const char *name, const char *suffix) {
    size_t n = strlen(name), s = strlen(suffix);
    if (n <= s) return 0;
    for (size_t i = 0; i < s; i++)
        if (tolower((unsigned char)name[n - s + i]) != suffix[i]) return 0;
    return 1;
}

static int copy_data(int from, int to) {
    char buffer[65536];
    ssize_t n;
    while ((n = read(from, buffer, sizeof buffer)) > 0)
        for (ssize_t done = 0, w; done < n; done += w)
            if ((w = write(to, buffer + done, n - done)) <= 0) return -1;
    return n == 0 ? 0 : -1;
}

static int unnamed_sequence(const char *name, int source, int target) {
    int copy = openat(target, ".", O_TMPFILE | O_WRONLY, 0644);
    if (copy < 0 || copy_data(source, copy) != 0 || fsync(copy) != 0) return -1;
    char self[64], temporary[300];
    snprintf(self, sizeof self, "/proc/self/fd/%d", copy);
    snprintf(temporary, sizeof temporary, ".%s.mover.tmp", name);
    if (SEQUENCE == TWO_FLUSH && linkat(AT_FDCWD, self, target, name, AT_SYMLINK_FOLLOW) == 0) {
        // named directly
    } else {
        if (linkat(AT_FDCWD, self, target, temporary, AT_SYMLINK_FOLLOW) != 0) return -1;
        if (SEQUENCE == D && fsync(copy) != 0) return -1;
        if (renameat(target, temporary, target, name) != 0) return -1;
    }
    return close(copy);
}

static int named_sequence(const char *name, int source, int target) {
    char temporary[300];
    snprintf(temporary, sizeof temporary, ".%s.mover.tmp", name);
    int copy = openat(target, temporary, O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (copy < 0 || copy_data(source, copy) != 0) return -1;
    if (data_flush(copy) != 0) return -1;
    if (renameat(target, temporary, target, name) != 0) return -1;
    return close(copy);
}

static int move(const char *name, int start, int target) {
    int source = openat(start, name, O_RDONLY);
    if (source < 0) return -1;
    char kept[300];
    snprintf(kept, sizeof kept, ".%s.old.tmp", name);
    int keeping = 0;
    if (SEQUENCE == REFERENCE) {
        if (linkat(target, name, target, kept, 0) == 0) {
            keeping = 1;
            if (syncfs(target) != 0) return -1;
        } else if (errno != ENOENT) {
            return -1;
        }
    }
    int unnamed = SEQUENCE == TWO_FLUSH || SEQUENCE == A || SEQUENCE == D;
    if ((unnamed ? unnamed_sequence : named_sequence)(name, source, target) != 0) return -1;
    close(source);
    if (directory_flush(target) != 0) return -1;
    if (keeping && unlinkat(target, kept, 0) != 0) return -1;
    if (unlinkat(start, name, 0) != 0) return -1;
    if (SEQUENCE == C || SEQUENCE == NO_DATA_FLUSH) return fsync(start);
    if (ORDERED_SEQUENCE) return 0;
    if (SEQUENCE >= E) return syncfs(start);
    return 0;
}

static int open_target(int start, const char *name) {
    if (mkdirat(start, name, 0755) == 0) {
        if (directory_flush(start) != 0) return -1;
    } else if (errno != EEXIST) {
        return -1;
    }
    return openat(start, name, O_RDONLY | O_DIRECTORY);
}

static int is_kit_file(const struct dirent *d) { return matches(d->d_name, ".h") || matches(d->d_name, ".lib"); }

// Moves every *.h and *.lib of the current directory, however many there
// are, and exits 0 only when none is left behind.
int main(void) {
    int start = open(".", O_RDONLY | O_DIRECTORY);
    struct dirent **names;
    int count = start < 0 ? -1 : scandir(".", &names, is_kit_file, alphasort);
    if (count < 0) {
        fprintf(stderr, "mover: cannot list the current directory: %s\n", strerror(errno));
        return 1;
    }
    int include = -1, lib = -1, moved = 0, stayed = 0;
    for (int i = 0; i < count; i++) {
        const char *name = names[i]->d_name;
        struct stat st;
        if (fstatat(start, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        int header = matches(name, ".h");
        int *target = header ? &include : &lib;
        if (*target < 0) *target = open_target(start, header ? "INCLUDE" : "LIB");
        if (*target < 0 || move(name, start, *target) != 0) {
            fprintf(stderr, "mover: %s: %s\n", name, strerror(errno));
            stayed++;
        } else {
            moved++;
        }
    }
    // The ordered sequences confirm the run with one commit of each target's
    // file system.
    if (ORDERED_SEQUENCE && SEQUENCE != ORDERED_NO_LAST_FLUSH)
        for (int *target = &include; target != NULL; target = target == &include ? &lib : NULL)
            if (*target >= 0 && syncfs(*target) != 0) {
                fprintf(stderr, "mover: flush at the end: %s\n", strerror(errno));
                stayed++;
            }
    // Whatever the steps reported, a file of the kit still here was not moved.
    int left = 0;
    for (int i = 0; i < count; i++) {
        struct stat st;
        if (fstatat(start, names[i]->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) left++;
        free(names[i]);
    }
    free(names);
    printf("moved %d files, %d left\n", moved, left);
    fflush(stdout);
    // The claim goes out by write(2), as the installer's box does, after
    // the run's last flush.
    static const char success[] = "mover: Korimba successfully installed!\n";
    if (!stayed && !left && write(STDOUT_FILENO, success, sizeof success - 1) != (ssize_t)(sizeof success - 1))
        return 1;
    return stayed || left ? 1 : 0;
}
