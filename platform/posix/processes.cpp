// This process's ID and a pause, for the layer.
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/layer.h"

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

// The whole time, whatever signal handlers run meanwhile.
void WINAPI Sleep(DWORD dwMilliseconds) {
    struct timespec left = {static_cast<time_t>(dwMilliseconds / 1000),
                            static_cast<long>(dwMilliseconds % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
