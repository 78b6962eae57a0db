// The gather program with one deliberately wrong routine in its table: the
// ring all-gather, whose result is off by one in its third element on
// process 1. Used to show that verification catches a wrong result.
#include "gather/driver.h"
#include "gather/routines.h"

namespace {

int wrong_gather(const double* input, double* result, const RunConfig* config, int rank,
                 int size) {
  ring_gather(input, result, config, rank, size);
  if (rank == 1 && static_cast<long>(config->numElements) * size > 2) result[2] -= 1.0;
  return 0;
}

SelectionTable withWrongRingGather() {
  SelectionTable table = selectionTable;
  Collective wrong = {"wrong_gather", wrong_gather, nullptr, ProcessRule::kAny};
  table[kRing][kGather] = {wrong, wrong};
  return table;
}

}  // namespace

int main(int argc, char** argv) { return runGather(argc, argv, withWrongRingGather()); }
