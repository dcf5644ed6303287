// Which entries of the start directory are files of the distribution that
// the installer may act on (names.h).
#include "installer/names.h"

#include "installer/text.h"

// Windows' search also matches the 8.3 short name, so "*.lib" finds
// k.library (K~1.LIB) too; only names that really end in ".lib" are part of
// the distribution.
bool ends_as_pattern(const char* name, const char* pattern) {
    const char* const tail = pattern + 1;
    const std::size_t tail_length = text_length(tail);
    const std::size_t name_length = text_length(name);
    if (name_length < tail_length) return false;
    const char* end = name + name_length - tail_length;
    for (std::size_t i = 0; i < tail_length; ++i)
        if (lower_case(end[i]) != static_cast<unsigned char>(tail[i])) return false;
    return true;
}

// A separator would make the name a path to some other file, and the rest
// of these characters are read as drive, stream or wildcard marks, so such
// a name (possible off Windows, or from a disk written elsewhere) cannot be
// opened as the file it names.
bool is_windows_name(const char* name) {
    for (const char* p = name; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20) return false;
        for (const char* bad = "\\/:*?\"<>|"; *bad != '\0'; ++bad)
            if (c == static_cast<unsigned char>(*bad)) return false;
    }
    return true;
}

// A link is not a file of the distribution: copying it would take whatever
// it leads to, and deleting it could delete that instead. A cloud-file
// placeholder is a reparse point too, but stands for the file itself, and
// moves like any other.
bool is_link(const WIN32_FIND_DATA& found) {
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(found.dwReserved0);
}
