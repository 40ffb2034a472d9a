// Child processes for tests: start a program, wait for it or stop it, all with bounded waits.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace korvalo::test {

// Starts `argv` (argv[0] is a path) with stdout and stderr appended to `logPath` (or /dev/null
// when empty) and stdin from /dev/null. The child gets the environment minus PYTHON* variables,
// so the system interpreter runs with its own modules. Returns the pid, or -1 (test failure).
pid_t StartProcess(const std::vector<std::string>& argv, const std::string& logPath = {});

// Waits up to `timeoutMs` for the child to end; true (and the status in *status) when it did.
bool WaitProcess(pid_t pid, int timeoutMs, int* status = nullptr);

// SIGTERM, then SIGKILL when the child has not ended after `graceMs`; always reaps it.
void StopProcess(pid_t pid, int graceMs = 3000);

// Runs `argv` to completion (bounded by `timeoutMs`, then killed), feeding `input` on stdin and
// returning what it wrote on stdout in *output. Returns the exit code, or -1 on failure/time-out.
int RunProcess(const std::vector<std::string>& argv, const std::string& input, std::string* output,
               int timeoutMs = 30000);

}  // namespace korvalo::test
