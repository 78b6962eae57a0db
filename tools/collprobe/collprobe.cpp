// Collective probe: a library preloaded into every rank (LD_PRELOAD) of an
// Open MPI job that records which of the library's own algorithms each
// all-gather, all-reduce and reduce-scatter ran, for the tuner and the tests
// to prove that a rules file is in force.
//
// Open MPI's tuned component runs an algorithm by calling one of the exported
// ompi_coll_base_<collective>_intra_<algorithm> functions of libmpi through
// the PLT, so a function of the same name here sees every choice. Each wrapper
// notes its algorithm and calls the library's function (dlsym RTLD_NEXT) with
// the very same arguments: the probe never changes what runs. No setting of
// the library shows its decision, so this is the only way to see it.
//
// MPI_Allgather, MPI_Allreduce and MPI_Reduce_scatter are wrapped too (PMPI),
// so a call in which no algorithm function ran (one process, another
// component) is counted as "none" instead of going unseen. A fallback (an
// algorithm that hands a call it cannot take to another) shows as both names,
// the chosen one first: "ring>recursive_doubling".
//
// With GATHER_COLLPROBE_DIR set, MPI_Finalize writes the counts to
// $GATHER_COLLPROBE_DIR/collprobe.<rank of MPI_COMM_WORLD>, one line per
// (call, collective, processes, bytes, algorithms):
//
//   entry=mpi collective=allreduce procs=4 bytes=8000 calls=10 algorithm=recursive_doubling
//
// entry=mpi counts calls of the MPI function; entry=library counts algorithm
// functions the library called outside them (while building a communicator,
// say). bytes is the message size as the tuned component's rules file
// matches it: all-reduce count x type size; all-gather count x type size x
// processes; reduce-scatter the sum of the counts x type size. The algorithm
// names are the ones ompi_info lists for coll_tuned_<collective>_algorithm.
#define OMPI_SKIP_MPICXX 1
#include <mpi.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>

namespace {

// Where the counts go; nothing is written without it.
constexpr const char* kDirectoryVariable = "GATHER_COLLPROBE_DIR";

struct Key {
  std::string entry;
  std::string collective;
  int processes;
  long long bytes;
  std::string algorithms;
  bool operator<(const Key& other) const {
    return std::tie(entry, collective, processes, bytes, algorithms) <
           std::tie(other.entry, other.collective, other.processes, other.bytes,
                    other.algorithms);
  }
};

// The probe's record of this process. Calls nest (an MPI call, the algorithm
// it runs, a fallback inside it), one thread at a time per the harness.
struct Probe {
  std::map<Key, long long> counts;
  int depth = 0;              // wrapped calls open right now
  bool insideMpiCall = false;
  std::string algorithms;     // of the outermost open call, in the order they ran
};

Probe& probe() {
  static Probe state;
  return state;
}

int communicatorSize(MPI_Comm communicator) {
  int size = 0;
  PMPI_Comm_size(communicator, &size);
  return size;
}

long long typeSize(MPI_Datatype datatype) {
  int size = 0;
  PMPI_Type_size(datatype, &size);
  return size;
}

// One wrapped call: opened on entry, closed on return. The outermost call of a
// nest is counted, with every algorithm that ran inside it.
class Scope {
 public:
  Scope(const char* entry, const char* collective, int processes, long long bytes,
        const char* algorithm)
      : outermost_(probe().depth == 0),
        key_{entry, collective, processes, bytes, ""} {
    Probe& state = probe();
    ++state.depth;
    if (outermost_) {
      state.algorithms.clear();
      state.insideMpiCall = key_.entry == "mpi";
    }
    if (algorithm != nullptr) {
      if (!state.algorithms.empty()) state.algorithms += '>';
      state.algorithms += algorithm;
    }
  }
  ~Scope() {
    Probe& state = probe();
    --state.depth;
    if (!outermost_) return;
    key_.algorithms = state.algorithms.empty() ? "none" : state.algorithms;
    ++state.counts[key_];
    state.insideMpiCall = false;
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  bool outermost_;
  Key key_;
};

// The library's own function of this name, found once.
template <typename Function>
Function real(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    std::fprintf(stderr, "collprobe: the MPI library has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Function>(found);
}

long long allgatherBytes(int count, MPI_Datatype datatype, MPI_Comm communicator) {
  return count * typeSize(datatype) * communicatorSize(communicator);
}

long long reduceScatterBytes(const int* counts, MPI_Datatype datatype, MPI_Comm communicator) {
  long long total = 0;
  const int processes = communicatorSize(communicator);
  for (int i = 0; i < processes; ++i) total += counts[i];
  return total * typeSize(datatype);
}

void writeCounts() {
  const char* directory = std::getenv(kDirectoryVariable);
  if (directory == nullptr || *directory == '\0') return;
  int rank = 0;
  PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const std::string path = std::string(directory) + "/collprobe." + std::to_string(rank);
  // Written under another name and renamed, so a reader never sees half a file.
  const std::string partial = path + ".partial";
  FILE* file = std::fopen(partial.c_str(), "w");
  if (file == nullptr) {
    std::fprintf(stderr, "collprobe: cannot write %s\n", partial.c_str());
    return;
  }
  for (const auto& [key, calls] : probe().counts) {
    std::fprintf(file, "entry=%s collective=%s procs=%d bytes=%lld calls=%lld algorithm=%s\n",
                 key.entry.c_str(), key.collective.c_str(), key.processes, key.bytes, calls,
                 key.algorithms.c_str());
  }
  if (std::fclose(file) != 0 || std::rename(partial.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "collprobe: cannot write %s\n", path.c_str());
  }
}

// An algorithm function called outside the three MPI calls is counted on its
// own, under its own collective; inside one it only adds its name.
const char* entryOf() { return probe().insideMpiCall ? "mpi" : "library"; }

}  // namespace

extern "C" {

// The algorithm functions, with the prototypes of Open MPI's
// coll_base_functions.h (struct ompi_*_t * are MPI_Comm, MPI_Datatype and
// MPI_Op in this library's mpi.h; the module is passed through untouched).
#define GATHER_PROBE_ALLGATHER(function, algorithm)                                        \
  int function(const void* sbuf, int scount, MPI_Datatype sdtype, void* rbuf, int rcount,  \
               MPI_Datatype rdtype, MPI_Comm comm, void* module) {                         \
    using Real = int (*)(const void*, int, MPI_Datatype, void*, int, MPI_Datatype,         \
                         MPI_Comm, void*);                                                 \
    static const Real call = real<Real>(#function);                                        \
    Scope scope(entryOf(), "allgather", communicatorSize(comm),                            \
                allgatherBytes(rcount, rdtype, comm), algorithm);                          \
    return call(sbuf, scount, sdtype, rbuf, rcount, rdtype, comm, module);                 \
  }

#define GATHER_PROBE_ALLREDUCE(function, algorithm)                                        \
  int function(const void* sbuf, void* rbuf, int count, MPI_Datatype dtype, MPI_Op op,     \
               MPI_Comm comm, void* module) {                                              \
    using Real = int (*)(const void*, void*, int, MPI_Datatype, MPI_Op, MPI_Comm, void*);  \
    static const Real call = real<Real>(#function);                                        \
    Scope scope(entryOf(), "allreduce", communicatorSize(comm), count * typeSize(dtype),   \
                algorithm);                                                                \
    return call(sbuf, rbuf, count, dtype, op, comm, module);                               \
  }

#define GATHER_PROBE_REDUCE_SCATTER(function, algorithm)                                   \
  int function(const void* sbuf, void* rbuf, const int* rcounts, MPI_Datatype dtype,       \
               MPI_Op op, MPI_Comm comm, void* module) {                                   \
    using Real = int (*)(const void*, void*, const int*, MPI_Datatype, MPI_Op, MPI_Comm,   \
                         void*);                                                           \
    static const Real call = real<Real>(#function);                                        \
    Scope scope(entryOf(), "reduce_scatter", communicatorSize(comm),                       \
                reduceScatterBytes(rcounts, dtype, comm), algorithm);                      \
    return call(sbuf, rbuf, rcounts, dtype, op, comm, module);                             \
  }

GATHER_PROBE_ALLGATHER(ompi_coll_base_allgather_intra_basic_linear, "linear")
GATHER_PROBE_ALLGATHER(ompi_coll_base_allgather_intra_bruck, "bruck")
GATHER_PROBE_ALLGATHER(ompi_coll_base_allgather_intra_recursivedoubling, "recursive_doubling")
GATHER_PROBE_ALLGATHER(ompi_coll_base_allgather_intra_ring, "ring")
GATHER_PROBE_ALLGATHER(ompi_coll_base_allgather_intra_neighborexchange, "neighbor")
GATHER_PROBE_ALLGATHER(ompi_coll_base_allgather_intra_two_procs, "two_proc")

GATHER_PROBE_ALLREDUCE(ompi_coll_base_allreduce_intra_basic_linear, "basic_linear")
GATHER_PROBE_ALLREDUCE(ompi_coll_base_allreduce_intra_nonoverlapping, "nonoverlapping")
GATHER_PROBE_ALLREDUCE(ompi_coll_base_allreduce_intra_recursivedoubling, "recursive_doubling")
GATHER_PROBE_ALLREDUCE(ompi_coll_base_allreduce_intra_ring, "ring")
GATHER_PROBE_ALLREDUCE(ompi_coll_base_allreduce_intra_redscat_allgather, "rabenseifner")

// The segmented ring takes the segment size as one more argument.
int ompi_coll_base_allreduce_intra_ring_segmented(const void* sbuf, void* rbuf, int count,
                                                   MPI_Datatype dtype, MPI_Op op, MPI_Comm comm,
                                                   void* module, std::uint32_t segsize) {
  using Real = int (*)(const void*, void*, int, MPI_Datatype, MPI_Op, MPI_Comm, void*,
                       std::uint32_t);
  static const Real call = real<Real>("ompi_coll_base_allreduce_intra_ring_segmented");
  Scope scope(entryOf(), "allreduce", communicatorSize(comm), count * typeSize(dtype),
              "segmented_ring");
  return call(sbuf, rbuf, count, dtype, op, comm, module, segsize);
}

GATHER_PROBE_REDUCE_SCATTER(ompi_coll_base_reduce_scatter_intra_nonoverlapping,
                            "non-overlapping")
GATHER_PROBE_REDUCE_SCATTER(ompi_coll_base_reduce_scatter_intra_basic_recursivehalving,
                            "recursive_halving")
GATHER_PROBE_REDUCE_SCATTER(ompi_coll_base_reduce_scatter_intra_ring, "ring")
GATHER_PROBE_REDUCE_SCATTER(ompi_coll_base_reduce_scatter_intra_butterfly, "butterfly")

// The MPI calls: every call is counted, whatever runs it.
int MPI_Allgather(const void* sbuf, int scount, MPI_Datatype sdtype, void* rbuf, int rcount,
                  MPI_Datatype rdtype, MPI_Comm comm) {
  Scope scope("mpi", "allgather", communicatorSize(comm), allgatherBytes(rcount, rdtype, comm),
              nullptr);
  return PMPI_Allgather(sbuf, scount, sdtype, rbuf, rcount, rdtype, comm);
}

int MPI_Allreduce(const void* sbuf, void* rbuf, int count, MPI_Datatype dtype, MPI_Op op,
                  MPI_Comm comm) {
  Scope scope("mpi", "allreduce", communicatorSize(comm), count * typeSize(dtype), nullptr);
  return PMPI_Allreduce(sbuf, rbuf, count, dtype, op, comm);
}

int MPI_Reduce_scatter(const void* sbuf, void* rbuf, const int* rcounts, MPI_Datatype dtype,
                       MPI_Op op, MPI_Comm comm) {
  Scope scope("mpi", "reduce_scatter", communicatorSize(comm),
              reduceScatterBytes(rcounts, dtype, comm), nullptr);
  return PMPI_Reduce_scatter(sbuf, rbuf, rcounts, dtype, op, comm);
}

int MPI_Finalize() {
  writeCounts();
  return PMPI_Finalize();
}

}  // extern "C"
