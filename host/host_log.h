// Log levels of CLog::Write as the host uses them.
#pragma once

constexpr int kLogError = 2;  // "E"
constexpr int kLogInfo = 4;   // "I"
constexpr int kLogTrace = 8;  // "T"
