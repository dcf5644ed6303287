// The one door between the core and the operating system, included by the
// core (installer/, messages/), by each platform's start-up, by the Linux
// layer (platform/posix/), which implements it, and by the tests.
//
// On Windows it is <windows.h>. Elsewhere it declares the part of the
// Windows API that the core calls, each call with the contract of its
// Windows namesake, and what goes with those calls: their types, the flags
// the core passes, the attributes, reparse tag and error codes the layer
// answers with, and WinMain, the program's entry, which the start-up calls.
// Of a search's WIN32_FIND_DATAA it declares only the members the core
// reads. A call that is not listed here does not compile off Windows, which
// keeps the core inside this subset. The further error codes that only the
// layer reports are in platform/posix/layer.h.
#ifndef KORIMBA_PLATFORM_WIN32_H
#define KORIMBA_PLATFORM_WIN32_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdint>

#define WINAPI
#define FALSE 0
#define TRUE 1

typedef int BOOL;
typedef std::uint32_t DWORD;
typedef unsigned int UINT;
typedef char CHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef void* HANDLE;
typedef struct HINSTANCE__* HINSTANCE;
typedef struct HWND__* HWND;
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(std::intptr_t)-1)
#define SW_SHOWDEFAULT 10

extern "C" {

// The program's entry point, called by the platform's start-up.
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nShowCmd);

// Files and directories. Paths use the backslash as separator.
// A file as Windows makes it has the archive attribute (the layer reports
// it for every regular file); the core reads only the directory and reparse
// point bits.
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400

// A search reports a reparse point's tag in dwReserved0. Name surrogates
// (symbolic links, junctions) stand for another file or directory.
#define IO_REPARSE_TAG_SYMLINK 0xA000000C
#define IsReparseTagNameSurrogate(tag) (((tag)&0x20000000) != 0)

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    DWORD dwReserved0;
    CHAR cFileName[MAX_PATH];
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;
typedef WIN32_FIND_DATAA WIN32_FIND_DATA;

// Where the Linux layer differs from Windows on purpose, it says so here,
// beside the call; tests/layer/contract_test.cpp holds both to the rest.

DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
BOOL WINAPI SetCurrentDirectoryA(LPCSTR lpPathName);
// The layer flushes the new directory's entry to disk before it reports
// success. When that flush fails, the call fails and the directory stays:
// Windows never flushes it, and the layer cannot undo a directory that
// another process may already be using.
BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// The layer's search lists the matches sorted by byte, where Windows gives
// no set order, takes its snapshot of the directory at FindFirstFileA, and
// leaves "." and ".." out even of "*", where Windows lists them. It matches
// no 8.3 short names, which Windows and Wine also match (`*.lib` matches
// `x.library` there).
HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
BOOL WINAPI FindClose(HANDLE hFindFile);
// The layer's copy is stricter than Windows': it is written unnamed (or
// under a temporary name), flushed, named in one step, and its directory
// flushed before success; a destination that is a symbolic link is
// replaced, not written through, and a source that is one is not copied.
// On failure the old destination is whole, except where the last step, the
// directory's flush, fails: the complete copy then stands under its name
// (never a torn one), and the call fails because it may not survive a
// power cut. Windows may leave a partial destination after an I/O error.
BOOL WINAPI CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);
BOOL WINAPI DeleteFileA(LPCSTR lpFileName);

#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName);

// Opening an existing file: a source, held against writers while it is
// moved, or a copy, to flush it to disk.
#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define OPEN_EXISTING 3

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
BOOL WINAPI CloseHandle(HANDLE hObject);

// Why the last failing call failed. The layer maps errno to these codes in
// one table (platform/posix/errors.cpp).
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_NO_MORE_FILES 18
#define ERROR_ALREADY_EXISTS 183

DWORD WINAPI GetLastError(void);

// The command line.
LPSTR WINAPI GetCommandLineA(void);

// The user interface.
#define MB_OK 0x00000000
#define IDOK 1

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

}  // extern "C"
#endif

#endif
