#include "mpi_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

RunConfig defaultConfig(int type, int operation, int numElements, bool blocking) {
  RunConfig c{};
  c.numElements = numElements;
  c.numIterations = 1;
  c.type = type;
  c.operation = operation;
  c.blockingSend = blocking ? 1 : 0;
  c.numSteps = 1;
  c.pipeVariant = 1;
  return c;
}

std::string captureStdout(const std::function<void()>& body) {
  std::fflush(stdout);
  char path[] = "/tmp/gather-capture-XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  body();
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

bool allProcesses(bool holds) {
  int local = holds ? 1 : 0;
  int all = 0;
  MPI_Allreduce(&local, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  return all == 1;
}
