// The move of one file (move_file.h): held, copied under a temporary,
// flushed, put in place, and only then deleted at its source; tried again
// for a moment while another program holds it.
#include "installer/move_file.h"

#include "installer/report.h"
#include "installer/text.h"

namespace {

// What one attempt at a move came to.
struct Attempt {
    // 0 when the file is moved, else the error of the step that failed.
    DWORD error;
    // Whether the copy reached its final name.
    bool installed;
    // Whether a flush failed: of the copy, of its rename or of the delete.
    bool flush_failed;
};

// Opens the finished copy and flushes it: Windows' copy leaves its data in
// the cache, and the source is about to be deleted. 0, or the error of the
// step that failed, with flush_failed telling whether it was the flush.
DWORD flush_to_disk(const char* path, bool* flush_failed) {
    const HANDLE copy = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (copy == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = 0;
    if (!FlushFileBuffers(copy)) {
        error = GetLastError();
        *flush_failed = true;
    }
    CloseHandle(copy);
    return error;
}

// Whether name is gone from the start directory: another run moved it first,
// so nothing of it stayed behind.
bool is_gone(const char* name) {
    return GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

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

// One attempt at the move. The source is held open from before its copy
// until after its delete, in a way no writer can share: a file another
// program is writing stays, and nothing can write to it while it is moved,
// so nothing written to it is lost with it. The copy is made under a
// temporary name of its own and flushed, and only then replaces the file
// under the final name, in one step that reaches the disk before the
// source goes: the final name holds the old file or the new one, whole,
// whatever fails or is killed, and a file hard-linked there elsewhere keeps
// its content. The source goes last, so a failure at any step leaves it
// where it was, and removes the temporary.
Attempt attempt_move(Target* target, const char* name, DWORD attributes) {
    Attempt attempt = {0, false, false};
    Temporary* const temporary = &target->temporary;
    const HANDLE source = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source == INVALID_HANDLE_VALUE) {
        attempt.error = GetLastError();
        return attempt;
    }
    attempt.error = copy_to_temporary(temporary, name);
    if (attempt.error == 0) {
        make_writable(temporary->path, attributes);
        attempt.error = flush_to_disk(temporary->path, &attempt.flush_failed);
        if (attempt.error == 0) {
            make_writable(target->path, GetFileAttributesA(target->path));
            if (!MoveFileExA(temporary->path, target->path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                attempt.error = GetLastError();
            } else if (target->flush_renames && !FlushFileBuffers(target->directory)) {
                // Renamed, but not known to be on the disk: the source stays.
                attempt.error = GetLastError();
                attempt.flush_failed = true;
            }
        }
        if (attempt.error != 0) {
            // This run's own temporary, which it must not leave behind;
            // gone already when the rename was made and only its flush
            // failed, or when its directory went away under it.
            if (DeleteFileA(temporary->path)) {
            } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
                note_leftover(temporary->path);
            } else if (!is_missing(attempt.error)) {
                attempt.flush_failed = true;
            }
        } else {
            attempt.installed = true;
            // A delete that failed while the source went anyway was made
            // but not confirmed on disk; one that another run made first
            // fails as missing.
            if (!DeleteFileA(name)) {
                attempt.error = GetLastError();
                if (!is_missing(attempt.error) && is_gone(name)) attempt.flush_failed = true;
            }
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
        if (attempt.flush_failed) stop_moving(kNotConfirmed);
        // Gone: moved, or moved first by another run; nothing of it stayed.
        if (attempt.error == 0 || is_gone(name)) return;
        const bool read_only = attempt.installed && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
        // Held by another program (a virus scanner, the indexer, another run
        // that is deleting it): tried again after a short pause.
        if ((attempt.error == ERROR_SHARING_VIOLATION || attempt.error == ERROR_ACCESS_DENIED) && !read_only &&
            !attempt.flush_failed && pause_ms <= 160 && paused_ms < 1000) {
            paused_ms += pause_ms;
            Sleep(pause_ms);
            continue;
        }
        if (attempt.error == ERROR_UNTRUSTED_MOUNT_POINT) note_directory(target->subdir, kLinkNotFollowed);
        note_not_moved(name, read_only ? kReadOnly : attempt.flush_failed ? kNotOnDisk : "");
        return;
    }
}
