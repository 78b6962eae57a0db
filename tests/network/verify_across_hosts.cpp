// Every hand-written routine, both forms, verified against the library across
// the hosts of a test cluster, at a size whose messages stay below Open MPI's
// TCP eager limit (64 KiB) and one whose messages go above it, where a send
// waits for its receive. Sizes come from GATHER_NETWORK_SIZES (a comma list).
// With GATHER_EXPECT_SSEND=1 the synchronous-send shim must be loaded on every
// rank, or a run under it would prove nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "gather/run_config.h"
#include "gather/selection.h"
#include "gather/verify.h"
#include "mpi_support.h"

namespace {

std::vector<int> sizes() {
  const char* text = std::getenv("GATHER_NETWORK_SIZES");
  std::vector<int> list;
  std::stringstream words(text ? text : "100,100000");
  for (std::string word; std::getline(words, word, ',');) list.push_back(std::stoi(word));
  return list;
}

std::vector<RoutineCase> handWritten() {
  std::vector<RoutineCase> cases;
  for (const RoutineCase& c : allRoutineCases())
    if (c.type != kMpi) cases.push_back(c);
  return cases;
}

TEST(SsendShim, LoadedOnEveryRankWhenExpected) {
  const char* expected = std::getenv("GATHER_EXPECT_SSEND");
  if (!expected || std::string(expected) != "1") GTEST_SKIP() << "not run under the shim";
  const bool loaded = dlsym(RTLD_DEFAULT, "gather_ssend_shim_loaded") != nullptr;
  EXPECT_TRUE(loaded) << "the synchronous-send shim is not loaded on rank " << worldRank();
  EXPECT_TRUE(allProcesses(loaded)) << "not loaded on another rank";
}

class AcrossHosts : public testing::TestWithParam<RoutineCase> {};

TEST_P(AcrossHosts, VerifiesBelowAndAboveTheEagerLimit) {
  const RoutineCase& c = GetParam();
  const int rank = worldRank();
  const int size = worldSize();
  for (int n : sizes()) {
    RunConfig config = defaultConfig(c.type, c.operation, n, c.blocking);
    config.pipeVariant = c.pipeVariant;
    config.verifyRoutine = 1;
    if (!admitsProcessCount(selectRoutine(selectionTable, &config), &config, size))
      GTEST_SKIP() << "not for " << size << " processes";
    int verdict = -1;
    const std::string printed = captureStdout([&] { verdict = verify(&config, rank, size); });
    EXPECT_EQ(verdict, 0) << "n = " << n << " on rank " << rank << ": " << printed;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AcrossHosts, testing::ValuesIn(handWritten()), caseName);

}  // namespace
