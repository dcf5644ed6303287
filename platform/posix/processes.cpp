// This process's ID, a pause and its modules, for the layer.
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/layer.h"

using posix_layer::set_last_error;

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

// The whole time, whatever signal handlers run meanwhile.
void WINAPI Sleep(DWORD dwMilliseconds) {
    struct timespec left = {static_cast<time_t>(dwMilliseconds / 1000),
                            static_cast<long>(dwMilliseconds % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// This is neither Windows nor Wine: no module to ask.
HMODULE WINAPI GetModuleHandleA(LPCSTR) {
    set_last_error(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE, LPCSTR) {
    set_last_error(ERROR_PROC_NOT_FOUND);
    return nullptr;
}
