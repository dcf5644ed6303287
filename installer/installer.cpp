// The installer's entry point and the moves of one pattern's files.
#include "installer/installer.h"

#include "installer/move_file.h"
#include "installer/names.h"
#include "installer/report.h"
#include "installer/text.h"
#include "messages/show_message.h"

char start_directory[KORIMBA_START_DIRECTORY_MAX + 2];

namespace {

const char kCannotSearch[] = "the start directory could not be searched";

// Where the files of the current move_files call go.
Target target;

// The target directories filled, each held open from before its first file
// until the run ends, and named by its subdirectory text. Held without
// sharing its delete, Windows keeps it from being renamed or removed while
// the run moves files into it; where that is not enforced (a rename from
// outside Wine), the end of the run finds another directory, or none, at
// its name. Held for writing, it can be flushed.
struct Filled {
    const char* subdir;
    HANDLE directory;
};
Filled filled[2];
unsigned filled_count;

HANDLE open_directory(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Whether two handles are on the same directory.
bool same_directory(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION one, other;
    return GetFileInformationByHandle(a, &one) && GetFileInformationByHandle(b, &other) &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber && one.nFileIndexHigh == other.nFileIndexHigh &&
           one.nFileIndexLow == other.nFileIndexLow;
}

// Makes ready the target directory of target.path (without its separator):
// entered as a probe, or created; then held. False when it cannot receive
// files, with the reason noted where the user can act on it.
bool prepare_target() {
    // A directory this run made but could not get onto the disk whole (its
    // entry in the start directory may be lost to a power cut) receives no
    // file: one moved into it would go with it, and nothing more is moved.
    // One that already exists, made by another run meanwhile or a file in
    // the way, is used as found.
    if (!SetCurrentDirectoryA(target.path) && !CreateDirectoryA(target.path, nullptr)) {
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS) {
            // Made, but refused its flush (an access denied is no flush that
            // failed, only one that could not be made), or not made at all.
            if (!SetCurrentDirectoryA(target.path))
                note_directory(target.subdir, kNotCreated);
            else if (error != ERROR_ACCESS_DENIED)
                stop_moving(kNotConfirmed);
            return false;
        }
    }
    const HANDLE directory = open_directory(target.path);
    if (directory == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_UNTRUSTED_MOUNT_POINT) note_directory(target.subdir, kLinkNotFollowed);
        return false;
    }
    target.directory = directory;
    // One for each of WinMain's two moves; a directory past them (only a
    // test calls move_files more often) is not checked at the end.
    if (filled_count == sizeof filled / sizeof filled[0]) return true;
    filled[filled_count].subdir = target.subdir;
    filled[filled_count++].directory = directory;
    return true;
}

// Flushes each target directory filled, the run's last wait for the disk,
// and notes each that is no longer the one filled at its name.
void check_filled_directories() {
    for (unsigned i = 0; i < filled_count; ++i) {
        if (!FlushFileBuffers(filled[i].directory)) stop_moving(kNotConfirmed);
        copy_text(copy_text(target.path, start_directory), filled[i].subdir);
        const HANDLE now = open_directory(target.path);
        if (now == INVALID_HANDLE_VALUE || !same_directory(filled[i].directory, now))
            note_directory(filled[i].subdir, kMovedDuringRun);
        // Closing INVALID_HANDLE_VALUE, when the path led nowhere, fails
        // harmlessly.
        CloseHandle(now);
        CloseHandle(filled[i].directory);
    }
}

}  // namespace

void move_files(const char* pattern, const char* subdir) {
    if (run_stopped()) return;
    const std::size_t directory_length = text_length(start_directory);
    const std::size_t subdir_length = text_length(subdir);
    // Room for the target directory, the separator and a name of at least
    // one character; start_directory is never longer than
    // KORIMBA_START_DIRECTORY_MAX, so only an unusually long subdir can fail
    // this.
    if (directory_length + subdir_length + 3 > sizeof target.path) {
        stop_run("the path of a target directory is too long");
        return;
    }
    copy_text(copy_text(target.path, start_directory), subdir);
    target.subdir = subdir;

    // Every search runs from the start directory, whether the target
    // directory's probe entered it or not: searching any other would move
    // the wrong files. (Windows keeps the start directory from being renamed
    // while the run is in it or below it, so its path leads back to it.)
    // Once the moves have stopped, the files are only listed.
    const bool can_receive = !moves_stopped() && prepare_target();
    if (!SetCurrentDirectoryA(start_directory)) {
        stop_run("the start directory could not be entered again");
        return;
    }

    target.path[directory_length + subdir_length] = '\\';
    target.name_at = target.path + directory_length + subdir_length + 1;
    const std::size_t name_room = sizeof target.path - (target.name_at - target.path);
    start_temporaries(&target.temporary, target.path, target.name_at - target.path);

    WIN32_FIND_DATA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        // No match is not a failure; a directory that cannot be listed is.
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES) stop_run(kCannotSearch);
    } else {
        do {
            const char* const name = found.cFileName;
            // A directory whose name matches is not part of the distribution,
            // nor is a name that only matched through its short form. A link,
            // even to a directory, stays and is named.
            if (((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link(found)) ||
                !ends_as_pattern(name, pattern))
                continue;
            // Too long for the target path, not a name Windows can open, a
            // link, no safe place to go, or the moves stopped: the file is
            // never acted on.
            if (text_length(name) >= name_room || !is_windows_name(name) || is_link(found) || !can_receive ||
                moves_stopped()) {
                note_not_moved(name, "");
                continue;
            }
            copy_text(target.name_at, name);
            move_one_file(&target, name, found.dwFileAttributes);
        } while (FindNextFileA(search, &found));
        if (GetLastError() != ERROR_NO_MORE_FILES) stop_run(kCannotSearch);
        FindClose(search);
    }
    // Also when nothing matched: a run with nothing left to move is the one
    // most likely to follow a run that was killed.
    if (temporaries_of_others_remain(&target.temporary)) note_directory(subdir, kOthersTemporaries);
}

#define KORIMBA_DECIMAL(n) KORIMBA_DECIMAL_TEXT(n)
#define KORIMBA_DECIMAL_TEXT(n) #n

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // Without its own directory the installer would build its targets from
    // an empty text, at the root of the drive: better to do nothing.
    const DWORD length = GetCurrentDirectoryA(KORIMBA_START_DIRECTORY_MAX + 1, start_directory);
    if (length == 0) {
        show_message("Nothing was installed: the current directory could not be read.");
        return 1;
    }
    if (length > KORIMBA_START_DIRECTORY_MAX) {
        show_message("Nothing was installed: the path of the current directory is longer than " KORIMBA_DECIMAL(
            KORIMBA_START_DIRECTORY_MAX) " characters.");
        return 1;
    }

    // Wine's MoveFileExA ignores the write-through: a rename that only a
    // flush of its directory puts on the disk.
    target.flush_renames = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
    move_files("*.h", "\\INCLUDE");
    move_files("*.lib", "\\LIB");
    check_filled_directories();

    // Success is claimed only when nothing stayed behind.
    bool complete;
    show_message(final_report(&complete));
    return complete ? 0 : 1;
}
