// Linked into a variant of the installer with -Wl,--wrap=WinMain: checks
// what the start-up must have set, whatever the process inherited, before
// the run begins, and exits with a code of its own when it has not:
// 97 when descriptor 0, 1 or 2 is closed (a file of the run could get it),
// 98 when SIGIO is ignored or blocked (a writer would wait out a lease).
#include <fcntl.h>
#include <signal.h>

#include "platform/win32.h"

extern "C" int WINAPI __real_WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR line, int show);

extern "C" int WINAPI __wrap_WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR line, int show) {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1) return 97;
    struct sigaction io;
    sigset_t blocked;
    if (sigaction(SIGIO, nullptr, &io) != 0 || sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0) return 98;
    if (io.sa_handler == SIG_IGN || sigismember(&blocked, SIGIO)) return 98;
    return __real_WinMain(instance, previous, line, show);
}
