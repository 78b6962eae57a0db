// Helpers for the collective tests.
#pragma once

#include <mpi.h>

#include <functional>
#include <string>
#include <vector>

#include "gather/run_config.h"

inline int worldRank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}
inline int worldSize() {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

// A configuration with the parser's defaults for the given routine and size.
RunConfig defaultConfig(int type, int operation, int numElements, bool blocking = false);

// Runs body with this process's standard output redirected and returns what it
// printed.
std::string captureStdout(const std::function<void()>& body);

// True on every process when the predicate holds on every process.
bool allProcesses(bool holds);
