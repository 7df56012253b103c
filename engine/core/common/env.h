#pragma once
#include <optional>
#include <string>
#include <vector>

namespace talvex {

// Environment switches are read at each use. The engine's own settings live in
// a locked overlay consulted before the real environment: setenv while another
// thread calls getenv can crash glibc, so the process environment is never
// written after start-up.
std::optional<std::string> getEnv(const std::string& name);

// True when the variable is set to exactly `value`.
bool envIs(const std::string& name, const std::string& value);

// With a value, sets the variable (for this process's readers and for every
// child started afterwards); without one, removes it.
void setEnvVar(const std::string& name, const std::optional<std::string>& value);

// The environment to hand a child process: the real one with the overlay applied,
// as NAME=VALUE entries.
std::vector<std::string> childEnvironment();

}  // namespace talvex
