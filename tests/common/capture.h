// Captures what a piece of code prints to standard output.
#pragma once

#include <functional>
#include <string>

// Runs body with file descriptor 1 redirected to a temporary file and returns
// what it printed.
std::string captureStdout(const std::function<void()>& body);
