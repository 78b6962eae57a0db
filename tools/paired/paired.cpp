// gather_paired: times the MPI library's default and its own algorithms for one
// collective, size by size, call by call inside one launch, so that every
// candidate runs in the same placement of processes and the launch-to-launch
// spread cancels out of their comparison.
//
//   mpirun -np P gather_paired [--calls N] [--seconds S] [--algorithms LIST]
//                              OPERATION ELEMENTS[=LIST] [ELEMENTS[=LIST] ...]
//   mpirun -np 1 gather_paired --list OPERATION
//
// Each size times the default and its own LIST where given, else --algorithms
// (else every algorithm of the library), for --calls rounds or, with
// --seconds, until its timed rounds have taken S seconds (process 0's clock),
// whichever comes first. One launch for many sizes pays the launch once.
//
// The algorithm is switched through the library's control variables (MPI_T):
// Open MPI's coll tuned component reads coll_tuned_<collective>_algorithm (and
// its _segmentsize) when a communicator is created, so every candidate gets a
// communicator of its own, duplicated after its values are written; MPICH
// reads MPIR_CVAR_<COLLECTIVE>_INTRA_ALGORITHM at every call, so the value is
// written before each call on one communicator. The numbers and names of the
// algorithms are the library's own: Open MPI attaches them to its variable as
// an enumeration, MPICH lists them in the variable's description in the order
// of their values. A number the library does not name is never written.
//
// Every round times each candidate once, between barriers, in an order that
// changes from round to round so that every candidate holds every place and
// follows every other candidate equally often.
//
// Output on rank 0, CSV, per size in the given order one row per candidate, the
// default (0) first:
//   elements,candidate,algorithm,segsize,name,calls,best_us,median_us
// Errors are one line on standard error and exit status 2 (1 for a call that
// computed a wrong result, which the first round checks on every process).
//
// Nothing of the harness is linked: the collective probe is preloaded into
// this program, and a sanitizer build instruments the harness's library.
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr int kUsageStatus = 2;
constexpr int kWrongResultStatus = 1;
constexpr int kDefaultCalls = 200;
// Untimed rounds before the timed ones (with --seconds, fewer where one takes
// that long): the first calls on a communicator
// set up its connections and buffers, which one round does; a second for
// what the first leaves cold. Few, as each costs every candidate's call and
// two barriers, which on a loaded machine take milliseconds.
constexpr int kWarmUpRounds = 2;
// Timed calls each candidate's times are reserved for: --calls where it is
// smaller. With --seconds, --calls is only the most and may be far more than
// memory holds; the rare run beyond grows its vectors between calls.
constexpr int kReservedCalls = 1 << 16;

constexpr const char* kUsage =
    "usage: gather_paired [--calls N] [--seconds S] [--algorithms ID[:SEGSIZE],...] OPERATION"
    " ELEMENTS[=ID[:SEGSIZE],...] ..."
    " | gather_paired --list OPERATION (OPERATION: gather, reduce or redscat)";

// The harness's OPERATION words (its registry.json lists them; the tests hold
// the two lists together) and the collective each one calls, in the library's
// lower-case name.
struct Operation {
  const char* word;
  const char* title;       // in messages
  const char* collective;  // coll_tuned_<collective>_algorithm, MPIR_CVAR_<COLLECTIVE>_...
};
enum OperationIndex { kGather = 0, kReduce = 1, kRedscat = 2 };
constexpr std::array<Operation, 3> kOperations = {{
    {"gather", "all-gather", "allgather"},
    {"reduce", "all-reduce", "allreduce"},
    {"redscat", "reduce-scatter", "reduce_scatter"},
}};

#if defined(OPEN_MPI)
constexpr const char* kLibrary = "Open MPI";
#elif defined(MPICH_VERSION)
constexpr const char* kLibrary = "MPICH";
#else
#error "gather_paired knows how to switch algorithms in Open MPI and MPICH only"
#endif

// An error that ends the program on every rank with one line and a status.
struct Failure : std::runtime_error {
  int status;
  Failure(const std::string& line, int code = kUsageStatus)
      : std::runtime_error(line), status(code) {}
};

[[noreturn]] void fail(const std::string& problem) {
  throw Failure("gather_paired: " + problem);
}

// A number of the command line: digits only, within [lowest, INT_MAX].
int parseNumber(std::string_view text, int lowest, const std::string& what) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || error != std::errc() ||
      stop != end || value < lowest) {
    fail(what + " must be a whole number of at least " + std::to_string(lowest) + ", not '" +
         std::string(text) + "'");
  }
  return value;
}

// One word of LIST: "4" or "5:8192".
struct Request {
  std::string word;
  int id = 0;
  int segsize = 0;
};

// One size of the command line and the candidates it times.
struct Size {
  int elements = 0;
  std::optional<std::vector<Request>> requests;  // none given: --algorithms's
};

struct Options {
  bool list = false;
  int calls = kDefaultCalls;
  double seconds = 0;                            // 0: no cap
  std::optional<std::vector<Request>> requests;  // none given: every algorithm
  int operation = -1;
  std::vector<Size> sizes;
};

int operationOf(std::string_view word) {
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    if (word == kOperations[i].word) return static_cast<int>(i);
  }
  fail("unknown OPERATION '" + std::string(word) + "' (choose gather, reduce or redscat)");
}

// LIST of --algorithms or of one size; owner names which in the messages.
std::vector<Request> parseList(std::string_view text, const std::string& owner) {
  std::vector<Request> found;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view word = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (word.empty()) fail(owner + " has an empty entry in '" + std::string(text) + "'");
    Request request{std::string(word)};
    const std::size_t colon = word.find(':');
    request.id = parseNumber(word.substr(0, colon), 0, "an algorithm number");
    if (colon != std::string_view::npos) {
      request.segsize = parseNumber(word.substr(colon + 1), 1, "a segment size");
    }
    if (request.id == 0) {
      fail(owner + ": candidate 0, the library's default, is always timed first; leave it out");
    }
    for (const Request& earlier : found) {
      if (earlier.id == request.id && earlier.segsize == request.segsize) {
        fail(owner + " names candidate " + request.word + " twice");
      }
    }
    found.push_back(request);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return found;
}

// Seconds of the command line: a positive decimal number.
double parseSeconds(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || error != std::errc() ||
      stop != end || !(value > 0)) {
    fail("--seconds must be a number of seconds above 0, not '" + std::string(text) + "'");
  }
  return value;
}

// "1000" or "1000=4,5:8192".
Size parseSize(std::string_view word) {
  const std::size_t equals = word.find('=');
  Size size;
  size.elements = parseNumber(word.substr(0, equals), 1, "ELEMENTS");
  if (equals != std::string_view::npos) {
    size.requests =
        parseList(word.substr(equals + 1), "the list of ELEMENTS " + std::to_string(size.elements));
  }
  return size;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool takesValue = arg == "--calls" || arg == "--algorithms" || arg == "--seconds";
    if (takesValue && i + 1 >= argc) fail(std::string(arg) + " needs a value");
    if (arg == "--calls") {
      options.calls = parseNumber(argv[++i], 1, "--calls");
    } else if (arg == "--seconds") {
      options.seconds = parseSeconds(argv[++i]);
    } else if (arg == "--algorithms") {
      options.requests = parseList(argv[++i], "--algorithms");
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "-h" || arg == "--help") {
      throw Failure(kUsage, 0);
    } else if (arg.size() > 1 && arg[0] == '-') {
      fail("unknown option '" + std::string(arg) + "' (" + kUsage + ")");
    } else {
      positional.push_back(arg);
    }
  }
  if (options.list ? positional.size() != 1 : positional.size() < 2) {
    fail(std::string(options.list ? "--list takes OPERATION only"
                                  : "OPERATION and ELEMENTS are "
                                    "needed") +
         " (" + kUsage + ")");
  }
  if (options.list && (options.requests || options.calls != kDefaultCalls || options.seconds)) {
    fail("--list takes no --calls, --seconds or --algorithms");
  }
  options.operation = operationOf(positional[0]);
  for (std::size_t i = 1; i < positional.size(); ++i) {
    options.sizes.push_back(parseSize(positional[i]));
    for (std::size_t j = 0; j + 1 < options.sizes.size(); ++j) {
      if (options.sizes[j].elements == options.sizes.back().elements) {
        fail("ELEMENTS " + std::to_string(options.sizes[j].elements) + " is given twice");
      }
    }
  }
  return options;
}

// ---- The library's control variables ----

std::string mpiError(int code) {
  char text[MPI_MAX_ERROR_STRING];
  int length = 0;
  if (MPI_Error_string(code, text, &length) != MPI_SUCCESS) return "error " + std::to_string(code);
  return std::string(text, length);
}

// A control variable of the library, by name, with a handle to read and write it.
class ControlVariable {
 public:
  explicit ControlVariable(const std::string& name) : name_(name) {
    if (MPI_T_cvar_get_index(name.c_str(), &index_) != MPI_SUCCESS) {
      fail(std::string(kLibrary) + " has no control variable " + name);
    }
    int nameLength = 0;
    int descriptionLength = 0;
    int verbosity = 0;
    int binding = 0;
    int scope = 0;
    MPI_Datatype datatype;
    MPI_T_enum enumeration;
    // Lengths first (buffers of length 0), then the texts.
    check(MPI_T_cvar_get_info(index_, nullptr, &nameLength, &verbosity, &datatype, &enumeration,
                              nullptr, &descriptionLength, &binding, &scope),
          "describe");
    std::vector<char> nameText(nameLength + 1);
    std::vector<char> descriptionText(descriptionLength + 1);
    nameLength = static_cast<int>(nameText.size());
    descriptionLength = static_cast<int>(descriptionText.size());
    check(MPI_T_cvar_get_info(index_, nameText.data(), &nameLength, &verbosity, &datatype,
                              &enumeration, descriptionText.data(), &descriptionLength, &binding,
                              &scope),
          "describe");
    description_ = descriptionText.data();
    enumeration_ = enumeration;
    // Algorithm numbers are ints; Open MPI's switches are C booleans, its file
    // names characters.
    if (datatype != MPI_INT && datatype != MPI_C_BOOL && datatype != MPI_CHAR) {
      fail(std::string(kLibrary) + "'s control variable " + name +
           " is not an int, a boolean or a text");
    }
    datatype_ = datatype;
    check(MPI_T_cvar_handle_alloc(index_, nullptr, &handle_, &count_), "open");
  }
  ~ControlVariable() { MPI_T_cvar_handle_free(&handle_); }
  ControlVariable(const ControlVariable&) = delete;
  ControlVariable& operator=(const ControlVariable&) = delete;

  int read() const {
    if (datatype_ == MPI_C_BOOL) {
      bool on = false;
      check(MPI_T_cvar_read(handle_, &on), "read");
      return on ? 1 : 0;
    }
    if (datatype_ != MPI_INT) fail(name_ + " holds no number");
    int value = 0;
    check(MPI_T_cvar_read(handle_, &value), "read");
    return value;
  }
  std::string text() const {
    if (datatype_ != MPI_CHAR) fail(name_ + " holds no text");
    std::vector<char> value(count_ + 1, '\0');
    check(MPI_T_cvar_read(handle_, value.data()), "read");
    return value.data();
  }
  void write(int value) const {
    if (datatype_ != MPI_INT) fail("gather_paired writes numbers only, not " + name_);
    check(MPI_T_cvar_write(handle_, &value), "write");
  }
  const std::string& description() const { return description_; }
  MPI_T_enum enumeration() const { return enumeration_; }

 private:
  void check(int code, const char* what) const {
    if (code != MPI_SUCCESS) {
      fail("cannot " + std::string(what) + " " + kLibrary + "'s control variable " + name_ +
           " (MPI_T error " + std::to_string(code) + ")");
    }
  }

  std::string name_;
  int index_ = -1;
  std::string description_;
  MPI_T_enum enumeration_ = MPI_T_ENUM_NULL;
  MPI_Datatype datatype_ = MPI_INT;
  int count_ = 0;  // elements of the value (characters of a text)
  MPI_T_cvar_handle handle_ = MPI_T_CVAR_HANDLE_NULL;
};

// An algorithm as the library names it; value 0 is the library's own choice.
struct Named {
  int value;
  std::string name;
};

// Calls that fail, rather than fall back, where an algorithm cannot run: such
// a candidate is refused when asked for and left out of the default list.
struct Restriction {
  const char* collective;
  const char* name;
  bool (*admits)(int processes);
  const char* needs;
};
#if defined(OPEN_MPI)
bool exactlyTwo(int processes) {
  return processes == 2;
}
constexpr std::array<Restriction, 1> kRestrictions = {{
    {"allgather", "two_proc", exactlyTwo, "exactly 2 processes"},
}};
#else
bool powerOfTwo(int processes) {
  return processes > 0 && (processes & (processes - 1)) == 0;
}
constexpr std::array<Restriction, 1> kRestrictions = {{
    // Forced on 3 processes, MPICH 4.0.2 fails an assertion instead of falling back.
    {"reduce_scatter", "noncommutative", powerOfTwo, "a power-of-two number of processes"},
}};
#endif

const char* unmetNeed(const Operation& operation, const std::string& name, int processes) {
  for (const Restriction& r : kRestrictions) {
    if (operation.collective == std::string_view(r.collective) && name == r.name &&
        !r.admits(processes)) {
      return r.needs;
    }
  }
  return nullptr;
}

#if defined(OPEN_MPI)

std::string algorithmVariable(const Operation& operation) {
  return std::string("coll_tuned_") + operation.collective + "_algorithm";
}

// Open MPI's names are the enumeration attached to the variable (the values
// ompi_info lists), 0 ("ignore") being the library's own choice.
std::vector<Named> libraryAlgorithms(const Operation& operation) {
  const ControlVariable variable(algorithmVariable(operation));
  const MPI_T_enum enumeration = variable.enumeration();
  if (enumeration == MPI_T_ENUM_NULL) {
    fail("Open MPI names no values of " + algorithmVariable(operation));
  }
  int items = 0;
  int length = 0;
  MPI_T_enum_get_info(enumeration, &items, nullptr, &length);
  std::vector<Named> found;
  for (int i = 0; i < items; ++i) {
    std::array<char, 256> name{};
    int nameLength = static_cast<int>(name.size());
    int value = 0;
    if (MPI_T_enum_get_item(enumeration, i, &value, name.data(), &nameLength) != MPI_SUCCESS) {
      fail("cannot read Open MPI's names of " + algorithmVariable(operation));
    }
    if (value != 0) found.push_back({value, name.data()});
  }
  return found;
}

#else

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string algorithmVariable(const Operation& operation) {
  return "MPIR_CVAR_" + upper(operation.collective) + "_INTRA_ALGORITHM";
}

// MPICH attaches no enumeration: its description reads "Variable to select
// allgather algorithm" followed by one "NAME<blanks>- TEXT" entry per value in
// the order of the values, with no separator between an entry's TEXT and the
// next NAME ("auto - Internal algorithm selection (...)brucks   - Force brucks
// algorithm"). Every TEXT ends in "algorithm" or ")", so a NAME starts after
// the last of those before its blanks. The first entry must be "auto", the
// library's own choice; a description that does not read so is refused.
std::vector<Named> libraryAlgorithms(const Operation& operation) {
  const std::string name = algorithmVariable(operation);
  const ControlVariable variable(name);
  const std::string& text = variable.description();
  std::vector<std::string> names;
  std::size_t from = 0;  // where the current NAME's text may start
  for (std::size_t dash = text.find(" - "); dash != std::string::npos;
       dash = text.find(" - ", dash + 3)) {
    std::size_t end = dash;
    while (end > from && text[end - 1] == ' ') --end;
    const std::string_view before(text.data() + from, end - from);
    std::size_t start = 0;
    for (const std::string_view mark : {std::string_view("algorithm"), std::string_view(")")}) {
      const std::size_t at = before.rfind(mark);
      if (at != std::string_view::npos) start = std::max(start, at + mark.size());
    }
    const std::string entry(before.substr(start));
    const bool word = !entry.empty() && std::all_of(entry.begin(), entry.end(), [](char c) {
      return std::islower(static_cast<unsigned char>(c)) ||
             std::isdigit(static_cast<unsigned char>(c)) || c == '_';
    });
    if (!word) fail("cannot read MPICH's algorithm names from the description of " + name);
    names.push_back(entry);
    from = dash + 3;
  }
  if (names.empty() || names[0] != "auto") {
    fail("cannot read MPICH's algorithm names from the description of " + name);
  }
  std::vector<Named> found;
  for (std::size_t i = 1; i < names.size(); ++i) found.push_back({static_cast<int>(i), names[i]});
  return found;
}

#endif

// ---- The candidates ----

struct Candidate {
  Candidate(std::string given, int value, int bytes, std::string libraryName)
      : word(std::move(given)), algorithm(value), segsize(bytes), name(std::move(libraryName)) {}
  std::string word;  // as LIST gave it
  int algorithm = 0;
  int segsize = 0;
  std::string name;
  MPI_Comm communicator = MPI_COMM_NULL;
  std::vector<double> seconds;
};

std::string namesText(const std::vector<Named>& algorithms) {
  std::string text;
  for (const Named& a : algorithms) {
    text += (text.empty() ? "" : ", ") + std::to_string(a.value) + " " + a.name;
  }
  return text.empty() ? "none" : text;
}

// The candidates of one size: the default, then requests's (every algorithm of
// the library that can run where there are none; what that leaves out goes
// into leftOut, where not there yet).
std::vector<Candidate> chooseCandidates(const Operation& operation,
                                        const std::optional<std::vector<Request>>& requests,
                                        const std::vector<Named>& named, int processes,
                                        std::vector<std::string>* leftOut) {
  std::vector<Candidate> chosen{Candidate("0", 0, 0, "default")};
  if (!requests) {
    for (const Named& a : named) {
      if (const char* needs = unmetNeed(operation, a.name, processes)) {
        const std::string line = "gather_paired: leaving out " + std::to_string(a.value) + " " +
                                 a.name + ", which needs " + needs;
        if (std::find(leftOut->begin(), leftOut->end(), line) == leftOut->end()) {
          leftOut->push_back(line);
        }
        continue;
      }
      chosen.emplace_back(std::to_string(a.value), a.value, 0, a.name);
    }
    return chosen;
  }
  for (const Request& request : *requests) {
    const auto match = std::find_if(named.begin(), named.end(),
                                    [&](const Named& a) { return a.value == request.id; });
    if (match == named.end()) {
      fail(std::string(kLibrary) + " names no " + operation.title + " algorithm " +
           std::to_string(request.id) + " (it names " + namesText(named) + ")");
    }
#if !defined(OPEN_MPI)
    if (request.segsize != 0) {
      fail("MPICH has no segment size for its " + std::string(operation.title) +
           " algorithms: give " + std::to_string(request.id) +
           " without ':" + std::to_string(request.segsize) + "'");
    }
#endif
    if (const char* needs = unmetNeed(operation, match->name, processes)) {
      fail("algorithm " + std::to_string(match->value) + " " + match->name + " needs " + needs +
           ", not " + std::to_string(processes));
    }
    chosen.emplace_back(request.word, request.id, request.segsize, match->name);
  }
  return chosen;
}

// Open MPI reads a forced algorithm only with dynamic rules on, which only the
// launch can set: written later, the variable refuses the value. A rules
// file's choice beats a forced algorithm, so under one every candidate would
// run the file's algorithm under its own name. (MPICH's forced value beats its
// selection file.)
void requireSwitchable(const Operation& operation) {
#if defined(OPEN_MPI)
  const ControlVariable dynamic("coll_tuned_use_dynamic_rules");
  if (dynamic.read() == 0) {
    fail(
        "Open MPI's coll tuned dynamic rules are off, so its algorithms cannot be chosen: "
        "launch with OMPI_MCA_coll_tuned_use_dynamic_rules=1");
  }
  const std::string file = ControlVariable("coll_tuned_dynamic_rules_filename").text();
  if (!file.empty()) {
    fail("Open MPI's rules file " + file + " would choose the algorithm of every candidate: " +
         "launch without OMPI_MCA_coll_tuned_dynamic_rules_filename");
  }
  // Forced by the launch, the algorithm would run on the default's communicator.
  const std::string variable = algorithmVariable(operation);
  if (const int forced = ControlVariable(variable).read(); forced != 0) {
    fail("the launch forces Open MPI's " + std::string(operation.title) + " algorithm " +
         std::to_string(forced) + ", which would run as the default: launch without " +
         "OMPI_MCA_" + variable);
  }
#else
  (void)operation;
#endif
}

// Open MPI: each candidate's communicator is created after its values are
// written, the default's before any write, and kept for the sizes after that
// time the same candidate; the variables are set back to the library's own
// choice after each creation so that nothing created later inherits them.
// Every process asks for the same candidates in the same order, so the
// duplications, which are collective, match. MPICH: one communicator, the
// value written before each call.
#if defined(OPEN_MPI)
class Switch {
 public:
  explicit Switch(const Operation& operation)
      : algorithm_(algorithmVariable(operation)),
        segsize_(algorithmVariable(operation) + "_segmentsize") {}
  void attach(std::vector<Candidate>* candidates) {
    for (Candidate& c : *candidates) {
      const std::pair<int, int> key{c.algorithm, c.segsize};
      auto made = std::find_if(made_.begin(), made_.end(),
                               [&](const auto& entry) { return entry.first == key; });
      if (made == made_.end()) {
        if (c.algorithm != 0) {
          algorithm_.write(c.algorithm);
          segsize_.write(c.segsize);
        }
        MPI_Comm communicator = MPI_COMM_NULL;
        MPI_Comm_dup(MPI_COMM_WORLD, &communicator);
        algorithm_.write(0);
        segsize_.write(0);
        made = made_.insert(made_.end(), {key, communicator});
      }
      c.communicator = made->second;
    }
  }
  void before(const Candidate&) const {}

 private:
  ControlVariable algorithm_;
  ControlVariable segsize_;
  std::vector<std::pair<std::pair<int, int>, MPI_Comm>> made_;  // (algorithm, segsize)
};
#else
class Switch {
 public:
  explicit Switch(const Operation& operation) : algorithm_(algorithmVariable(operation)) {
    MPI_Comm_dup(MPI_COMM_WORLD, &shared_);
  }
  void attach(std::vector<Candidate>* candidates) const {
    for (Candidate& c : *candidates) c.communicator = shared_;
  }
  void before(const Candidate& c) const { algorithm_.write(c.algorithm); }

 private:
  ControlVariable algorithm_;
  MPI_Comm shared_ = MPI_COMM_NULL;
};
#endif

// ---- The calls ----

// The buffers of one call, sized as the harness sizes its cells: ELEMENTS
// doubles in; all-gather ELEMENTS x P out, all-reduce ELEMENTS, reduce-scatter
// ELEMENTS / P per process (the harness's reduce-scatter calls MPI_Reduce_scatter
// with P equal counts, which the tuned files select by).
struct Buffers {
  std::vector<double> input;
  std::vector<double> result;
  std::vector<int> counts;
};

long resultLength(int operation, long elements, int processes) {
  if (operation == kGather) return elements * processes;
  if (operation == kRedscat) return elements / processes;
  return elements;
}

long long bufferBytes(int operation, long elements, int processes) {
  return (elements + std::max(resultLength(operation, elements, processes), 1L)) *
         static_cast<long long>(sizeof(double));
}

Buffers makeBuffers(int operation, long elements, int processes) {
  Buffers b;
  b.input.assign(elements, 0.0);
  b.result.assign(std::max(resultLength(operation, elements, processes), 1L), 0.0);
  if (operation == kRedscat) b.counts.assign(processes, static_cast<int>(elements / processes));
  return b;
}

int call(int operation, Buffers* b, int elements, MPI_Comm communicator) {
  switch (operation) {
    case kGather:
      return MPI_Allgather(b->input.data(), elements, MPI_DOUBLE, b->result.data(), elements,
                           MPI_DOUBLE, communicator);
    case kReduce:
      return MPI_Allreduce(b->input.data(), b->result.data(), elements, MPI_DOUBLE, MPI_SUM,
                           communicator);
    default:
      return MPI_Reduce_scatter(b->input.data(), b->result.data(), b->counts.data(), MPI_DOUBLE,
                                MPI_SUM, communicator);
  }
}

// Every process contributes rank + 1 in every element: an all-gather's block
// j holds j + 1, a sum holds P (P + 1) / 2, exactly in doubles.
bool resultRight(int operation, const Buffers& b, long elements, int processes) {
  const double sum = processes * (processes + 1) / 2.0;
  const long out = resultLength(operation, elements, processes);
  for (long i = 0; i < out; ++i) {
    const double expected = operation == kGather ? static_cast<double>(i / elements + 1) : sum;
    if (b.result[i] != expected) return false;
  }
  return true;
}

// Bytes of memory available to new allocations on this host, or -1 if unknown.
long long availableBytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  long long kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return -1;
}

// What the first round finds of a call, the worst first.
enum CallCheck { kRight = 0, kWrongResult = 1, kCallFailed = 2 };

// The largest flag of any process, on process 0's word. Through MPI_Reduce and
// MPI_Bcast rather than MPI_Allreduce, so that the collective probe's counts
// of the three timed collectives hold the candidates' calls only.
int anywhere(int flag) {
  int largest = 0;
  MPI_Reduce(&flag, &largest, 1, MPI_INT, MPI_MAX, 0, MPI_COMM_WORLD);
  MPI_Bcast(&largest, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return largest;
}

// Refuses buffers that would not fit this host's memory before a page is
// touched: filling them would wake the out-of-memory killer instead.
void requireMemory(long long need, long elements, int processes) {
  MPI_Comm host;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &host);
  int sharing = 1;
  MPI_Comm_size(host, &sharing);
  MPI_Comm_free(&host);
  const long long available = availableBytes();
  const bool fits = available < 0 || need * sharing <= available;
  if (anywhere(fits ? 0 : 1)) {
    fail(std::to_string(elements) + " elements on " + std::to_string(processes) +
         " processes need " + std::to_string(need >> 20) + " MiB per process, " +
         std::to_string(sharing) + " processes on a host with " + std::to_string(available >> 20) +
         " MiB available");
  }
}

// The candidates' order in each round, round r taking orders[r mod size]: a
// Williams design. Over C rounds (2C for an odd C) every candidate holds every
// place in the round equally often, and follows every other candidate
// directly equally often, so neither a call's place (how warm the caches and
// the cores are) nor the algorithm that ran just before it favours a
// candidate. The first order starts with the default, whose first round
// checks every candidate.
std::vector<std::vector<std::size_t>> roundOrders(std::size_t count) {
  // 0, 1, C-1, 2, C-2, ...: the differences between neighbours are all
  // different modulo C, so the rows shifted from it pair every candidate with
  // every other once.
  std::vector<std::size_t> first(count);
  for (std::size_t place = 1; place < count; ++place) {
    first[place] = place % 2 ? (place + 1) / 2 : count - place / 2;
  }
  std::vector<std::vector<std::size_t>> orders;
  orders.reserve(2 * count);  // the mirrors below copy rows of this vector
  for (std::size_t shift = 0; shift < count; ++shift) {
    std::vector<std::size_t> order;
    for (const std::size_t c : first) order.push_back((c + shift) % count);
    orders.push_back(std::move(order));
  }
  // For an odd C each row's mirror completes the pairs.
  if (count % 2) {
    for (std::size_t shift = 0; shift < count; ++shift) {
      orders.emplace_back(orders[shift].rbegin(), orders[shift].rend());
    }
  }
  return orders;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Whether process 0, whose clock decides for every process, has seen the timed
// rounds of a size take their seconds.
bool timeIsUp(double started, double seconds) {
  int up = MPI_Wtime() - started >= seconds ? 1 : 0;
  MPI_Bcast(&up, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return up != 0;
}

// Times one size's candidates, round by round, and checks their results in the
// first round.
void timeSize(const Options& options, int elements, std::vector<Candidate>* candidates,
              const Switch& chooser, int rank, int processes) {
  Buffers buffers = makeBuffers(options.operation, elements, processes);
  for (Candidate& c : *candidates) {
    // A call the algorithm refuses comes back as an error, to be reported in one line.
    MPI_Comm_set_errhandler(c.communicator, MPI_ERRORS_RETURN);
    c.seconds.reserve(std::min(options.calls, kReservedCalls));
  }
  const std::vector<std::vector<std::size_t>> orders = roundOrders(candidates->size());
  double timedFrom = 0;
  const double warmFrom = MPI_Wtime();
  for (int round = 0; round < kWarmUpRounds + options.calls; ++round) {
    // With --seconds, the warm-up too ends once it has taken S: a round of
    // calls that long leaves nothing cold (and across a slow link the rounds of
    // the largest sizes take many seconds each).
    if (round > 0 && round < kWarmUpRounds && options.seconds > 0 &&
        timeIsUp(warmFrom, options.seconds)) {
      round = kWarmUpRounds;
    }
    const bool timed = round >= kWarmUpRounds;
    if (round == kWarmUpRounds) timedFrom = MPI_Wtime();
    if (timed && round > kWarmUpRounds && options.seconds > 0 &&
        timeIsUp(timedFrom, options.seconds)) {
      break;
    }
    for (const std::size_t index : orders[round % orders.size()]) {
      Candidate& c = (*candidates)[index];
      // Local, no communication: the communicator carries the candidate's
      // word, so that a trace tells the calls apart (MPICH's one communicator
      // is renamed before each call).
      MPI_Comm_set_name(c.communicator, c.word.c_str());
      std::fill(buffers.input.begin(), buffers.input.end(), rank + 1.0);
      std::fill(buffers.result.begin(), buffers.result.end(), -1.0);
      chooser.before(c);
      MPI_Barrier(MPI_COMM_WORLD);
      const double start = MPI_Wtime();
      const int code = call(options.operation, &buffers, elements, c.communicator);
      MPI_Barrier(MPI_COMM_WORLD);
      const double elapsed = MPI_Wtime() - start;
      if (timed) c.seconds.push_back(elapsed);
      if (round > 0 && code == MPI_SUCCESS) continue;
      // The first round checks every candidate on every process: an error or a
      // wrong result anywhere ends the run in one line. Later a failed call
      // (there is no agreeing inside a broken round) aborts the job.
      const int here = code != MPI_SUCCESS ? kCallFailed
                       : !resultRight(options.operation, buffers, elements, processes)
                           ? kWrongResult
                           : kRight;
      const int problem = round == 0 ? anywhere(here) : here;
      const std::string what = "gather_paired: candidate " + c.word + " (" + c.name + ") at " +
                               std::to_string(elements) + " elements";
      if (problem == kCallFailed) {
        const std::string line =
            what + " failed: " + (code == MPI_SUCCESS ? "on another process" : mpiError(code));
        if (round > 0) {
          std::fprintf(stderr, "%s\n", line.c_str());
          MPI_Abort(MPI_COMM_WORLD, kUsageStatus);
        }
        throw Failure(line);
      }
      if (problem == kWrongResult) {
        throw Failure(what + " computed a wrong result", kWrongResultStatus);
      }
    }
  }
}

void run(const Options& options, int rank, int processes) {
  const Operation& operation = kOperations[options.operation];
  if (options.list) {
    if (rank == 0) {
      for (const Named& a : libraryAlgorithms(operation)) {
        std::printf("%d %s\n", a.value, a.name.c_str());
      }
    }
    return;
  }
  if (processes < 2) {
    // On one process the library copies: no algorithm of its own runs.
    fail("comparing the library's algorithms needs at least 2 processes");
  }
  // Everything that can be refused is, before the first collective call.
  const std::vector<Named> named = libraryAlgorithms(operation);
  std::vector<std::vector<Candidate>> candidates;
  long long need = 0;
  // Said once, and only once nothing is refused: a refusal is one line.
  std::vector<std::string> leftOut;
  for (const Size& size : options.sizes) {
    const long elements = size.elements;
    const long out = options.operation == kGather ? elements * processes : elements;
    if (out > INT_MAX) {
      fail(std::to_string(elements) + " elements on " + std::to_string(processes) +
           " processes need an " + operation.title + " result of " + std::to_string(out) +
           " elements, more than a signed 32-bit count holds");
    }
    const std::optional<std::vector<Request>>& requests =
        size.requests ? size.requests : options.requests;
    candidates.push_back(chooseCandidates(operation, requests, named, processes, &leftOut));
    // The sizes run one after another: the largest sets what memory is needed.
    if (const long long bytes = bufferBytes(options.operation, elements, processes); bytes > need) {
      need = bytes;
    }
  }
  requireSwitchable(operation);
  const int largest =
      std::max_element(options.sizes.begin(), options.sizes.end(),
                       [](const Size& a, const Size& b) { return a.elements < b.elements; })
          ->elements;
  requireMemory(need, largest, processes);
  if (rank == 0) {
    for (const std::string& line : leftOut) std::fprintf(stderr, "%s\n", line.c_str());
  }
  Switch chooser(operation);
  for (std::size_t i = 0; i < options.sizes.size(); ++i) {
    chooser.attach(&candidates[i]);
    timeSize(options, options.sizes[i].elements, &candidates[i], chooser, rank, processes);
  }

  if (rank == 0) {
    std::printf("elements,candidate,algorithm,segsize,name,calls,best_us,median_us\n");
    for (std::size_t i = 0; i < options.sizes.size(); ++i) {
      for (const Candidate& c : candidates[i]) {
        const double best = *std::min_element(c.seconds.begin(), c.seconds.end());
        std::printf("%d,%s,%d,%d,%s,%zu,%.3f,%.3f\n", options.sizes[i].elements, c.word.c_str(),
                    c.algorithm, c.segsize, c.name.c_str(), c.seconds.size(), best * 1e6,
                    median(c.seconds) * 1e6);
      }
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Open MPI registers its components' control variables for MPI_T only if
  // MPI_T is initialised first.
  int provided = 0;
  MPI_T_init_thread(MPI_THREAD_SINGLE, &provided);
  MPI_Init(&argc, &argv);
  int rank = 0;
  int processes = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &processes);
  int status = 0;
  try {
    // Every process reads the same command line and the same library, so
    // every process ends here the same way.
    run(parseOptions(argc, argv), rank, processes);
  } catch (const Failure& failure) {
    if (rank == 0) std::fprintf(failure.status == 0 ? stdout : stderr, "%s\n", failure.what());
    status = failure.status;
  }
  // MPI_T is left to the process's end: Open MPI 4.1 crashes in MPI_T_finalize
  // after MPI_Finalize, and called before it, a single process's exit died of a
  // segmentation fault now and then on a loaded machine (in a refusal, after its
  // line). The standard lets a program end without it.
  MPI_Finalize();
  return status;
}
