// SPDX-License-Identifier: GPL-3.0-or-later
// The host's log helper; the levels are foundation/log.h's.
#pragma once

#include "foundation/log.h"

// Lines that carry a whole request or answer (megabytes for a large document) are only
// formatted while the log writes to its file: with tracing off they would be dropped unread.
bool LogsToFile(const CLog* log);
