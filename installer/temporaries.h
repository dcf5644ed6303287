// The temporary a copy stands under in its target directory until it
// replaces the file of its final name: ".korimba.<serial>.tmp", made by the
// copy itself.
#ifndef KORIMBA_INSTALLER_TEMPORARIES_H
#define KORIMBA_INSTALLER_TEMPORARIES_H

#include <cstddef>

struct Temporary {
    // The target directory with its separator, then the temporary's name.
    char path[512 + 32];
    char* name;
    // The serial the next copy tries first.
    unsigned serial;
};

// Starts the temporaries of the directory whose path, with its separator,
// is the first length characters of directory.
void start_temporaries(Temporary* temporary, const char* directory, std::size_t length);

// Copies the file name to a temporary that this copy creates, its path then
// in temporary->path. False, with the copy's error, when it failed.
bool copy_to_temporary(Temporary* temporary, const char* name);

#endif
