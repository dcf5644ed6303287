// The Linux layer: the calls of platform/win32.h, with the contracts of their
// Windows namesakes, for the core built off Windows. This header is what the
// layer's files share among themselves and with its tests: the last-error
// value, the path mapping, the directories resolved and pinned, the wildcard
// matcher, the opening of a regular file, and the source of the move in
// progress.
//
// The folder is named posix, but the layer is Linux-only: it builds only
// against Linux's headers and uses these Linux features, each with the
// fallback it has where the running system lacks it:
// - O_TMPFILE, to write a copy as an unnamed file, and /proc/self/fd or
//   linkat's AT_EMPTY_PATH to name it (else a temporary name stands in);
// - leases (F_SETLEASE, F_GETLEASE, broken with SIGIO), to hold the source
//   of a move against writers (else a comparison of its state alone guards
//   the delete);
// - copy_file_range, for the kernel to copy (else a buffer does);
// - SEEK_DATA and SEEK_HOLE, to copy only a sparse file's data extents
//   (else the whole file is copied);
// - extended attributes (flistxattr, fgetxattr, fsetxattr), for the user
//   attributes and the access ACL a copy keeps (else it goes without);
// - fstatfs's file-system types, /sys/dev/block and /proc/fs/ext4, and for
//   an overlay /proc/self/fdinfo and /proc/self/mountinfo, to tell what a
//   flush is there (else the flush of a file system it does not know);
//   for ext4 also its superblock, read from its device, for fast commits
//   (else its journal is taken for one that keeps no order);
// - sync_file_range, to write a copy out without flushing the disk's cache
//   where the journal keeps the order (else fsync's flush is used);
// - dlopen, for SDL2's message box and for Xlib, which a child process
//   uses to time the display's answer first (else one line goes to
//   standard output).
// Each file opens with the role it plays: errors.cpp, path_form.cpp,
// pinned_directories.cpp, directories.cpp, search.cpp with wildcard.cpp,
// copy_file.cpp and copy_data.cpp, temporaries.cpp, handles.cpp,
// move_source.cpp, move_file.cpp, second_names.cpp, processes.cpp, file_systems.cpp,
// proc_readers.cpp, flush_policy.cpp, message_box.cpp, start.cpp and
// command_line.cpp.
#ifndef KORIMBA_PLATFORM_POSIX_LAYER_H
#define KORIMBA_PLATFORM_POSIX_LAYER_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "platform/win32.h"

// Windows error codes the layer reports, mapped once from errno.
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_NOT_SAME_DEVICE 17
#define ERROR_WRITE_PROTECT 19
#define ERROR_GEN_FAILURE 31
#define ERROR_NOT_SUPPORTED 50
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BROKEN_PIPE 109
#define ERROR_DISK_FULL 112
#define ERROR_CALL_NOT_IMPLEMENTED 120
#define ERROR_INVALID_NAME 123
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_FILE_TOO_LARGE 223
#define ERROR_DIRECTORY 267
#define ERROR_CANT_RESOLVE_FILENAME 1921

namespace posix_layer {

// Whether two file times are the same to the nanosecond.
inline bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Longest path the layer accepts, with its NUL.
constexpr std::size_t kPathMax = 4096;

void set_last_error(DWORD code);
// The Windows code for errno (errors.cpp).
DWORD windows_error(int error);

// The handle that stands for descriptor fd (handles.cpp).
HANDLE to_handle(int fd);
// Records the Windows code for errno, as windows_error maps it, and returns
// FALSE, for failing calls.
BOOL fail_with_errno(int error);
// The same for a call on a name in a directory already resolved: EINVAL is
// ERROR_INVALID_NAME, not ERROR_INVALID_PARAMETER.
BOOL fail_on_name(int error);
// The same for a call on a whole path (POSIX form): EINVAL is
// ERROR_INVALID_NAME too, and ENOENT is ERROR_PATH_NOT_FOUND when the
// path's directory is missing, as on Windows, else ERROR_FILE_NOT_FOUND.
BOOL fail_on_path(int error, const char* path);

// Copies a Windows-form path to its POSIX form (every backslash a slash;
// path_form.cpp). False, with ERROR_FILENAME_EXCED_RANGE set, when it does not fit.
bool to_posix_path(const char* windows_path, char* out, std::size_t out_size);

// Where a path leads, for a call that acts on its last component: the
// directory that holds it, and its name there.
struct Place {
    // A descriptor of the directory (pinned by pinned_directories.cpp: never
    // closed by the caller), or AT_FDCWD for a name without a directory.
    int directory;
    // The last component, inside the caller's path; empty when the path ends
    // in a separator.
    const char* name;
};
// Maps windows_path to its POSIX form in path (kPathMax bytes) and resolves
// its directory part (pinned_directories.cpp): once a process, component by component,
// following a symbolic link only when it belongs to this process's user or
// to root. A link that another user made in a directory where root runs
// the installer must not take root's files or the kit's into a place of
// that user's choosing; a user's own links, and the system's, lead where
// they always did. False, with the last error set: ERROR_PATH_NOT_FOUND
// for a directory that is missing or a file, ERROR_UNTRUSTED_MOUNT_POINT
// for another user's link, ERROR_FILENAME_EXCED_RANGE for a path too long
// to be examined, and the code of the errno of a link that cannot be read.
bool resolve_place(const char* windows_path, char* path, Place* place);
// The same for a second path of one call, beside first (resolved by the
// call into first_path): in the same directory it is the same place, and
// its directory is not looked at twice.
bool resolve_place_beside(const char* windows_path, char* path, Place* place, const char* first_path,
                          const Place& first);
// The same for a path that names a directory itself, its last component
// followed too: its pinned descriptor, AT_FDCWD for the current directory
// itself, or -1 with the last error set (ERROR_FILE_NOT_FOUND when only the
// last component is missing, ERROR_DIRECTORY when it is a file).
int resolve_directory(const char* windows_path);
// The same, but only while the directory is still what the path leads to
// now: what its last component leads to in its parent (itself resolved as
// above), by the same walk, links and all. -1, with ERROR_FILE_NOT_FOUND,
// when the directory was renamed or removed and nothing, or something else,
// stands under its name; else with the walk's error.
int resolve_directory_in_place(const char* windows_path);
// Pins fd, a directory this process made at windows_path or its current
// directory, as what that path leads to from now on.
bool pin_directory(const char* windows_path, int fd);
// A descriptor open for reading on the directory itself (a pinned descriptor
// serves only as the base of *at calls): to list, flush or ask it.
int open_directory(int directory);

// Splits path in place (path_form.cpp) into its directory ("." when it has none, "/" for
// the root) and its last component, which may be empty.
void split_path(char* path, const char** directory, const char** name);

// Windows' matching of a file name against a pattern of `*` and `?`,
// ignoring case (wildcard.cpp).
bool wildcard_match(const char* pattern, const char* name);

// The Windows attributes of an entry as lstat shows it; follows is what a
// symbolic link leads to, where that can be read, else null.
DWORD attributes_of(const struct stat& st, const struct stat* follows);

// Records argv as the Windows command line and returns its tail: what
// follows the program name and the blanks behind it.
char* set_command_line(int argc, char** argv);

// Opens name in directory, which must be a regular file and not a symbolic
// link, with flags (O_RDONLY or O_WRONLY), without blocking on another
// process's lease; fills st. -1, with the last error set, on failure.
int open_regular_file(int directory, const char* name, int flags, struct stat* st);

// The source of a move, held from before its copy until after its delete
// (move_source.cpp).
enum class Lease { taken, unavailable, writer_open };
// Puts the handler of lease breaks in place and unblocks SIGIO, whatever the
// process inherited; false where the program has a SIGIO handler of its own,
// and then no lease is taken. The start-up calls it; so does each lease.
bool prepare_lease_breaks();
// Takes a read lease on fd, a file open for reading; one at a time.
Lease lease_source(int fd);
// Closes a file leased for a copy only, with its lease.
void close_source(int fd);
// Holds fd, open for reading on path, which showed before when opened:
// leased where the kernel allows. False, with ERROR_SHARING_VIOLATION set,
// when another process has the file open for writing.
bool hold_source(const char* path, int fd, const struct stat& before);
// The held descriptor for path, or -1 when path is not held.
int held_source(const char* path);
// Puts the held file back at its start for a copy to read, where an earlier
// copy read it; false, with errno set, when it cannot be.
bool rewind_held_source();
// Ends the hold of fd, if it is the held source, before it is closed.
void release_source(int fd);
// Whether path is the held source and, now as lstat shows it, was written
// to or replaced since it was opened, so that deleting it could lose data.
bool source_changed(const char* path, const struct stat& now);

// Writes the whole of source, open for reading as source_st shows it, into
// copy with what mv keeps of the file (copy_data.cpp). False,
// with errno set, on failure.
bool fill_copy(int source, int copy, const struct stat& source_st);

// Temporary names (temporaries.cpp), which no pattern of the installer
// matches. Tries new ones in out, up to 100, until make, called with each
// and context, makes something under it by a call that fails with EEXIST
// when the name exists: a name taken, whoever took it, is passed over.
// Returns 0, the name made in out, or the errno make last returned (errno
// too), with out empty.
int make_temporary(char* out, std::size_t size, int (*make)(const char* name, void* context), void* context);
// Creates a file under a new temporary name in directory; the name goes to
// temporary, which is left empty on failure. -1, with errno set, on failure.
int open_temporary(int directory, char* temporary, std::size_t size);

// What a flush is on the file system under a file or directory, by its
// class (file_systems.cpp):
// - none: nothing on it survives a power cut (tmpfs, ramfs);
// - per_file: an fsync of the file, and of the directory that holds a
//   name, reaches the disk and keeps a move in order (btrfs, ext4 with a
//   journal that does not commit in order, FUSE, which forwards fsync to
//   its daemon and not syncfs, NFS, an overlay over one of these or over
//   an ordered file system, and an ordered file system that is not the one
//   of the current directory);
// - ordered: the journal commits every change of names and inodes in
//   order, in whole transactions, with the disk's cache flushed before
//   each commit record (ext4 with its journal in data=ordered or
//   data=journal mode and without fast commits, xfs). A file's data written
//   out and waited for before its rename is on the disk before any commit
//   that holds the rename, and each rename, delete or new directory comes
//   no earlier than the ones made before it: a power cut leaves a prefix of
//   the run. A file's flush is that write-out; the layer's own flushes of
//   directories are nothing; a flush through a directory's handle commits
//   the journal (that directory's fsync and the current one's), confirming
//   the run. Only where the file or
//   directory is on the file system of the current directory, where the
//   sources are deleted: two journals order nothing between them, and there
//   a flush is per_file's;
// - whole: only a flush of the whole file system writes the bitmaps and
//   tables that a file's inode and name depend on, and a delete must reach
//   the disk before the inode it frees is given to another file (ext4
//   without a journal, and an overlay whose upper file system cannot be
//   examined);
// - unplaced: any other file system: both, an fsync and the whole file
//   system's flush.
enum class Durability { none, per_file, ordered, whole, unplaced };
// fd may also be AT_FDCWD or an O_PATH descriptor of a directory.
Durability durability_of(int fd);
// The same, with what fstat showed of fd in st.
Durability durability_of(int fd, struct stat* st);
// Forgets the classes of the file systems met, read once a device, for
// tests that make a file system report another type.
void forget_file_systems();
// The device of the current directory, read once after each change the
// layer makes (SetCurrentDirectoryA) or hands out (GetCurrentDirectoryA);
// false when it cannot be read (directories.cpp).
bool current_directory_device(dev_t* device);

// What /proc and /sys say of a file system (proc_readers.cpp). The journal
// of the ext4 file system on device: none; one that commits in order, a
// flush of the disk's cache before each commit record, and data written
// before the metadata that leads to it (data=ordered or data=journal,
// barriers on, no asynchronous commits, no fast commits); or another
// (data=writeback, fast commits, or what cannot be read).
enum class Ext4Journal { none, ordered, other };
Ext4Journal ext4_journal(dev_t device);
// Whether an ext4 superblock (its first 1,024 bytes) shows fast commits on
// or cannot be read as one.
bool ext4_superblock_unordered(const unsigned char* superblock, std::size_t size);
// The mount ID of the mount that fd is on, from /proc/self/fdinfo; -1 when
// it cannot be read.
long mount_id_of(int fd);
// Finds mount id in /proc/self/mountinfo and gives its root within its
// file system, its mount point and its upper directory (the overlay's
// upperdir option), each of size bytes; false when the line or the option
// is missing or a field does not fit.
bool overlay_mount(long id, char* root, char* mount_point, char* upper, std::size_t size);
// The same from line, one line of mountinfo without its newline, whatever
// its mount ID.
bool overlay_mount_line(const char* line, char* root, char* mount_point, char* upper, std::size_t size);

// Flushes fd, a file or a directory, as its file system needs (flush_policy.cpp):
// on disk when it returns true, or on an ordered file system, written out
// to go there no later than anything done after; false, with errno set,
// when the flush failed.
bool flush_to_disk(int fd);
// The same for the flush a caller asks for through a handle
// (FlushFileBuffers): on an ordered file system a directory's flush is its
// fsync and the current directory's, each a commit of the journal, so that
// everything done before is on disk.
bool flush_handle(int fd);
// The flush after a delete in directory: where freed inodes can be given
// to the next file before the delete is on disk; true where none is needed.
bool flush_delete(int directory);

// Forgets the kernel's version, which the flush reads once a process, for
// tests that make it report another.
void forget_kernel_version();

// Whether the entry of the directory st shows was flushed into its parent
// by this process, and noting that it was (move_file.cpp): once is enough
// for a run.
bool entry_flushed(const struct stat& directory);
void note_entry_flushed(const struct stat& directory);

// The second names of replaced files that this process leaves behind
// (second_names.cpp), for the message box to name. Notes name, made in the
// directory of windows_target (a path as the caller of MoveFileExA gave it).
void note_second_name_left(const char* windows_target, const char* name);
// How many were noted; first is the first of them, in Windows form, below
// the current directory when it was there.
unsigned second_names_left(const char** first);
// The longest such name shown, with its NUL: more than any directory of the
// installer's (511 characters at most, name included) and a second name.
constexpr std::size_t kSecondNameShownMax = 576;

// Forgets that this system refused to name unnamed files, for tests that
// make it refuse on purpose.
void forget_naming_refusal();

// The longest line of a message box, in characters: about 420 pixels in
// SDL's font, a box that fits any screen.
constexpr std::size_t kBoxLineLength = 60;
// Copies text into out (capacity bytes) with line breaks inserted at spaces
// so that no line is longer than kBoxLineLength characters; a word that
// alone is longer is cut. Nothing else of the text changes. False when the
// result does not fit (message_box.cpp).
bool wrap_lines(const char* text, char* out, std::size_t capacity);

}  // namespace posix_layer

#endif
