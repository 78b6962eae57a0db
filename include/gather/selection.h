// The selection table: one row per algorithm code, one column per operation,
// a non-blocking and a blocking form in every cell.
#pragma once

#include <array>

#include "gather/routines.h"
#include "gather/run_config.h"

using VectorRoutine = VectorRoutineType*;
using RedscatRoutine = RedscatRoutineType*;
using VectorRecorder = VectorRecorderType*;
using RedscatRecorder = RedscatRecorderType*;

// Which process counts a routine can run on.
enum class ProcessRule {
  kAny,
  kPowerOfTwo,              // 2, 4, 8, ...
  kPowerOfTwoUnlessLinear,  // as kPowerOfTwo when pipeVariant is not 1
};

// One routine: exactly one of vector and redscat is set (by the column), and
// the recorder of the same kind beside it, except for the library's own
// collectives, which have none.
struct Collective {
  const char* name;
  VectorRoutine vector;
  RedscatRoutine redscat;
  ProcessRule rule;
  VectorRecorder recordVector;
  RedscatRecorder recordRedscat;
};

struct TableCell {
  Collective nonBlocking;
  Collective blocking;
};

using SelectionTable = std::array<std::array<TableCell, kOperationCount>, kAlgorithmCount>;

extern const SelectionTable selectionTable;

// The routine that type, operation and blockingSend pick.
const Collective& selectRoutine(const SelectionTable& table, const RunConfig* config);

// Whether the routine can run on size processes with this configuration.
bool admitsProcessCount(const Collective& routine, const RunConfig* config, int size);

// Calls the routine with the contract's arguments; recvCounts is used by
// reduce-scatter routines only.
int invoke(const Collective& routine, const double* input, double* result, const RunConfig* config,
           int rank, int size, const int* recvCounts);

// "Recursive-Halving Reduce" and the like, the title line of the header.
const char* routineTitle(int type, int operation);
