// Verification of a collective routine against the library's collective.
#pragma once

#include "gather/run_config.h"
#include "gather/selection.h"

// Runs the routine the configuration selects once on pseudo-random whole
// numbers and compares every element this process holds with the library's
// result. Returns 0 when all match, 1 after printing the first difference.
// Collective: every process must call it.
int verify(const RunConfig* config, int rank, int size);
int verify(const RunConfig* config, int rank, int size, const SelectionTable& table);

// Prints the line that names a process whose result differs.
void vError(int rank);
