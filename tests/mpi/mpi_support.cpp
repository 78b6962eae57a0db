#include "mpi_support.h"

#include <cstdio>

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

bool allProcesses(bool holds) {
  int local = holds ? 1 : 0;
  int all = 0;
  MPI_Allreduce(&local, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  return all == 1;
}

void PrintTo(const RoutineCase& c, std::ostream* os) {
  *os << "type " << c.type << ", operation " << c.operation << (c.blocking ? ", blocking" : "")
      << ", pipeVariant " << c.pipeVariant;
}

std::vector<RoutineCase> allRoutineCases() {
  std::vector<RoutineCase> cases;
  for (int type = 0; type < kAlgorithmCount; ++type) {
    for (int op = 0; op < kOperationCount; ++op) {
      for (bool blocking : {false, true}) {
        if (type == kMpi && blocking) continue;
        for (int variant : {1, 0}) {
          if (variant == 0 && type != kPipe) continue;
          cases.push_back({type, op, blocking, variant});
        }
      }
    }
  }
  return cases;
}

std::string caseName(const testing::TestParamInfo<RoutineCase>& info) {
  const char* const words[] = {"ring", "fan", "bidir", "rec", "buck", "mpi", "pipe"};
  const char* const ops[] = {"gather", "reduce", "redscat"};
  const RoutineCase& c = info.param;
  return std::string(c.blocking ? "b_" : "") + words[c.type] +
         (c.type == kPipe && c.pipeVariant == 0 ? "2" : "") + "_" + ops[c.operation];
}
