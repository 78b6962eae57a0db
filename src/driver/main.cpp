/*
 * Runs the driver with the built-in selectionTable and returns its status.
 */
#include "gather/driver.h"

int main(int argc, char** argv) {
  return runGather(argc, argv, selectionTable);
}
