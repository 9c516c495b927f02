// Log levels of CLog::Write as the host uses them.
#pragma once

constexpr int kLogError = 2;  // "E"
constexpr int kLogInfo = 4;   // "I"
constexpr int kLogTrace = 8;  // "T"

class CLog;

// Lines that carry a whole request or answer (megabytes for a large document) are only
// formatted while the log writes to its file: with tracing off they would be dropped unread.
bool LogsToFile(const CLog* log);
