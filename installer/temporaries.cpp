// The temporaries of the copies (temporaries.h). A name that exists,
// whatever it is and whoever made it, is never opened, written or replaced,
// only passed over for the next serial: runs that pick the same name are
// kept apart by the copy's failure on an existing name, and a run acts on a
// temporary only once its own copy has made it. The name carries no process
// ID, which is not unique across containers, Wine prefixes and shares, and
// no pattern of the installer matches it.
#include "installer/temporaries.h"

#include "installer/text.h"
#include "platform/win32.h"

void start_temporaries(Temporary* temporary, const char* directory, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) temporary->path[i] = directory[i];
    temporary->name = temporary->path + length;
}

bool copy_to_temporary(Temporary* temporary, const char* name) {
    for (unsigned tries = 0; tries < 100; ++tries) {
        copy_text(write_number(copy_text(temporary->name, ".korimba."), temporary->serial), ".tmp");
        if (CopyFileA(name, temporary->path, TRUE)) return true;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
        ++temporary->serial;
    }
    return false;
}
