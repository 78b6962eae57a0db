/*
 * Swaps the descriptor itself, so direct writes are caught as well as stdio output.
 */
#include "capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

std::string captureStdout(const std::function<void()>& body) {
  std::fflush(stdout);
  char path[] = "/tmp/gather-capture-XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  body();
  // Flushed before the descriptor is restored, or buffered text would miss the file.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}
