// The move of one file (move_file.h): held, copied under a temporary,
// flushed, put in place, and only then deleted at its source; tried again
// for a moment while another program holds it.
#include "installer/move_file.h"

#include "installer/installer.h"
#include "installer/report.h"
#include "installer/text.h"

namespace {

// What one attempt at a move came to.
struct Attempt {
    // 0 when the file is moved, else the error of the step that failed.
    DWORD error;
    // Whether the copy reached its final name.
    bool installed;
    // Whether every flush of the attempt succeeded.
    bool on_disk;
};

// Opens the finished copy and flushes it: Windows' copy leaves its data in
// the cache, and the source is about to be deleted.
bool flush_to_disk(const char* path) {
    const HANDLE copy = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (copy == INVALID_HANDLE_VALUE) return false;
    const BOOL flushed = FlushFileBuffers(copy);
    CloseHandle(copy);
    return flushed != FALSE;
}

// Whether name is gone from the start directory: another run moved it first,
// so nothing of it stayed behind.
bool is_gone(const char* name) {
    return GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Takes the read-only attribute from the file at path, whose attributes
// are given (none when it is missing, and never through a link): Windows
// opens a read-only file for writing, as a flush needs, for nobody, and
// replaces it for nobody. An installed file is therefore never read-only,
// as with a file that Windows copies off a CD, and a later run can replace
// it.
void make_writable(const char* path, DWORD attributes) {
    if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_READONLY)
        SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
}

// The temporary's path below the start directory, as the user sees it.
const char* below_start(const char* path) { return path + text_length(start_directory) + 1; }

// One attempt at the move. The source is held open from before its copy
// until after its delete, in a way no writer can share: a file another
// program is writing stays, and nothing can write to it while it is moved,
// so nothing written to it is lost with it. The copy is made under a
// temporary name of its own and flushed, and only then replaces the file
// under the final name, in one step that reaches the disk before it
// returns: the final name holds the old file or the new one, whole,
// whatever fails or is killed, and a file hard-linked there elsewhere keeps
// its content. The source goes last, so a failure at any step leaves it
// where it was, and removes the temporary.
Attempt attempt_move(Target* target, const char* name, DWORD attributes) {
    Attempt attempt = {0, false, true};
    Temporary* const temporary = &target->temporary;
    const HANDLE source = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source == INVALID_HANDLE_VALUE) {
        attempt.error = GetLastError();
        return attempt;
    }
    if (!copy_to_temporary(temporary, name)) {
        attempt.error = GetLastError();
        // Windows' copy may leave what it wrote when it fails midway (Wine's
        // does); but a copy that failed may as well have made nothing, and
        // another run may have taken the name since: what stands there now
        // is not known to be this run's, so it is named, never removed.
        if (attempt.error != ERROR_FILE_EXISTS && attempt.error != ERROR_ALREADY_EXISTS &&
            GetFileAttributesA(temporary->path) != INVALID_FILE_ATTRIBUTES)
            note_leftover(below_start(temporary->path));
    } else {
        make_writable(temporary->path, attributes);
        bool moved = attempt.on_disk = flush_to_disk(temporary->path);
        if (moved) {
            make_writable(target->path, GetFileAttributesA(target->path));
            moved = MoveFileExA(temporary->path, target->path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        }
        if (!moved) {
            attempt.error = GetLastError();
            // Gone already when the rename was made and only its flush
            // failed; else this run's own, which it must not leave behind.
            if (DeleteFileA(temporary->path)) {
            } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
                attempt.on_disk = false;
            } else {
                note_leftover(below_start(temporary->path));
            }
        } else {
            attempt.installed = true;
            if (!DeleteFileA(name)) attempt.error = GetLastError();
        }
    }
    // Closed before the caller looks for the source: on Windows a file
    // that another run deleted while this one held it goes only now.
    CloseHandle(source);
    return attempt;
}

// The pauses of the whole run so far, in milliseconds: a file held by
// another program is waited for at most a second in all.
DWORD paused_ms;

}  // namespace

void move_one_file(Target* target, const char* name, DWORD attributes) {
    for (DWORD pause_ms = 10;; pause_ms *= 2) {
        const Attempt attempt = attempt_move(target, name, attributes);
        // Gone: moved, or moved first by another run; nothing of it stayed.
        if (attempt.error == 0 || is_gone(name)) return;
        const bool read_only = attempt.installed && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
        // Held by another program (a virus scanner, the indexer, another run
        // that is deleting it): tried again after a short pause.
        if ((attempt.error == ERROR_SHARING_VIOLATION || attempt.error == ERROR_ACCESS_DENIED) && !read_only &&
            pause_ms <= 160 && paused_ms < 1000) {
            paused_ms += pause_ms;
            Sleep(pause_ms);
            continue;
        }
        if (attempt.error == ERROR_UNTRUSTED_MOUNT_POINT) note_link_not_followed(target->subdir);
        note_not_moved(name, read_only ? kReadOnly : attempt.on_disk ? "" : kNotOnDisk);
        return;
    }
}
