// Linked into a variant of the installer with -Wl,--wrap=CreateDirectoryA:
// a directory that was made but could not be flushed into its parent is
// reported as made, so the core takes it for one that is on disk. The tests
// run it under the same failing flush as the installer, to show that the
// fault reaches the core and what a core that trusted such a directory
// would lose.
#include "platform/win32.h"

extern "C" BOOL WINAPI __real_CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes);

extern "C" BOOL WINAPI __wrap_CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes) {
    if (__real_CreateDirectoryA(path, attributes)) return TRUE;
    const DWORD found = GetFileAttributesA(path);
    return found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) != 0 ? TRUE : FALSE;
}
