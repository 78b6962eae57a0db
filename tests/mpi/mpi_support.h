// Helpers for the collective tests.
#pragma once

#include <gtest/gtest.h>
#include <mpi.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "capture.h"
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

// One routine of the selection table: its cell, form and pipeline variant.
struct RoutineCase {
  int type;
  int operation;
  bool blocking;
  int pipeVariant;
};
void PrintTo(const RoutineCase& c, std::ostream* os);

// Every routine: each cell in both forms (the baselines have one), and the
// pipelined cells in both variants.
std::vector<RoutineCase> allRoutineCases();

// "b_pipe2_redscat" and the like, for test names.
std::string caseName(const testing::TestParamInfo<RoutineCase>& info);

// True on every process when the predicate holds on every process.
bool allProcesses(bool holds);
