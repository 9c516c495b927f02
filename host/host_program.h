// SPDX-License-Identifier: GPL-3.0-or-later
// The host program: with "--install" it registers itself for the browsers, otherwise it serves
// framed requests on standard input and output until the input ends or the stop request.
#pragma once

#include <string>

class CLog;
class CVellocImpl;

// The host name the browsers know this program by.
extern const wchar_t kHostName[];

// Always 0.
int wmain(int argc, wchar_t* argv[]);

// The command line as one 8-bit text in the ANSI code page: the arguments, program path
// included, joined by single spaces.
std::string CommandLineText(int argc, wchar_t* argv[]);

// The request loop: reads frames from in, writes answers to out, until serving ends.
// streamPayloads: a payload that a row only hashes is hashed as its frame is read (off: every
// frame is held whole, the reference the streamed answers are tested against).
void ServeRequests(CLog* log, CVellocImpl* service, int in, int out, bool streamPayloads = true);
