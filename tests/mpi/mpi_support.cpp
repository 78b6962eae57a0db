/*
 * Supplies the collective tests with run configurations, routine cases and readable names, and
 * merges the outcomes of all processes into one. The case list is derived from the library's word
 * and selection tables, and each case's type and variant later lead back to a word for its name.
 */
#include "mpi_support.h"

#include <cstdio>
#include <string_view>

#include "gather/selection.h"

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
  // MPI_MIN lets a single 0 decide the outcome everywhere. Every process has to make this call,
  // also one whose own check failed, or the others wait in it.
  MPI_Allreduce(&local, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  return all == 1;
}

void PrintTo(const RoutineCase& c, std::ostream* os) {
  *os << "type " << c.type << ", operation " << c.operation << (c.blocking ? ", blocking" : "")
      << ", pipeVariant " << c.pipeVariant;
}

std::vector<RoutineCase> allRoutineCases() {
  std::vector<RoutineCase> cases;
  for (const TypeMatch& match : typeWords()) {
    for (int op = 0; op < kOperationCount; ++op) {
      const TableCell& cell = match.algorithm->cells[op];
      for (bool blocking : {false, true}) {
        // The library's row holds one routine in both forms.
        if (blocking && std::string_view(cell.blocking.name) == cell.nonBlocking.name) continue;
        cases.push_back({match.algorithm->code, op, blocking, match.word->pipeVariant});
      }
    }
  }
  return cases;
}

std::string caseName(const testing::TestParamInfo<RoutineCase>& info) {
  const RoutineCase& c = info.param;
  return std::string(c.blocking ? "b_" : "") + typeWordOf(c.type, c.pipeVariant).word + "_" +
         operations[c.operation].word;
}
