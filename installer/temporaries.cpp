// The temporaries of the copies (temporaries.h). A name that exists,
// whatever it is and whoever made it, is never opened, written or replaced,
// only passed over for the next serial: runs that pick the same name are
// kept apart by the copy's failure on an existing name, and a run acts on a
// temporary only once its own copy has made it. The name carries no process
// ID, which is not unique across containers, Wine prefixes and shares, and
// no pattern of the installer matches it.
#include "installer/temporaries.h"

#include "installer/report.h"
#include "installer/text.h"

namespace {

void name_serial(Temporary* temporary, unsigned serial) {
    copy_text(write_number(copy_text(temporary->name, ".korimba."), serial), ".tmp");
}

bool exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

void start_temporaries(Temporary* temporary, const char* directory, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) temporary->path[i] = directory[i];
    temporary->name = temporary->path + length;
    temporary->serial = 0;
    temporary->first_taken = ~0u;
}

// However many names earlier runs left, the search goes on past them: each
// name is looked at once a directory, so their number costs the run once,
// not each file. Only the serials running out would end it.
DWORD copy_to_temporary(Temporary* temporary, const char* name) {
    DWORD error = ERROR_FILE_EXISTS;
    for (; temporary->serial != ~0u; ++temporary->serial) {
        name_serial(temporary, temporary->serial);
        // Looked at first, so that a copy that fails early is never taken
        // to have made a name that another run left.
        if (!exists(temporary->path)) {
            if (CopyFileA(name, temporary->path, TRUE)) {
                ++temporary->serial;
                return 0;
            }
            error = GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
                // The name was free a moment ago: what stands there now is
                // what this copy wrote before it failed.
                if (exists(temporary->path)) {
                    ++temporary->serial;
                    note_leftover(temporary->path);
                }
                return error;
            }
        }
        if (temporary->first_taken == ~0u) temporary->first_taken = temporary->serial;
    }
    return error;
}

// The first name passed over, or, where this run made no temporary in the
// directory, the first name every run tries, where a killed run's is most
// likely.
bool temporaries_of_others_remain(Temporary* temporary) {
    unsigned serial = temporary->first_taken;
    if (serial == ~0u) {
        if (temporary->serial != 0) return false;
        serial = 0;
    }
    name_serial(temporary, serial);
    return exists(temporary->path);
}
