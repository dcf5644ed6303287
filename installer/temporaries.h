// The temporary a copy stands under in its target directory until it
// replaces the file of its final name: ".korimba.<serial>.tmp", made by the
// copy itself.
#ifndef KORIMBA_INSTALLER_TEMPORARIES_H
#define KORIMBA_INSTALLER_TEMPORARIES_H

#include <cstddef>

#include "platform/win32.h"

struct Temporary {
    // The target directory with its separator, then the temporary's name.
    char path[512 + 32];
    char* name;
    // The serial the next copy tries first; no serial is tried twice in a
    // directory, so a name this run left behind is never taken for
    // another's.
    unsigned serial;
    // The first serial found taken by another run; ~0 while there is none.
    unsigned first_taken;
};

// Starts the temporaries of the directory whose path, with its separator,
// is the first length characters of directory.
void start_temporaries(Temporary* temporary, const char* directory, std::size_t length);

// Copies the file name to a temporary that this copy creates, its path then
// in temporary->path; returns 0, or the copy's error when it failed. When
// the copy failed but left a file, that file is noted as left behind.
DWORD copy_to_temporary(Temporary* temporary, const char* name);

// Whether a temporary of another run that this run passed over is still
// there: left by a run that was killed or failed, as far as anyone can tell.
bool temporaries_of_others_remain(Temporary* temporary);

#endif
