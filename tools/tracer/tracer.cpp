// Message tracer: a PMPI interposition library, preloaded into every rank
// (LD_PRELOAD), that writes one line per MPI call to
// $GATHER_TRACE_DIR/trace.<rank>, in call order.
//
// Line format: "<segment> <call> key=value ...". The segment is the number of
// MPI_Barrier calls on MPI_COMM_WORLD made before the call, so the calls
// between the k-th and the (k+1)-th barrier carry segment k; a barrier's own
// line carries the segment it closes. MPI_Pcontrol(level) writes a
// "pcontrol level=L" line and nothing else, so a test program can mark its
// own windows. Every line is flushed at once: after a deadlock the file ends
// with the call that hung.
//
// Requests are numbered in the order they are started (req=1, 2, ...), so a
// wait names the request it completes. Buffers are written as address and
// byte length, so overlapping buffers of requests in flight can be found.
// A communicator other than MPI_COMM_WORLD and MPI_COMM_SELF is "comm=other",
// followed by "commname=NAME" where the program named it (MPI_Comm_set_name),
// so that calls on different communicators can be told apart.
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Null until openTrace succeeds and again once MPI_Finalize has closed the file. Line::write
// checks it, so a wrapper can build its line without knowing whether a trace is open.
FILE* traceFile = nullptr;
// Raised only by MPI_Barrier, after the library's barrier has returned, and read whenever a Line
// is constructed.
long segment = 0;
// Handed out by Line::started and never reset, so a number is not used twice within a rank's
// trace.
long nextRequest = 1;

// Requests in flight, by the address of the variable that holds them. Handle
// values cannot serve: a library may hand out one shared handle for every
// send that completed at once (Open MPI does), while the caller keeps each
// request in a variable of its own until it waits on it.
struct Started {
  // The handle as it was when the request started. Line::describe compares it with the variable's
  // present content, to notice that the variable has since been given another request.
  std::uintmax_t handle;
  long id;
};
// Starting a request into a variable that already has an entry replaces that entry. Entries leave
// through forget, once the variable holds MPI_REQUEST_NULL, or through MPI_Request_free.
std::map<const MPI_Request*, Started> requestIds;

// The names the program gave its communicators. Only those: a library's own
// names (Open MPI names every duplicate) would change the lines of programs
// that name nothing.
std::map<MPI_Comm, std::string> commNames;

// MPI_Request is an integer in MPICH and a pointer in Open MPI, so no single cast suits both.
// Copying the bytes does, and since value starts at zero, the bytes a shorter handle leaves
// untouched compare equal every time.
std::uintmax_t handleValue(MPI_Request request) {
  std::uintmax_t value = 0;
  static_assert(sizeof(MPI_Request) <= sizeof(value));
  std::memcpy(&value, &request, sizeof(request));
  return value;
}

// One line under construction.
class Line {
 public:
  // The segment is taken here and not in write, so a line belongs to the segment in which its
  // construction began. The first line of a program that sends at once starts with "0 send".
  explicit Line(const char* call) { text_ = std::to_string(segment) + " " + call; }

  Line& field(const char* key, long long value) {
    text_ += std::string(" ") + key + "=" + std::to_string(value);
    return *this;
  }
  Line& field(const char* key, const std::string& value) {
    text_ += std::string(" ") + key + "=" + value;
    return *this;
  }
  Line& peer(const char* key, int rank) {
    if (rank == MPI_ANY_SOURCE) return field(key, "any");
    if (rank == MPI_PROC_NULL) return field(key, "null");
    return field(key, rank);
  }
  Line& tag(const char* key, int value) {
    if (value == MPI_ANY_TAG) return field(key, "any");
    return field(key, value);
  }
  Line& type(const char* key, MPI_Datatype datatype) {
    if (datatype == MPI_DATATYPE_NULL) return field(key, "null");
    char name[MPI_MAX_OBJECT_NAME] = {0};
    int length = 0;
    PMPI_Type_get_name(datatype, name, &length);
    return field(key, length > 0 ? std::string(name, length) : std::string("unnamed"));
  }
  Line& comm(MPI_Comm communicator) {
    if (communicator == MPI_COMM_WORLD) return field("comm", "world");
    if (communicator == MPI_COMM_SELF) return field("comm", "self");
    field("comm", "other");
    const auto named = commNames.find(communicator);
    if (named != commNames.end()) field("commname", named->second);
    return *this;
  }
  Line& op(MPI_Op operation) {
    if (operation == MPI_SUM) return field("op", "sum");
    if (operation == MPI_MAX) return field("op", "max");
    if (operation == MPI_MIN) return field("op", "min");
    return field("op", "other");
  }
  // Address and extent in bytes of count elements of datatype.
  Line& buffer(const char* key, const void* address, long long count, MPI_Datatype datatype) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    int size = 0;
    if (datatype != MPI_DATATYPE_NULL) PMPI_Type_size(datatype, &size);
    field(key, text);
    return field((std::string(key) + "bytes").c_str(), count * size);
  }
  Line& counts(const char* key, const int* values, int n) {
    std::string list;
    for (int i = 0; i < n; ++i) {
      if (i > 0) list += ',';
      list += std::to_string(values[i]);
    }
    return field(key, list.empty() ? std::string("-") : list);
  }
  // A request that has just been started into *request.
  Line& started(const MPI_Request* request) {
    const long id = nextRequest++;
    requestIds[request] = {handleValue(*request), id};
    return field("req", id);
  }
  // A request about to be completed (or tested): its number, or null.
  Line& pending(const char* key, const MPI_Request* request) {
    return field(key, describe(request));
  }
  Line& pendingList(const char* key, int n, const MPI_Request* requests) {
    std::string list;
    for (int i = 0; i < n; ++i) {
      if (i > 0) list += ',';
      list += describe(requests + i);
    }
    return field(key, list.empty() ? std::string("-") : list);
  }

  void write() {
    // Without an open file the line is dropped silently. That covers a missing trace directory, a
    // file that could not be opened, and calls made before MPI_Init or after MPI_Finalize.
    if (traceFile == nullptr) return;
    std::fputs(text_.c_str(), traceFile);
    std::fputc('\n', traceFile);
    std::fflush(traceFile);
  }

 private:
  // The null test comes first because a caller may clear its variable itself while an entry for
  // that address is still in the map. Dereferences request, so the pointer must be valid.
  static std::string describe(const MPI_Request* request) {
    if (*request == MPI_REQUEST_NULL) return "null";
    const auto found = requestIds.find(request);
    // The address alone is not enough. If a variable held request 3 and the program then assigned
    // it a different handle, the entry for 3 is still there, but the handles differ and the result
    // is "unknown".
    if (found != requestIds.end() && found->second.handle == handleValue(*request)) {
      return std::to_string(found->second.id);
    }
    return "unknown";  // copied to another variable, or never started
  }

  std::string text_;
};

// Requests that completed (their variable now holds MPI_REQUEST_NULL) are
// forgotten.
void forget(const MPI_Request* requests, int n) {
  // Decides by the variable's content and not by the call's flag or index results, so one loop
  // serves all wait and test calls. Requests still in flight are not null and keep their entry. So
  // do persistent requests, whose handle survives completion, and their number stays valid for the
  // next start. Erasing an address that has no entry does nothing.
  for (int i = 0; i < n; ++i) {
    if (requests[i] == MPI_REQUEST_NULL) requestIds.erase(requests + i);
  }
}

// Runs right after the library's initialization, because the rank is part of the file name. It
// asks through PMPI, so its own queries do not go through the wrappers below.
void openTrace() {
  int rank = 0;
  int size = 0;
  PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
  PMPI_Comm_size(MPI_COMM_WORLD, &size);
  const char* dir = std::getenv("GATHER_TRACE_DIR");
  // An unset and an empty variable are treated alike: traceFile stays null and the program runs on
  // untraced. Only rank 0 says so, to avoid one message per rank.
  if (dir == nullptr || *dir == '\0') {
    if (rank == 0) std::fprintf(stderr, "gather tracer: GATHER_TRACE_DIR is not set, nothing traced\n");
    return;
  }
  const std::string path = std::string(dir) + "/trace." + std::to_string(rank);
  // Mode "w" empties the trace an earlier run left for the same rank in this directory. A failure
  // is reported by each rank it concerns and does not stop the program.
  traceFile = std::fopen(path.c_str(), "w");
  if (traceFile == nullptr) {
    std::fprintf(stderr, "gather tracer: cannot write %s\n", path.c_str());
    return;
  }
  // The leading "#" sets this header apart from call lines, which begin with a segment number.
  std::fprintf(traceFile, "# gather trace rank=%d size=%d\n", rank, size);
  std::fflush(traceFile);
}

// The point-to-point send family: send, ssend, bsend, rsend.
int tracedSend(const char* call, int (*pmpi)(const void*, int, MPI_Datatype, int, int, MPI_Comm),
               const void* buf, int count, MPI_Datatype datatype, int dest, int tag,
               MPI_Comm comm) {
  // Written before the send, which may block until a matching receive is posted. If it never
  // returns, this line is already in the file.
  Line(call).peer("peer", dest).tag("tag", tag).field("count", count).type("type", datatype)
      .comm(comm).buffer("buf", buf, count, datatype).write();
  return pmpi(buf, count, datatype, dest, tag, comm);
}

// isend, issend, ibsend, irsend.
int tracedIsend(const char* call,
                int (*pmpi)(const void*, int, MPI_Datatype, int, int, MPI_Comm, MPI_Request*),
                const void* buf, int count, MPI_Datatype datatype, int dest, int tag,
                MPI_Comm comm, MPI_Request* request) {
  // The call comes first because started needs the handle it stores in *request. The line
  // therefore appears only once the call has returned, which a nonblocking start does without
  // waiting for the peer.
  const int rc = pmpi(buf, count, datatype, dest, tag, comm, request);
  Line(call).peer("peer", dest).tag("tag", tag).field("count", count).type("type", datatype)
      .comm(comm).buffer("buf", buf, count, datatype).started(request).write();
  return rc;
}

// A collective that has only a communicator and a count of one type.
void collective(const char* call, int count, MPI_Datatype datatype, MPI_Comm comm) {
  // Callers pass the count and type that matter on every rank: the send side for a gather, the
  // receive side for a scatter. The opposite side is significant only at the root, so other ranks
  // may leave it undefined.
  Line(call).field("count", count).type("type", datatype).comm(comm).write();
}

}  // namespace

extern "C" {

// ---- Start-up, shutdown and markers ----

int MPI_Init(int* argc, char*** argv) {
  const int rc = PMPI_Init(argc, argv);
  openTrace();
  return rc;
}

// Both ways to initialize open the trace, so it does not matter which one the program uses. The
// thread level asked for and the level granted pass through unchanged.
int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  const int rc = PMPI_Init_thread(argc, argv, required, provided);
  openTrace();
  return rc;
}

int MPI_Finalize() {
  Line("finalize").write();
  if (traceFile != nullptr) std::fclose(traceFile);
  // Cleared so that a later wrapper finds no file and drops its line instead of writing to a
  // closed stream.
  traceFile = nullptr;
  return PMPI_Finalize();
}

int MPI_Abort(MPI_Comm comm, int errorcode) {
  // Written first, because PMPI_Abort ends the program and is not expected to return.
  Line("abort").comm(comm).field("code", errorcode).write();
  return PMPI_Abort(comm, errorcode);
}

// The arguments after level are not read, and PMPI_Pcontrol is not called, so the level has no
// effect beyond the line.
int MPI_Pcontrol(const int level, ...) {
  Line("pcontrol").field("level", level).write();
  return MPI_SUCCESS;
}

double MPI_Wtime() {
  // The line is written before the clock is read, so the returned time does not lie before the
  // trace output. An interval between two MPI_Wtime calls does contain the writing and flushing of
  // the second call's line.
  Line("wtime").write();
  return PMPI_Wtime();
}

double MPI_Wtick() {
  Line("wtick").write();
  return PMPI_Wtick();
}

int MPI_Comm_rank(MPI_Comm comm, int* rank) {
  // Written before the query, so the line shows that the question was asked and on which
  // communicator, but not the answer.
  Line("comm_rank").comm(comm).write();
  return PMPI_Comm_rank(comm, rank);
}

int MPI_Comm_size(MPI_Comm comm, int* size) {
  Line("comm_size").comm(comm).write();
  return PMPI_Comm_size(comm, size);
}

int MPI_Comm_dup(MPI_Comm comm, MPI_Comm* newcomm) {
  // Names the parent communicator only. The new one shows up as "other" in later lines, like every
  // communicator that is neither world nor self.
  Line("comm_dup").comm(comm).write();
  return PMPI_Comm_dup(comm, newcomm);
}

int MPI_Comm_split(MPI_Comm comm, int color, int key, MPI_Comm* newcomm) {
  Line("comm_split").comm(comm).write();
  return PMPI_Comm_split(comm, color, key, newcomm);
}

int MPI_Comm_split_type(MPI_Comm comm, int splitType, int key, MPI_Info info, MPI_Comm* newcomm) {
  Line("comm_split_type").comm(comm).write();
  return PMPI_Comm_split_type(comm, splitType, key, info, newcomm);
}

int MPI_Comm_set_name(MPI_Comm comm, const char* name) {
  // A name with a blank would split the line's key=value fields.
  std::string word(name);
  std::replace(word.begin(), word.end(), ' ', '_');
  commNames[comm] = word;
  return PMPI_Comm_set_name(comm, name);
}

int MPI_Comm_free(MPI_Comm* comm) {
  Line("comm_free").write();
  commNames.erase(*comm);
  return PMPI_Comm_free(comm);
}

// ---- Point-to-point ----

int MPI_Send(const void* buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm) {
  // The four blocking sends differ only in the name written and the library routine passed on;
  // tracedSend does the rest.
  return tracedSend("send", PMPI_Send, buf, count, datatype, dest, tag, comm);
}

int MPI_Ssend(const void* buf, int count, MPI_Datatype datatype, int dest, int tag,
              MPI_Comm comm) {
  return tracedSend("ssend", PMPI_Ssend, buf, count, datatype, dest, tag, comm);
}

int MPI_Bsend(const void* buf, int count, MPI_Datatype datatype, int dest, int tag,
              MPI_Comm comm) {
  return tracedSend("bsend", PMPI_Bsend, buf, count, datatype, dest, tag, comm);
}

int MPI_Rsend(const void* buf, int count, MPI_Datatype datatype, int dest, int tag,
              MPI_Comm comm) {
  return tracedSend("rsend", PMPI_Rsend, buf, count, datatype, dest, tag, comm);
}

int MPI_Recv(void* buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
             MPI_Status* status) {
  // The count is the room the receive offers, which may exceed what arrives. Source and tag are
  // written as asked for, so a wildcard receive shows "any" and not the sender that matched.
  Line("recv").peer("peer", source).tag("tag", tag).field("count", count)
      .type("type", datatype).comm(comm).buffer("buf", buf, count, datatype).write();
  return PMPI_Recv(buf, count, datatype, source, tag, comm, status);
}

int MPI_Isend(const void* buf, int count, MPI_Datatype datatype, int dest, int tag,
              MPI_Comm comm, MPI_Request* request) {
  return tracedIsend("isend", PMPI_Isend, buf, count, datatype, dest, tag, comm, request);
}

int MPI_Issend(const void* buf, int count, MPI_Datatype datatype, int dest, int tag,
               MPI_Comm comm, MPI_Request* request) {
  return tracedIsend("issend", PMPI_Issend, buf, count, datatype, dest, tag, comm, request);
}

int MPI_Ibsend(const void* buf, int count, MPI_Datatype datatype, int dest, int tag,
               MPI_Comm comm, MPI_Request* request) {
  return tracedIsend("ibsend", PMPI_Ibsend, buf, count, datatype, dest, tag, comm, request);
}

int MPI_Irsend(const void* buf, int count, MPI_Datatype datatype, int dest, int tag,
               MPI_Comm comm, MPI_Request* request) {
  return tracedIsend("irsend", PMPI_Irsend, buf, count, datatype, dest, tag, comm, request);
}

int MPI_Irecv(void* buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
              MPI_Request* request) {
  const int rc = PMPI_Irecv(buf, count, datatype, source, tag, comm, request);
  // The buffer stays in use by the library until a wait or test completes this request number.
  // Address and byte length are written here so that later lines can be checked against them.
  Line("irecv").peer("peer", source).tag("tag", tag).field("count", count)
      .type("type", datatype).comm(comm).buffer("buf", buf, count, datatype).started(request)
      .write();
  return rc;
}

int MPI_Sendrecv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, int dest, int sendtag,
                 void* recvbuf, int recvcount, MPI_Datatype recvtype, int source, int recvtag,
                 MPI_Comm comm, MPI_Status* status) {
  // Both halves go on one line, each with its own peer, tag, count and type, because the library
  // runs them as one call. Buffer addresses are not part of it.
  Line("sendrecv").peer("dest", dest).tag("sendtag", sendtag).field("sendcount", sendcount)
      .type("sendtype", sendtype).peer("source", source).tag("recvtag", recvtag)
      .field("recvcount", recvcount).type("recvtype", recvtype).comm(comm).write();
  return PMPI_Sendrecv(sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype,
                       source, recvtag, comm, status);
}

int MPI_Sendrecv_replace(void* buf, int count, MPI_Datatype datatype, int dest, int sendtag,
                         int source, int recvtag, MPI_Comm comm, MPI_Status* status) {
  Line("sendrecv_replace").peer("dest", dest).tag("sendtag", sendtag).peer("source", source)
      .tag("recvtag", recvtag).field("count", count).type("type", datatype).comm(comm).write();
  return PMPI_Sendrecv_replace(buf, count, datatype, dest, sendtag, source, recvtag, comm, status);
}

int MPI_Send_init(const void* buf, int count, MPI_Datatype datatype, int dest, int tag,
                  MPI_Comm comm, MPI_Request* request) {
  const int rc = PMPI_Send_init(buf, count, datatype, dest, tag, comm, request);
  // A persistent request gets its number when it is created, although no message moves yet.
  Line("send_init").peer("peer", dest).tag("tag", tag).field("count", count).comm(comm)
      .started(request).write();
  return rc;
}

int MPI_Recv_init(void* buf, int count, MPI_Datatype datatype, int source, int tag,
                  MPI_Comm comm, MPI_Request* request) {
  const int rc = PMPI_Recv_init(buf, count, datatype, source, tag, comm, request);
  Line("recv_init").peer("peer", source).tag("tag", tag).field("count", count).comm(comm)
      .started(request).write();
  return rc;
}

int MPI_Start(MPI_Request* request) {
  // Uses pending and not started, so a persistent request keeps the number from its creation
  // through each round: send_init req=4, start req=4, wait req=4, start req=4.
  Line("start").pending("req", request).write();
  return PMPI_Start(request);
}

int MPI_Startall(int count, MPI_Request requests[]) {
  Line("startall").pendingList("reqs", count, requests).write();
  return PMPI_Startall(count, requests);
}

int MPI_Request_free(MPI_Request* request) {
  // The line comes before the erase, since the lookup needs the entry. The entry is dropped
  // directly rather than through forget, and the address may then serve a new request.
  Line("request_free").pending("req", request).write();
  requestIds.erase(request);
  return PMPI_Request_free(request);
}

int MPI_Cancel(MPI_Request* request) {
  // The entry stays, because a cancelled request must still be completed by a wait or test, or be
  // freed.
  Line("cancel").pending("req", request).write();
  return PMPI_Cancel(request);
}

int MPI_Probe(int source, int tag, MPI_Comm comm, MPI_Status* status) {
  Line("probe").peer("peer", source).tag("tag", tag).comm(comm).write();
  return PMPI_Probe(source, tag, comm, status);
}

int MPI_Iprobe(int source, int tag, MPI_Comm comm, int* flag, MPI_Status* status) {
  // A program that polls writes one line per call. Whether a message was found is not recorded.
  Line("iprobe").peer("peer", source).tag("tag", tag).comm(comm).write();
  return PMPI_Iprobe(source, tag, comm, flag, status);
}

int MPI_Mprobe(int source, int tag, MPI_Comm comm, MPI_Message* message, MPI_Status* status) {
  Line("mprobe").peer("peer", source).tag("tag", tag).comm(comm).write();
  return PMPI_Mprobe(source, tag, comm, message, status);
}

int MPI_Improbe(int source, int tag, MPI_Comm comm, int* flag, MPI_Message* message,
                MPI_Status* status) {
  Line("improbe").peer("peer", source).tag("tag", tag).comm(comm).write();
  return PMPI_Improbe(source, tag, comm, flag, message, status);
}

int MPI_Mrecv(void* buf, int count, MPI_Datatype datatype, MPI_Message* message,
              MPI_Status* status) {
  // A matched receive has no peer or tag of its own: the message handle from the earlier mprobe or
  // improbe has already fixed them.
  Line("mrecv").field("count", count).type("type", datatype).write();
  return PMPI_Mrecv(buf, count, datatype, message, status);
}

int MPI_Imrecv(void* buf, int count, MPI_Datatype datatype, MPI_Message* message,
               MPI_Request* request) {
  const int rc = PMPI_Imrecv(buf, count, datatype, message, request);
  // From here on this request is numbered and completed like one from MPI_Irecv.
  Line("imrecv").field("count", count).type("type", datatype).started(request).write();
  return rc;
}

// ---- Completion ----

int MPI_Wait(MPI_Request* request, MPI_Status* status) {
  // The lookup must precede PMPI_Wait, which sets an ordinary request to MPI_REQUEST_NULL;
  // afterwards the line could only say "null". Writing first also leaves the awaited number in the
  // file if the wait never ends.
  Line("wait").pending("req", request).write();
  const int rc = PMPI_Wait(request, status);
  forget(request, 1);
  return rc;
}

int MPI_Waitall(int count, MPI_Request requests[], MPI_Status statuses[]) {
  Line("waitall").field("n", count).pendingList("reqs", count, requests).write();
  const int rc = PMPI_Waitall(count, requests, statuses);
  // Checks all count variables, so each request that the call completed and cleared loses its
  // entry.
  forget(requests, count);
  return rc;
}

int MPI_Waitany(int count, MPI_Request requests[], int* index, MPI_Status* status) {
  // Lists all candidates, not the one that completed. Which one it was can be seen from a later
  // call on the same array, where its slot reads "null".
  Line("waitany").field("n", count).pendingList("reqs", count, requests).write();
  const int rc = PMPI_Waitany(count, requests, index, status);
  forget(requests, count);
  return rc;
}

int MPI_Waitsome(int incount, MPI_Request requests[], int* outcount, int indices[],
                 MPI_Status statuses[]) {
  Line("waitsome").field("n", incount).pendingList("reqs", incount, requests).write();
  const int rc = PMPI_Waitsome(incount, requests, outcount, indices, statuses);
  forget(requests, incount);
  return rc;
}

int MPI_Test(MPI_Request* request, int* flag, MPI_Status* status) {
  // Each attempt writes a line, whether or not the request turns out to be complete. After an
  // unsuccessful test the handle is unchanged, so forget keeps the entry and the next test shows
  // the same number.
  Line("test").pending("req", request).write();
  const int rc = PMPI_Test(request, flag, status);
  forget(request, 1);
  return rc;
}

int MPI_Testall(int count, MPI_Request requests[], int* flag, MPI_Status statuses[]) {
  Line("testall").field("n", count).pendingList("reqs", count, requests).write();
  const int rc = PMPI_Testall(count, requests, flag, statuses);
  // MPI_Testall completes all requests or none, so after an unsuccessful call the requests in
  // flight keep their entries.
  forget(requests, count);
  return rc;
}

int MPI_Testany(int count, MPI_Request requests[], int* index, int* flag, MPI_Status* status) {
  Line("testany").field("n", count).pendingList("reqs", count, requests).write();
  const int rc = PMPI_Testany(count, requests, index, flag, status);
  forget(requests, count);
  return rc;
}

int MPI_Testsome(int incount, MPI_Request requests[], int* outcount, int indices[],
                 MPI_Status statuses[]) {
  Line("testsome").field("n", incount).pendingList("reqs", incount, requests).write();
  const int rc = PMPI_Testsome(incount, requests, outcount, indices, statuses);
  // Any number of the requests, including none, may have completed; the scan over the whole array
  // removes exactly the cleared ones and needs neither outcount nor indices.
  forget(requests, incount);
  return rc;
}

// ---- Collectives ----

int MPI_Barrier(MPI_Comm comm) {
  // The order matters: the line is built while segment still has the old number, and the increment
  // follows the barrier. The first world barrier is written as "0 barrier comm=world", and the
  // next call carries 1. A barrier on another communicator is traced but leaves the segment alone.
  Line("barrier").comm(comm).write();
  const int rc = PMPI_Barrier(comm);
  if (comm == MPI_COMM_WORLD) ++segment;
  return rc;
}

int MPI_Ibarrier(MPI_Comm comm, MPI_Request* request) {
  const int rc = PMPI_Ibarrier(comm, request);
  // Does not advance the segment, even on MPI_COMM_WORLD, since starting this barrier does not
  // synchronize the ranks.
  Line("ibarrier").comm(comm).started(request).write();
  return rc;
}

int MPI_Bcast(void* buffer, int count, MPI_Datatype datatype, int root, MPI_Comm comm) {
  Line("bcast").field("count", count).type("type", datatype).field("root", root).comm(comm)
      .write();
  return PMPI_Bcast(buffer, count, datatype, root, comm);
}

int MPI_Reduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op,
               int root, MPI_Comm comm) {
  Line("reduce").field("count", count).type("type", datatype).op(op).field("root", root)
      .comm(comm).write();
  return PMPI_Reduce(sendbuf, recvbuf, count, datatype, op, root, comm);
}

int MPI_Allreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op,
                  MPI_Comm comm) {
  // Writes both buffers with the same count and type. With MPI_IN_PLACE as the send buffer, the
  // address shown is the library's marker value and not a place in memory.
  Line("allreduce").field("count", count).type("type", datatype).op(op).comm(comm)
      .buffer("sendbuf", sendbuf, count, datatype).buffer("recvbuf", recvbuf, count, datatype)
      .write();
  return PMPI_Allreduce(sendbuf, recvbuf, count, datatype, op, comm);
}

int MPI_Allgather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                  int recvcount, MPI_Datatype recvtype, MPI_Comm comm) {
  Line("allgather").field("sendcount", sendcount).type("sendtype", sendtype)
      .field("recvcount", recvcount).type("recvtype", recvtype).comm(comm).write();
  return PMPI_Allgather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
}

int MPI_Allgatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                   const int recvcounts[], const int displs[], MPI_Datatype recvtype,
                   MPI_Comm comm) {
  Line("allgatherv").field("sendcount", sendcount).type("sendtype", sendtype).comm(comm).write();
  return PMPI_Allgatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype,
                         comm);
}

int MPI_Reduce_scatter(const void* sendbuf, void* recvbuf, const int recvcounts[],
                       MPI_Datatype datatype, MPI_Op op, MPI_Comm comm) {
  int size = 0;
  // The standard gives recvcounts one entry per rank of the communicator, so its size is needed to
  // read the array. Asking through PMPI keeps a comm_size line that the program never caused out
  // of the trace.
  PMPI_Comm_size(comm, &size);
  Line("reduce_scatter").counts("recvcounts", recvcounts, size).type("type", datatype).op(op)
      .comm(comm).write();
  return PMPI_Reduce_scatter(sendbuf, recvbuf, recvcounts, datatype, op, comm);
}

int MPI_Reduce_scatter_block(const void* sendbuf, void* recvbuf, int recvcount,
                             MPI_Datatype datatype, MPI_Op op, MPI_Comm comm) {
  Line("reduce_scatter_block").field("recvcount", recvcount).type("type", datatype).op(op)
      .comm(comm).write();
  return PMPI_Reduce_scatter_block(sendbuf, recvbuf, recvcount, datatype, op, comm);
}

int MPI_Gather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
               int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
  collective("gather", sendcount, sendtype, comm);
  return PMPI_Gather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
}

int MPI_Gatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                const int recvcounts[], const int displs[], MPI_Datatype recvtype, int root,
                MPI_Comm comm) {
  collective("gatherv", sendcount, sendtype, comm);
  return PMPI_Gatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, root,
                      comm);
}

int MPI_Scatter(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
  // Takes the receive side, because the send count and type are significant only at the root.
  collective("scatter", recvcount, recvtype, comm);
  return PMPI_Scatter(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
}

int MPI_Scatterv(const void* sendbuf, const int sendcounts[], const int displs[],
                 MPI_Datatype sendtype, void* recvbuf, int recvcount, MPI_Datatype recvtype,
                 int root, MPI_Comm comm) {
  collective("scatterv", recvcount, recvtype, comm);
  return PMPI_Scatterv(sendbuf, sendcounts, displs, sendtype, recvbuf, recvcount, recvtype, root,
                       comm);
}

int MPI_Alltoall(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                 int recvcount, MPI_Datatype recvtype, MPI_Comm comm) {
  collective("alltoall", sendcount, sendtype, comm);
  return PMPI_Alltoall(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
}

int MPI_Alltoallv(const void* sendbuf, const int sendcounts[], const int sdispls[],
                  MPI_Datatype sendtype, void* recvbuf, const int recvcounts[],
                  const int rdispls[], MPI_Datatype recvtype, MPI_Comm comm) {
  // The counts and displacements are arrays with one entry per rank and are left out of the line.
  Line("alltoallv").type("sendtype", sendtype).comm(comm).write();
  return PMPI_Alltoallv(sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts, rdispls,
                        recvtype, comm);
}

int MPI_Scan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op,
             MPI_Comm comm) {
  collective("scan", count, datatype, comm);
  return PMPI_Scan(sendbuf, recvbuf, count, datatype, op, comm);
}

int MPI_Exscan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op,
               MPI_Comm comm) {
  collective("exscan", count, datatype, comm);
  return PMPI_Exscan(sendbuf, recvbuf, count, datatype, op, comm);
}

int MPI_Ibcast(void* buffer, int count, MPI_Datatype datatype, int root, MPI_Comm comm,
               MPI_Request* request) {
  const int rc = PMPI_Ibcast(buffer, count, datatype, root, comm, request);
  // Nonblocking collectives draw their numbers from the same sequence as sends and receives, so
  // one waitall line can name both kinds.
  Line("ibcast").field("count", count).type("type", datatype).comm(comm).started(request)
      .write();
  return rc;
}

int MPI_Iallreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype,
                   MPI_Op op, MPI_Comm comm, MPI_Request* request) {
  const int rc = PMPI_Iallreduce(sendbuf, recvbuf, count, datatype, op, comm, request);
  Line("iallreduce").field("count", count).type("type", datatype).op(op).comm(comm)
      .started(request).write();
  return rc;
}

int MPI_Iallgather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                   int recvcount, MPI_Datatype recvtype, MPI_Comm comm, MPI_Request* request) {
  const int rc = PMPI_Iallgather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm,
                                 request);
  Line("iallgather").field("sendcount", sendcount).type("sendtype", sendtype).comm(comm)
      .started(request).write();
  return rc;
}

int MPI_Ireduce_scatter(const void* sendbuf, void* recvbuf, const int recvcounts[],
                        MPI_Datatype datatype, MPI_Op op, MPI_Comm comm, MPI_Request* request) {
  const int rc = PMPI_Ireduce_scatter(sendbuf, recvbuf, recvcounts, datatype, op, comm, request);
  Line("ireduce_scatter").type("type", datatype).op(op).comm(comm).started(request).write();
  return rc;
}

int MPI_Ireduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op,
                int root, MPI_Comm comm, MPI_Request* request) {
  const int rc = PMPI_Ireduce(sendbuf, recvbuf, count, datatype, op, root, comm, request);
  Line("ireduce").field("count", count).type("type", datatype).op(op).comm(comm)
      .started(request).write();
  return rc;
}

// Large-count forms of MPI 4 (MPICH 4 has them): traced so that a routine
// cannot slip past the tracer through them.
#if MPI_VERSION >= 4
int MPI_Send_c(const void* buf, MPI_Count count, MPI_Datatype datatype, int dest, int tag,
               MPI_Comm comm) {
  // An MPI_Count above the range of int, such as 3000000000, is written in full, because field
  // takes a long long.
  Line("send_c").peer("peer", dest).tag("tag", tag).field("count", count).comm(comm).write();
  return PMPI_Send_c(buf, count, datatype, dest, tag, comm);
}

int MPI_Recv_c(void* buf, MPI_Count count, MPI_Datatype datatype, int source, int tag,
               MPI_Comm comm, MPI_Status* status) {
  Line("recv_c").peer("peer", source).tag("tag", tag).field("count", count).comm(comm).write();
  return PMPI_Recv_c(buf, count, datatype, source, tag, comm, status);
}

int MPI_Isend_c(const void* buf, MPI_Count count, MPI_Datatype datatype, int dest, int tag,
                MPI_Comm comm, MPI_Request* request) {
  const int rc = PMPI_Isend_c(buf, count, datatype, dest, tag, comm, request);
  // Numbered through started like the int-count form, so waits and tests find it in the same map.
  Line("isend_c").peer("peer", dest).tag("tag", tag).field("count", count).comm(comm)
      .started(request).write();
  return rc;
}

int MPI_Irecv_c(void* buf, MPI_Count count, MPI_Datatype datatype, int source, int tag,
                MPI_Comm comm, MPI_Request* request) {
  const int rc = PMPI_Irecv_c(buf, count, datatype, source, tag, comm, request);
  Line("irecv_c").peer("peer", source).tag("tag", tag).field("count", count).comm(comm)
      .started(request).write();
  return rc;
}
#endif

}  // extern "C"
