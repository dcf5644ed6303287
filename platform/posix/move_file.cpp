// MoveFileExA for the layer: a file renamed in one step, over an old one
// where asked, and with write-through on disk before the call returns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/layer.h"

using namespace posix_layer;

namespace {

// The file that keep_old_file gives a second name.
struct OldFile {
    int directory;
    const char* name;
};

int link_old_file(const char* name, void* context) {
    const OldFile* file = static_cast<const OldFile*>(context);
    return linkat(file->directory, file->name, file->directory, name, 0) == 0 ? 0 : errno;
}

// Whether linkat's error says that this file system, or this file, takes no
// further hard link: vfat and exFAT answer EPERM, a file at its most links
// EMLINK, a FUSE daemon without links ENOSYS or EOPNOTSUPP. A copy can stand
// in for the link there.
bool links_refused(int error) { return error == EPERM || error == EMLINK || error == EOPNOTSUPP || error == ENOSYS; }

// A replaced file's second name while the rename is not yet on disk: a
// link to it, or where links are refused, a copy of it, with the old file
// itself held open meanwhile.
struct Kept {
    int directory = -1;
    char name[64] = "";
    int held = -1;
    ~Kept() {
        if (held >= 0) close(held);
    }
};

// Removes the second name once it is not needed, or after a failure that
// left it unneeded; one that cannot be removed is noted for the box.
void remove_kept(Kept* kept, const char* windows_target) {
    if (kept->name[0] == '\0') return;
    if (unlinkat(kept->directory, kept->name, 0) != 0) note_second_name_left(windows_target, kept->name);
    kept->name[0] = '\0';
}

// Where the file system refuses a hard link, the old file is kept as a copy
// under a second name: made by a call that fails when the name exists,
// filled by the layer's copy, and flushed before the rename, so that its
// content is on disk under that name whatever becomes of the final name.
// Its inode and blocks stay taken meanwhile, as with a link: the old file is
// held open until the rename is on disk, and a file open is not freed. A
// copy that cannot be made whole and flushed fails the move, nothing
// renamed.
bool keep_copy(int directory, const char* name, Kept* kept, const char* windows_target) {
    struct stat old_st;
    const int old = open_regular_file(directory, name, O_RDONLY, &old_st);
    if (old < 0) return false;
    const int copy = open_temporary(directory, kept->name, sizeof kept->name);
    if (copy < 0) {
        const int error = errno;
        close(old);
        return fail_with_errno(error);
    }
    // Where a second name is kept, a flush is the whole file system's: the
    // copy's name reaches the disk with its data.
    const bool made = fill_copy(old, copy, old_st) && flush_to_disk(copy);
    const int error = errno;
    close(copy);
    if (!made) {
        close(old);
        remove_kept(kept, windows_target);
        return fail_with_errno(error);
    }
    kept->held = old;
    return true;
}

// Gives the regular file name in directory a second, temporary name there,
// in kept, where the file system keeps no order; kept stays empty
// otherwise. A name that exists, whoever made it, is passed over. False,
// with the last error set, when no such name could be made: the rename
// would then go without the protection it needs.
bool keep_old_file(int directory, const char* name, Kept* kept, const char* windows_target) {
    const Durability durability = durability_of(directory);
    if (durability != Durability::whole && durability != Durability::unplaced) return true;
    kept->directory = directory;
    OldFile file = {directory, name};
    const int error = make_temporary(kept->name, sizeof kept->name, link_old_file, &file);
    if (error == 0) return true;
    if (links_refused(error)) return keep_copy(directory, name, kept, windows_target);
    return fail_with_errno(error);
}

bool flush(int fd) { return flush_to_disk(fd) || fail_with_errno(errno); }

// Flushes, once per directory and process, the parent of the directory st
// shows, open as fd: a name made durable in a directory whose own entry
// never reached the disk (made by a run whose flush of it failed, or by
// another program) could be lost with it.
bool flush_entry_once(int directory, const struct stat& st) {
    if (entry_flushed(st)) return true;
    const int fd = openat(directory, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_with_errno(errno);
    const bool synced = flush_to_disk(fd);
    const int error = errno;
    close(fd);
    if (!synced) return fail_with_errno(error);
    note_entry_flushed(st);
    return true;
}

// Whether a directory's flush is nothing on the file systems of both
// directories (pinned descriptors, or AT_FDCWD).
bool needs_no_flush(int target, int source) {
    struct stat target_st, source_st;
    const auto nothing = [](Durability durability) {
        return durability == Durability::ordered || durability == Durability::none;
    };
    if (!nothing(durability_of(target, &target_st))) return false;
    if (source == target) return true;
    return nothing(durability_of(source, &source_st));
}

}  // namespace

// Like Windows, it refuses to replace a directory or a read-only file, and
// without MOVEFILE_REPLACE_EXISTING any name that is taken. A symbolic link
// under the new name is replaced, never written through. With
// MOVEFILE_WRITE_THROUGH the directories of both names are flushed, and
// the first time in a process, the target directory's own entry too; a
// failed flush fails the call, though the rename has happened, and so does
// a replaced file's second name that could not be made (nothing renamed):
// a link to it, or where the file system takes no link, a flushed copy. A
// second name left behind is noted for the message box.
BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
    char from[kPathMax], to[kPathMax];
    Place source, target;
    if (!resolve_place(lpExistingFileName, from, &source) ||
        !resolve_place_beside(lpNewFileName, to, &target, from, source))
        return FALSE;
    const bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    struct stat source_st, target_st;
    if (fstatat(source.directory, source.name, &source_st, AT_SYMLINK_NOFOLLOW) != 0) return fail_on_name(errno);
    const bool target_exists = fstatat(target.directory, target.name, &target_st, AT_SYMLINK_NOFOLLOW) == 0;
    if (target_exists) {
        if (!replace) {
            set_last_error(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        if (S_ISDIR(target_st.st_mode) || (S_ISREG(target_st.st_mode) && (target_st.st_mode & S_IWUSR) == 0)) {
            set_last_error(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // Where the file system keeps no order, a power cut in the middle of
    // writing the rename could leave the old file freed while the name still
    // leads to it, and the file system check then removes the name: the old
    // file keeps a second name until the rename is on disk.
    Kept kept;
    if (target_exists && S_ISREG(target_st.st_mode) && (dwFlags & MOVEFILE_WRITE_THROUGH) != 0 &&
        !keep_old_file(target.directory, target.name, &kept, lpNewFileName))
        return FALSE;
    if (renameat2(source.directory, source.name, target.directory, target.name, replace ? 0 : RENAME_NOREPLACE) != 0) {
        const int error = errno;
        remove_kept(&kept, lpNewFileName);
        return fail_on_name(error);
    }
    // Two names of one file: rename leaves both, Windows keeps the new one.
    // A file of one link had no other name to be renamed over.
    if (source_st.st_nlink > 1 && fstatat(source.directory, source.name, &target_st, AT_SYMLINK_NOFOLLOW) == 0 &&
        target_st.st_ino == source_st.st_ino && target_st.st_dev == source_st.st_dev)
        unlinkat(source.directory, source.name, 0);
    if ((dwFlags & MOVEFILE_WRITE_THROUGH) == 0) return TRUE;
    // Where the journal keeps the order, or nothing reaches a disk, neither
    // directory has anything to flush, nor the target's own entry: nothing
    // is opened for it.
    if (!kept.name[0] && needs_no_flush(target.directory, source.directory)) return TRUE;

    const int to_fd = open_directory(target.directory);
    const int from_fd = open_directory(source.directory);
    struct stat to_st, from_st;
    bool flushed = to_fd >= 0 && from_fd >= 0 && fstat(to_fd, &to_st) == 0 && fstat(from_fd, &from_st) == 0;
    if (!flushed) fail_with_errno(errno);
    flushed = flushed && flush(to_fd) && flush_entry_once(to_fd, to_st);
    if (flushed && (from_st.st_dev != to_st.st_dev || from_st.st_ino != to_st.st_ino)) flushed = flush(from_fd);
    if (to_fd >= 0) close(to_fd);
    if (from_fd >= 0) close(from_fd);
    // Once the rename is on disk the second name can go. After a failed
    // flush the rename may be only half on disk, the very case the second
    // name is for: it stays, as it does when this run is killed before, a
    // temporary the user may remove, and the box names it.
    if (!flushed) {
        if (kept.name[0] != '\0') note_second_name_left(lpNewFileName, kept.name);
        return FALSE;
    }
    remove_kept(&kept, lpNewFileName);
    return TRUE;
}

namespace {

// The directories whose own entries this process flushed into their parents.
struct {
    dev_t device;
    ino_t inode;
} flushed_entries[16];
unsigned flushed_entry_count;

}  // namespace

bool posix_layer::entry_flushed(const struct stat& directory) {
    for (unsigned i = 0; i < flushed_entry_count; ++i)
        if (flushed_entries[i].device == directory.st_dev && flushed_entries[i].inode == directory.st_ino) return true;
    return false;
}

void posix_layer::note_entry_flushed(const struct stat& directory) {
    if (!entry_flushed(directory) && flushed_entry_count < sizeof flushed_entries / sizeof flushed_entries[0])
        flushed_entries[flushed_entry_count++] = {directory.st_dev, directory.st_ino};
}
