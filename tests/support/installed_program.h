#pragma once
// The programs from Debian that the tests start, each with the package that brings it
// (tools/ensure-packages.sh installs them all): a test whose program is missing fails with one line that
// names the package, not with what the missing program leaves behind.

#include <string>

// Throws std::runtime_error with that one line when `program` is not on PATH (or, for a program that is
// no command, not at its place).
void RequireProgram(const std::string& program);
