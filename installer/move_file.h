// The move of one file of the start directory into its target directory.
#ifndef KORIMBA_INSTALLER_MOVE_FILE_H
#define KORIMBA_INSTALLER_MOVE_FILE_H

#include <cstddef>

#include "installer/temporaries.h"
#include "platform/win32.h"

// Where the files of one move_files call go.
struct Target {
    // The subdirectory text, with its leading backslash ("\INCLUDE").
    const char* subdir;
    // start_directory, subdir, "\" and the name of the file being moved,
    // which is written at name_at.
    char path[512];
    char* name_at;
    Temporary temporary;
    // The target directory, held open for writing.
    HANDLE directory;
    // Whether each rename is followed by a flush of the directory, where
    // MoveFileExA makes the rename without its write-through (Wine).
    bool flush_renames;
};

// Moves the file name, found in the start directory with attributes, to
// target->path, where its name is already written. A file that stays is
// noted for the user with the reason, if the user can act on it.
void move_one_file(Target* target, const char* name, DWORD attributes);

#endif
