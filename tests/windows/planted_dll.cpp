// A stand-in for a DLL that someone left in the user's Downloads folder under
// the name of a system DLL (built as uxtheme.dll). When it is loaded it
// leaves a file named "planted-dll-loaded" beside itself, which a test looks
// for; it exports nothing, so whoever loaded it falls back to doing without.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    char path[MAX_PATH + 32];
    const DWORD length = GetModuleFileNameA(instance, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return TRUE;
    char* name = path + length;
    while (name > path && name[-1] != '\\') --name;
    lstrcpyA(name, "planted-dll-loaded");
    const HANDLE marker = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    return TRUE;
}
