// This process's ID, for the layer.
#include <unistd.h>

#include "platform/posix/layer.h"

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }
