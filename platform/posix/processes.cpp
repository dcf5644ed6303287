// Processes for the layer: this one's ID, and a handle to another that
// tells it is still running.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/posix/layer.h"

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

// The handle is a pidfd, which CloseHandle closes like any descriptor. Like
// Windows, no such process is ERROR_INVALID_PARAMETER, and one this process
// may not look at (another user's) ERROR_ACCESS_DENIED: it is running.
// Without pidfds the process is probed with signal 0, and the handle is a
// descriptor of the root directory, which stands for nothing else.
HANDLE WINAPI OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
    const pid_t pid = static_cast<pid_t>(dwProcessId);
    if (pid <= 0 || static_cast<DWORD>(pid) != dwProcessId) {
        posix_layer::set_last_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0 && errno == ENOSYS) {
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            posix_layer::set_last_error(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        posix_layer::set_last_error(errno == ESRCH ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return posix_layer::to_handle(static_cast<int>(fd));
}
