// gather_registry: writes the algorithm registry as JSON for the tools that
// are not C++ (scripts/sweep.py): every routine that each TYPE word and
// OPERATION word select, in each form, with the process counts it runs on,
// and the MPI library the build is linked with. The build runs it and puts
// the result beside the gather program: gather_registry BUILD/registry.json.
#include <mpi.h>

#include <cstdio>
#include <string>

#include "gather/selection.h"

namespace {

// "Open MPI v4.1.4" or "MPICH 4.0.2": the first line of the library's own
// version text, cut at its first comma.
std::string libraryName() {
  char text[MPI_MAX_LIBRARY_VERSION_STRING] = {};
  int length = 0;
  MPI_Get_library_version(text, &length);
  std::string line(text, static_cast<std::size_t>(length));
  line = line.substr(0, line.find_first_of(",\n"));
  std::string tidy;
  for (char c : line) {
    if (c == '\t') c = ' ';
    if (c == ' ' && (tidy.empty() || tidy.back() == ' ')) continue;
    tidy += c;
  }
  const std::string version = " Version:";
  if (const auto at = tidy.find(version); at != std::string::npos) tidy.erase(at, version.size());
  while (!tidy.empty() && tidy.back() == ' ') tidy.pop_back();
  return tidy;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gather_registry FILE\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "{\n  \"library\": %s,\n", quoted(libraryName()).c_str());
  std::fprintf(out, "  \"operations\": [");
  for (int op = 0; op < kOperationCount; ++op) {
    std::fprintf(out, "%s%s", op ? ", " : "", quoted(operations[op].word).c_str());
  }
  std::fprintf(out, "],\n  \"routines\": [");
  bool first = true;
  for (const Algorithm& a : algorithms) {
    for (const TypeWord& w : a.words) {
      if (w.word == nullptr) continue;
      for (int op = 0; op < kOperationCount; ++op) {
        const TableCell& cell = a.cells[op];
        const bool library = cell.nonBlocking.vector == cell.blocking.vector &&
                             cell.nonBlocking.redscat == cell.blocking.redscat;
        for (int blocking = 0; blocking < (library ? 1 : 2); ++blocking) {
          const Collective& c = blocking ? cell.blocking : cell.nonBlocking;
          const ProcessRule rule = effectiveRule(c, w.pipeVariant);
          // A second word runs its first word's routine unless the routine
          // reads pipeVariant.
          const bool twin = &w != &a.words[0] && !c.readsPipeVariant;
          std::fprintf(
              out,
              "%s\n    {\"type\": %s, \"operation\": %s, \"form\": %s, \"name\": %s, "
              "\"min_processes\": %d, \"power_of_two\": %s, \"needs\": %s, \"same_as\": %s}",
              first ? "" : ",", quoted(w.word).c_str(), quoted(operations[op].word).c_str(),
              library    ? "\"library\""
              : blocking ? "\"blocking\""
                         : "\"non-blocking\"",
              quoted(c.name).c_str(), rule == ProcessRule::kAny ? 1 : 2,
              rule == ProcessRule::kAny ? "false" : "true", quoted(processRuleText(rule)).c_str(),
              twin ? quoted(a.words[0].word).c_str() : "null");
          first = false;
        }
      }
    }
  }
  std::fprintf(out, "\n  ]\n}\n");
  return std::fclose(out) == 0 ? 0 : 1;
}
