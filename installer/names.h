// Which entries of the start directory are files of the distribution that
// the installer may act on.
#ifndef KORIMBA_INSTALLER_NAMES_H
#define KORIMBA_INSTALLER_NAMES_H

#include "platform/win32.h"

// Whether name itself ends in the text behind the pattern's star, ignoring
// the name's case. The pattern is a star and a tail in lower case ("*.h").
bool ends_as_pattern(const char* name, const char* pattern);

// Whether name can stand for a file on Windows.
bool is_windows_name(const char* name);

// Whether the entry found is a link to somewhere else: a symbolic link or
// a junction.
bool is_link(const WIN32_FIND_DATA& found);

#endif
