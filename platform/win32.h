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
// Windows reports it where a process that asked for it meets a junction
// that a less trusted user made; older SDKs lack the name.
#ifndef ERROR_UNTRUSTED_MOUNT_POINT
#define ERROR_UNTRUSTED_MOUNT_POINT 448
#endif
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
// Every call that takes a path follows a symbolic link on it only when the
// link belongs to the process's user or to root; else it fails with
// ERROR_UNTRUSTED_MOUNT_POINT, as Windows does for a process that asks not
// to follow a junction made by a less trusted user. A link the layer cannot
// examine (unreadable, or leading to a path too long to check) fails the
// call too. The layer resolves each directory a path names once a process
// and holds it: later calls naming that path act in the directory first
// resolved, whatever was put under its name since, as on Windows, which
// keeps directories in use from being renamed.

DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
// Windows keeps a process's current directory, and the directories above a
// file it holds, from being renamed; Linux does not. So the path that
// GetCurrentDirectoryA hands out leads, for the layer, to the directory it
// named then: when that directory has been renamed and another directory,
// or a link, has taken its path since, SetCurrentDirectoryA of the path
// enters the directory it named, not what is there now.
BOOL WINAPI SetCurrentDirectoryA(LPCSTR lpPathName);
// The layer flushes the new directory's entry to disk before it reports
// success. When that flush fails, the call fails and the directory stays:
// Windows never flushes it, and the layer cannot undo a directory that
// another process may already be using. Made by root in a directory of
// another user, the new directory is given to that user, through its own
// descriptor.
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
// under a temporary name) and named in one step once complete, so that the
// destination's name never holds part of it; a destination that is a
// symbolic link is replaced, not written through, and a source that is one
// is not copied. On failure the old destination is whole. Like Windows, it
// flushes nothing. It refuses (ERROR_ACCESS_DENIED) to copy into an
// append-only directory, where its copy could never be removed again.
BOOL WINAPI CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);
// Where the file system keeps no order (ext4 without a journal), the
// layer flushes the delete before it returns, so that the inode it frees
// cannot be reused on disk while the name still leads to it; a failed
// flush fails the call, though the file is deleted, and a directory that
// cannot be opened for the flush fails it before anything is deleted.
BOOL WINAPI DeleteFileA(LPCSTR lpFileName);

// Renaming a file, in one step, over one that may exist; with write-through
// the new name is on disk when the call returns. The layer's write-through
// also flushes, once a process, the target directory's own entry in its
// parent; where the file system keeps no order, it flushes the whole file
// system and keeps the old file under a second name until the rename is on
// disk. A failed flush fails the call, though the rename has happened, and
// leaves that second name; one that cannot be made fails the call before
// the rename. Where a journal keeps the order (ext4 with an ordered
// journal, xfs, on the start directory's own file system) the rename is
// not flushed: it reaches the disk after everything made before it and
// before anything made after, and is there once a directory is flushed
// through its handle (FlushFileBuffers).
#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_WRITE_THROUGH 0x00000008
BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);

#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName);
// The layer's only attribute is read-only (the owner's write permission);
// it never changes a symbolic link, nor what one leads to.
BOOL WINAPI SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes);

// Opening an existing file: a source, held against writers while it is
// moved, or a copy, to flush it to disk; or a target directory, held for its
// identity and flushed.
#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define OPEN_EXISTING 3
// Opens a directory too.
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000

// With FILE_FLAG_BACKUP_SEMANTICS, a path that names a directory gives a
// handle on the directory that the layer's calls on that path act in, the
// one it pinned (see above), and only while that directory is still what
// the path leads to: once it has been renamed or removed, the call fails
// with ERROR_FILE_NOT_FOUND, where Windows, which keeps a directory held
// without FILE_SHARE_DELETE from being renamed, would open whatever now
// stands under the name. So a directory opened twice is the same one,
// by GetFileInformationByHandle, only if both calls succeed. A link to a
// directory leads to it by the rule above; one to anything else fails the
// call (ERROR_CANT_RESOLVE_FILENAME). A directory opened for writing, which
// needs the right to write in it (else ERROR_ACCESS_DENIED), can be
// flushed.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// A file time: 100-nanosecond intervals since 1601-01-01 UTC.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

// What a handle's file or directory is. The volume serial number and the
// file index together name it: two handles with the same three are on the
// same file. The layer takes the serial number from the device number and
// the index from the inode number; the creation time is the file's birth
// time where the file system keeps one, else its last change. As on
// Windows, a directory has size 0 and one link.
BOOL WINAPI GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation);
// What the layer's flush of a file or a directory is depends on the file
// system: an fsync, which reaches a FUSE daemon too; where the file system
// keeps no order, the whole file system, as only that writes the tables
// that say the file's inode and blocks are in use; nothing on tmpfs. Where
// a journal keeps the order (see MoveFileExA) a file's flush writes its
// data to the disk and waits for it, but returns before the disk's cache
// is flushed; a directory's flush through its handle commits the journal
// up to the last change in that directory and in the current one, and
// flushes that cache: then all made before is on the disk.
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
BOOL WINAPI CloseHandle(HANDLE hObject);

// Modules. The core asks only whether ntdll.dll exports wine_get_version,
// to tell Wine, whose MoveFileExA makes a rename without its write-through;
// off Windows no module is loaded (ERROR_MOD_NOT_FOUND) and none exports
// anything (ERROR_PROC_NOT_FOUND).
typedef struct HINSTANCE__* HMODULE;
typedef int (*FARPROC)(void);
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// This process's ID.
DWORD WINAPI GetCurrentProcessId(void);
// Waits dwMilliseconds.
void WINAPI Sleep(DWORD dwMilliseconds);

// Why the last failing call failed. The layer maps errno to these codes in
// one table (platform/posix/errors.cpp).
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_NO_MORE_FILES 18
#define ERROR_SHARING_VIOLATION 32
#define ERROR_FILE_EXISTS 80
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_ALREADY_EXISTS 183
// A path led through a link that someone else made, which is not followed.
#define ERROR_UNTRUSTED_MOUNT_POINT 448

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
