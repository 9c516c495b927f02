// The calling thread's last error code, as GetLastError/SetLastError keep it.
#pragma once

#include "platform/win_types.h"

DWORD GetLastError();
void SetLastError(DWORD code);
