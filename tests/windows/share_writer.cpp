// A program that is writing a file while the installer runs: it opens FILE
// for writing with the share mode given (7: read, write and delete), appends
// a line, creates READY, waits until GO exists, appends a second line and
// closes. It prints what it did, and exits with 0 only when both lines were
// written and the file was closed.
//   share_writer FILE SHARE_MODE READY GO
// The wait for GO is bounded by WRITER_TIMEOUT seconds (default 240).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool append(HANDLE file, const char* line) {
    DWORD written = 0;
    return WriteFile(file, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr) &&
           written == std::strlen(line);
}

bool exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::printf("usage: share_writer FILE SHARE_MODE READY GO\n");
        return 2;
    }
    const char* const path = argv[1];
    const DWORD share = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0));
    const char* const ready = argv[3];
    const char* const go = argv[4];
    const char* const timeout_text = std::getenv("WRITER_TIMEOUT");
    const unsigned long timeout = timeout_text != nullptr ? std::strtoul(timeout_text, nullptr, 10) : 240;

    const HANDLE file = CreateFileA(path, GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("writer: could not open %s (error %lu)\n", path, GetLastError());
        return 1;
    }
    SetFilePointer(file, 0, nullptr, FILE_END);
    bool written = append(file, "first line\n");

    const HANDLE marker = CreateFileA(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);

    const DWORD began = GetTickCount();
    while (!exists(go)) {
        if (GetTickCount() - began > timeout * 1000) {
            std::printf("writer: timed out waiting for %s\n", go);
            CloseHandle(file);
            return 1;
        }
        Sleep(50);
    }
    written = append(file, "second line\n") && written;
    const bool closed = CloseHandle(file) != FALSE;
    std::printf("writer: %s\n", written && closed ? "both lines written" : "a write failed");
    return written && closed ? 0 : 1;
}
