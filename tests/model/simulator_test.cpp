// The replay against times worked out by hand on small schedules.
//
// Model used throughout (microseconds): L 10, o_s 1, o_r 2, g 3, eager limit
// 96 bytes, G 0.5 per byte eager and 0.25 rendezvous, handshake 4; copies
// 0.1 and additions 0.05 per element. One element is 8 bytes (eager, gap
// 3 < 8 x 0.5 = 4 apart); 20 elements are 160 bytes (rendezvous, 40 per-byte
// spacing). An eager one-element message takes o_s + L + 4 = 15 from the call
// to its arrival.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "simulator.h"

namespace {

const NetworkModel kNet{10.0, 1.0, 2.0, 3.0, 96.0, 0.5, 0.25, 4.0, {}, {}, {}, {}, 0, {}, {}, {}};
// The same with a gap of 40 us, longer than any message's byte time below: one
// element eager 4, 13 elements (104 bytes, rendezvous) 26.
const NetworkModel kGapNet{10.0, 1.0, 2.0, 40.0, 96.0, 0.5, 0.25, 4.0, {}, {}, {}, {}, 0, {}, {}, {}};
const std::vector<ComputeRates> kRates{{0.1, 0.05}};

Event send(int peer, long count, int tag = 0) { return {EventKind::kSend, peer, tag, -1, count}; }
Event recv(int peer, long count, int tag = 0) { return {EventKind::kRecv, peer, tag, -1, count}; }
Event isend(int peer, int request, long count, int tag = 0) {
  return {EventKind::kIsend, peer, tag, request, count};
}
Event irecv(int peer, int request, long count, int tag = 0) {
  return {EventKind::kIrecv, peer, tag, request, count};
}
Event wait(int request) { return {EventKind::kWait, -1, 0, request, 0}; }
Event copy(long count) { return {EventKind::kCopy, -1, 0, -1, count}; }
Event add(long count) { return {EventKind::kAdd, -1, 0, -1, count}; }

Replay replay(const std::vector<Schedule>& schedules, const NetworkModel& net = kNet) {
  ScheduleSet set;
  set.reset(static_cast<int>(schedules.size()));
  std::string error;
  for (const Schedule& s : schedules) {
    if (!set.append(s, &error)) return Replay{false, "append: " + error, 0, 0};
  }
  Simulator simulator;
  return simulator.run(set, net, kRates);
}

struct TimedCase {
  const char* name;
  std::vector<Schedule> schedules;
  double finishUs;
  const NetworkModel* net = &kNet;
};

// A failing case names itself, not its bytes.
void PrintTo(const TimedCase& c, std::ostream* os) { *os << c.name; }

class TimedSchedules : public ::testing::TestWithParam<TimedCase> {};

TEST_P(TimedSchedules, FinishAtTheHandComputedTime) {
  const Replay r = replay(GetParam().schedules, *GetParam().net);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_DOUBLE_EQ(r.finishUs, GetParam().finishUs);
}

// Times are given with their derivation: "a -> b" is one event's end.
INSTANTIATE_TEST_SUITE_P(
    Replay, TimedSchedules,
    ::testing::Values(
        // 0 injects at 1, 1 receives at 15 + 2 = 17, injects at 18, 0 receives 32 + 2.
        TimedCase{"PingPong", {{send(1, 1), recv(1, 1)}, {recv(0, 1), send(0, 1)}}, 34},
        // Blocking ring, process 0 receives first: 1, 2, 3 inject at 1; 0 gets 3's
        // message at 17, copies to 18, injects at 19; 1 gets it at 33 + 2, copies to 36.
        TimedCase{"BlockingRingOfFour",
                  {{recv(3, 1), copy(10), send(1, 1)},
                   {send(2, 1), recv(0, 1), copy(10)},
                   {send(3, 1), recv(1, 1), copy(10)},
                   {send(0, 1), recv(2, 1), copy(10)}},
                  36},
        // Non-blocking ring, two steps: 1 -> 17 -> copy 18; 19 -> 35 -> copy 36, then an
        // addition of 20 elements to 37.
        TimedCase{"NonBlockingRingOfFour",
                  [] {
                    std::vector<Schedule> s(4);
                    for (int r = 0; r < 4; ++r) {
                      for (int step = 1; step <= 2; ++step) {
                        const int q = 2 * (step - 1);
                        s[r].insert(s[r].end(), {isend((r + 1) % 4, q, 1, step),
                                                 irecv((r + 3) % 4, q + 1, 1, step), wait(q),
                                                 wait(q + 1), copy(10)});
                      }
                      s[r].push_back(add(20));
                    }
                    return s;
                  }(),
                  37},
        // Rendezvous, ordered: 0 posts at 1, transfer starts 1 + 4, arrives 5 + 10 + 40 =
        // 55; 1 receives at 57, posts its send at 58, arrival 62 + 50 = 112, 0 gets 114.
        TimedCase{"BlockingExchangeAboveTheLimitOrdered",
                  {{send(1, 20), recv(1, 20)}, {recv(0, 20), send(0, 20)}},
                  114},
        // Below the limit both may send first: both inject at 1 and receive at 17.
        TimedCase{"BlockingExchangeBelowTheLimitBothSendFirst",
                  {{send(1, 1), recv(1, 1)}, {send(0, 1), recv(0, 1)}},
                  17},
        // Exactly at the limit (12 elements, 96 bytes) is still eager: 1 + 10 + 48 + 2.
        TimedCase{"BlockingExchangeAtTheLimitBothSendFirst",
                  {{send(1, 12), recv(1, 12)}, {send(0, 12), recv(0, 12)}},
                  61},
        // Waits out of order: 2's message arrives at 15, 1's (after a 10 us copy) at 25.
        // Waiting for 2's first: 17, then 25 + 2 = 27.
        TimedCase{"WaitCompletesOutOfOrder",
                  {{irecv(1, 0, 1), irecv(2, 1, 1), wait(1), wait(0)},
                   {copy(100), send(0, 1)},
                   {send(0, 1)}},
                  27},
        // The same waits in posting order: 25 + 2 = 27, then the done one: 27 + 2 = 29.
        TimedCase{"WaitsInPostingOrder",
                  {{irecv(1, 0, 1), irecv(2, 1, 1), wait(0), wait(1)},
                   {copy(100), send(0, 1)},
                   {send(0, 1)}},
                  29},
        // Tags keep their own order: the tag-7 message is injected second, at the
        // gap 1 + 4 = 5, and arrives at 19; it is received first (21), then tag 5's (23).
        TimedCase{"MessagesMatchByTag",
                  {{isend(1, 0, 1, 5), isend(1, 1, 1, 7), wait(0), wait(1)},
                   {recv(0, 1, 7), recv(0, 1, 5)}},
                  23},
        // Same tag: first sent, first received. The first message (1 element) arrives at
        // 15 and is received at 17; the second (2 elements, 16 bytes) is injected at the gap,
        // 5, arrives 5 + 10 + 8 = 23 and is received at 25. Matched the other way round,
        // the 1-element receive would get the 2-element message and fail.
        TimedCase{"SameTagIsFirstInFirstOut",
                  {{isend(1, 0, 1), isend(1, 1, 2), wait(0), wait(1)},
                   {recv(0, 1), recv(0, 2)}},
                  25},
        // A rendezvous transfer waits for its receive: 1 posts its receive after a 30 us
        // copy; start 30 + 4, arrival 34 + 50 = 84, 0's blocking send returns then, 1's
        // receive at 86.
        TimedCase{"RendezvousWaitsForTheReceive",
                  {{send(1, 20)}, {copy(300), recv(0, 20)}},
                  86},
        // The gap, claimed in time order: the eager message posted after the rendezvous
        // one is injected first, at max(2 + 1, 1 + 4) = 5, and arrives at 19; the transfer,
        // ready at 2 + 4 = 6, waits for the injector until 5 + 4 = 9 and arrives at
        // 9 + 10 + 40 = 59. Process 1's waits end at 17, 61 and 63.
        TimedCase{"GapSpacesInjections",
                  {{isend(1, 0, 1), isend(1, 1, 20), isend(1, 2, 1), wait(0), wait(1), wait(2)},
                   {irecv(0, 0, 1), irecv(0, 1, 20), irecv(0, 2, 1), wait(0), wait(1), wait(2)}},
                  63},
        // A transfer that starts before a later eager send's call claims the injector
        // first: 0 posts at 1, the transfer starts at 1 + 4 = 5 (busy to 45) and arrives
        // at 55; 0 copies to 11 and its eager message waits for 45, arriving at 59.
        // Process 1: 55 + 2, then 59 + 2 = 61.
        TimedCase{"TransferClaimsTheInjectorBeforeALaterSend",
                  {{isend(1, 0, 20), copy(100), isend(1, 1, 1), wait(0), wait(1)},
                   {irecv(0, 0, 20), irecv(0, 1, 1), wait(0), wait(1)}},
                  61}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the gap (40 us) is longer than a message's byte time, it alone spaces
// the injections; without it each case below ends earlier (in brackets).
INSTANTIATE_TEST_SUITE_P(
    GapDecides, TimedSchedules,
    ::testing::Values(
        // Two blocking eager sends to a blocking receiver: injections at 1 and
        // 1 + 40 = 41 (not 1 + 4 = 5), arrivals 15 and 55; 1 receives at 17, then
        // 55 + 2 = 57 (21).
        TimedCase{"EagerSendsToABlockingReceiver",
                  {{send(1, 1), send(1, 1)}, {recv(0, 1), recv(0, 1)}},
                  57,
                  &kGapNet},
        // Two rendezvous sends into receives posted ahead: ready at 1 + 4 = 5 and
        // 2 + 4 = 6; the first starts at 5 and arrives 5 + 10 + 26 = 41, the second
        // waits for 5 + 40 = 45 (not 5 + 26 = 31) and arrives at 81; 1's waits end
        // at 43 and 83 (69).
        TimedCase{"RendezvousTransfersIntoPostedReceives",
                  {{isend(1, 0, 13), isend(1, 1, 13), wait(0), wait(1)},
                   {irecv(0, 0, 13), irecv(0, 1, 13), wait(0), wait(1)}},
                  83,
                  &kGapNet},
        // An eager message injected at 2, while the rendezvous posted before it
        // waits for its handshake, keeps the injector to 42 (not 6): the transfer,
        // ready at 5, starts at 42 and arrives at 78; 1's waits end at 80 and
        // 82 (46).
        TimedCase{"EagerInjectionDelaysATransfer",
                  {{isend(1, 0, 13), isend(1, 1, 1), wait(0), wait(1)},
                   {irecv(0, 0, 13), irecv(0, 1, 1), wait(0), wait(1)}},
                  82,
                  &kGapNet}),
    [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  std::vector<Schedule> schedules;
  const char* message;  // a part of the one-line error
};

class FaultySchedules : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultySchedules, AreReportedNotReplayed) {
  const Replay r = replay(GetParam().schedules);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find(GetParam().message), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
}

INSTANTIATE_TEST_SUITE_P(
    Replay, FaultySchedules,
    ::testing::Values(
        FaultCase{"BothSendFirstAboveTheLimit",
                  {{send(1, 20), recv(1, 20)}, {send(0, 20), recv(0, 20)}},
                  "deadlock: no process can progress; 2 of 2 blocked, first process 0 at event 0 of "
                  "its replay (send to 1, tag 0, 20 elements)"},
        FaultCase{"ReceiveNobodySends", {{recv(1, 1)}, {}}, "deadlock"},
        FaultCase{"WrongTag", {{send(1, 1, 3)}, {recv(0, 1, 4)}}, "deadlock"},
        FaultCase{"MessageNeverReceived", {{send(1, 1)}, {}}, "never received"},
        FaultCase{"RequestNeverWaited", {{isend(1, 0, 1)}, {recv(0, 1)}}, "not waited for"},
        FaultCase{"WaitOnNoRequest", {{wait(0)}}, "the request is not active"},
        FaultCase{"RequestReusedWhileActive",
                  {{irecv(1, 0, 1), irecv(1, 0, 1), wait(0)}, {send(0, 1), send(0, 1)}},
                  "request still active"},
        FaultCase{"LongerThanTheReceive", {{send(1, 2)}, {recv(0, 1)}}, "more than its receive"},
        FaultCase{"PeerOutsideTheProcesses", {{send(2, 1)}, {}}, "peer outside the processes"},
        FaultCase{"NegativeCount", {{copy(-1)}}, "count out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

// A simulator is reused from run to run (gather_predict keeps one per thread):
// a failed run must not leak into the next.
TEST(Simulator, ReuseAfterADeadlock) {
  Simulator simulator;
  ScheduleSet set;
  std::string error;
  set.reset(2);
  ASSERT_TRUE(set.append({send(1, 20), recv(1, 20)}, &error));
  ASSERT_TRUE(set.append({send(0, 20), recv(0, 20)}, &error));
  EXPECT_FALSE(simulator.run(set, kNet, kRates).ok);
  set.reset(2);
  ASSERT_TRUE(set.append({send(1, 1), recv(1, 1)}, &error));
  ASSERT_TRUE(set.append({recv(0, 1), send(0, 1)}, &error));
  const Replay r = simulator.run(set, kNet, kRates);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_DOUBLE_EQ(r.finishUs, 34);
  EXPECT_EQ(r.events, 4);
}

// Per-process rates: the slow process decides.
TEST(Simulator, RatesPerProcess) {
  ScheduleSet set;
  std::string error;
  set.reset(2);
  ASSERT_TRUE(set.append({copy(100), add(100)}, &error));
  ASSERT_TRUE(set.append({copy(100), add(100)}, &error));
  Simulator simulator;
  const Replay r = simulator.run(set, kNet, {{0.1, 0.05}, {0.2, 0.3}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_DOUBLE_EQ(r.finishUs, 50);
  EXPECT_FALSE(simulator.run(set, kNet, {{0.1, 0.1}, {0.1, 0.1}, {0.1, 0.1}}).ok);
}

// Measured transfer tables in place of L + bytes x G: eager points (8 B, 5 us)
// and (80 B, 14 us), rendezvous points (160 B, 30 us) and (320 B, 50 us);
// below a table its first time, between points the straight line, beyond the
// last point the last segment's rate (0.125 us a byte on both sides, not the
// lines' 0.5 and 0.25).
NetworkModel tabled() {
  NetworkModel net = kNet;
  net.eagerTransfer = {{8, 5}, {80, 14}};
  net.rendezvousTransfer = {{160, 30}, {320, 50}};
  return net;
}

TEST(Transfer, TablesReplaceTheLine) {
  const NetworkModel net = tabled();
  struct Case {
    double bytes;
    bool rendezvous;
    double us;
  };
  const Case cases[] = {
      {8, false, 5},       {40, false, 9},      {80, false, 14},  {96, false, 16},
      {1, false, 5},       {160, true, 30},     {240, true, 40},  {320, true, 50},
      {400, true, 60},     {100, true, 30},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(transferUs(net, c.bytes, c.rendezvous), c.us)
        << c.bytes << " bytes, " << (c.rendezvous ? "rendezvous" : "eager");
  }
  // Without tables: L + bytes x G.
  EXPECT_DOUBLE_EQ(transferUs(kNet, 8, false), 14);
  EXPECT_DOUBLE_EQ(transferUs(kNet, 160, true), 50);
}

// The replay takes its transfer times from the tables: a one-element ping-pong
// is 1 + 5 + 2 = 8 one way (16 both), a rendezvous one of 30 elements (240
// bytes) 1 + 4 + 40 = 45 to the arrival, 47 received, and back: 47 + 1 + 4 + 40 + 2.
TEST(Transfer, ReplayUsesTheTables) {
  const NetworkModel net = tabled();
  const Replay eager = replay({{send(1, 1), recv(1, 1)}, {recv(0, 1), send(0, 1)}}, net);
  ASSERT_TRUE(eager.ok) << eager.error;
  EXPECT_DOUBLE_EQ(eager.finishUs, 16);
  const Replay rendezvous = replay({{send(1, 30), recv(1, 30)}, {recv(0, 30), send(0, 30)}}, net);
  ASSERT_TRUE(rendezvous.ok) << rendezvous.error;
  EXPECT_DOUBLE_EQ(rendezvous.finishUs, 94);
}

// Contention: eager messages take 10 us with the whole host busy (the shared
// table, measured with 4 transfers in flight) and 4 us with one pair moving data.
// A first replay at 10 us gives every message's time in flight; the second
// times it between 4 and 10 by how many transfers overlap it, time-weighted:
// 2 or fewer 4 us, 4 or more 10 us, 3 halfway at 7 us.
NetworkModel contended() {
  NetworkModel net = kNet;
  net.eagerTransfer = {{8, 10}};
  net.eagerTransferOnePair = {{8, 4}};
  net.concurrentTransfers = 4;
  return net;
}

std::vector<Schedule> exchange(int a, int b) {
  return {{isend(b, 0, 1), irecv(b, 1, 1), wait(0), wait(1)},
          {isend(a, 0, 1), irecv(a, 1, 1), wait(0), wait(1)}};
}

TEST(Contention, TransfersInFlightChooseTheTable) {
  struct Case {
    const char* name;
    std::vector<Schedule> schedules;
    double finishUs;
  };
  auto jobOf = [](std::vector<Schedule> first, std::vector<Schedule> second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  const std::vector<Case> cases = {
      // One message alone: 1 + 4 + 2.
      {"AloneIsOnePair", {{send(1, 1)}, {recv(0, 1)}}, 7},
      // One pair exchanging, two transfers in flight: 1 + 4 + 2, the two others idle.
      {"OnePairOfFour", jobOf(exchange(0, 1), {{}, {}}), 7},
      // Both pairs at once, four in flight: 1 + 10 + 2.
      {"TwoPairsOfFour",
       [] {
         std::vector<Schedule> s(4);
         for (int r = 0; r < 4; ++r) {
           s[r] = {isend(r ^ 1, 0, 1), irecv(r ^ 1, 1, 1), wait(0), wait(1)};
         }
         return s;
       }(),
       13},
      // The second pair starts 5 us later (a 50-element copy): in the first replay
      // the flights are 1..11 and 6..16, each half with two in flight and half with
      // four, so three on average: 7 us. The second pair finishes 6 + 7 + 2.
      {"HalfOverlapIsHalfway",
       [] {
         std::vector<Schedule> s(4);
         for (int r = 0; r < 4; ++r) {
           if (r >= 2) s[r].push_back(copy(50));
           s[r].insert(s[r].end(), {isend(r ^ 1, 0, 1), irecv(r ^ 1, 1, 1), wait(0), wait(1)});
         }
         return s;
       }(),
       15},
  };
  for (const Case& c : cases) {
    const Replay r = replay(c.schedules, contended());
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_DOUBLE_EQ(r.finishUs, c.finishUs) << c.name;
  }
  // Without the one-pair table every message takes the shared 10 us.
  NetworkModel shared = contended();
  shared.eagerTransferOnePair.clear();
  const Replay alone = replay({{send(1, 1)}, {recv(0, 1)}}, shared);
  ASSERT_TRUE(alone.ok) << alone.error;
  EXPECT_DOUBLE_EQ(alone.finishUs, 13);
}

// A receive posted after its rendezvous request arrived (L = 10 after the
// send's posting at 1) is timed by the late table from its posting: 12 us for
// 160 bytes, 0.25 per byte beyond. One posted before that takes the handshake
// and transfer as always.
// Between hosts a blocking rendezvous send returns before its data arrives:
// with the send table (160 bytes: 20 us from the transfer's start) process 0's
// send of 20 elements, started at 1 + 4 = 5, returns at 25 instead of with the
// arrival at 55, and its copy of 100 elements ends at 35; process 1 receives
// at 57. A table that says later than the arrival is held to the arrival.
TEST(PostedSend, ReturnsBeforeTheArrivalByTheSendTable) {
  NetworkModel net = kNet;
  net.rendezvousSend = {{160, 20}};
  const std::vector<Schedule> job = {{send(1, 20), copy(100)}, {recv(0, 20)}};
  Replay r = replay(job, net);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_DOUBLE_EQ(r.finishUs, 57);
  const std::vector<Schedule> copyLonger = {{send(1, 20), copy(400)}, {recv(0, 20)}};
  r = replay(copyLonger, net);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_DOUBLE_EQ(r.finishUs, 65);  // 25 + 40
  net.rendezvousSend = {{160, 90}};
  r = replay(copyLonger, net);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_DOUBLE_EQ(r.finishUs, 95);  // held to the arrival at 55, + 40
  // The table was measured into receives posted first: a late receive posted at
  // 30 (arriving 30 + 30 = 60, received 62) tells its sender one latency later,
  // which returns at 30 + 10 + 2 = 42 rather than at 30 + 2 or with the arrival
  // at 60, and copies to 72.
  net.rendezvousSend = {{160, 2}};
  net.rendezvousLate = {{160, 30}};
  r = replay({{send(1, 20), copy(300)}, {copy(300), recv(0, 20)}}, net);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_DOUBLE_EQ(r.finishUs, 72);
}

TEST(LateReceive, TimedFromItsPostingByTheLateTable) {
  NetworkModel net = kNet;
  net.rendezvousLate = {{160, 12}};
  struct Case {
    const char* name;
    long copyFirst;  // elements the receiver copies before its receive (0.1 us each)
    long count;
    double finishUs;
  };
  const Case cases[] = {
      // Posted at 30: arrival 30 + 12, received 44.
      {"Late", 300, 20, 44},
      // Posted at 30, 240 bytes: 30 + 12 + 80 x 0.25 = 62, received 64.
      {"LateBeyondTheTable", 300, 30, 64},
      // Posted at 5, before the request's arrival at 11: start 5 + 4, arrival
      // 9 + 10 + 40 = 59, received 61.
      {"EarlyTakesTheHandshake", 50, 20, 61},
  };
  for (const Case& c : cases) {
    const Replay r = replay({{send(1, c.count)}, {copy(c.copyFirst), recv(0, c.count)}}, net);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_DOUBLE_EQ(r.finishUs, c.finishUs) << c.name;
  }
  const Replay without = replay({{send(1, 20)}, {copy(300), recv(0, 20)}});
  ASSERT_TRUE(without.ok) << without.error;
  EXPECT_DOUBLE_EQ(without.finishUs, 86);
}

// A token bucket on each host's outgoing data: four one-element (8-byte) eager
// messages injected at 1, 5, 9 and 13 arrive 14 later at the link's speed
// (15, 19, 23, 27; the last received at 27 + 2 = 29). With a bucket of 16
// bytes filling at 1 byte per us, full at the start, the theoretical emptying
// time after each message is 9, 17, 25 and 33; the last byte of a message waits
// until that less the burst's 16 us: the fourth 33 - 16 - 13 = 4 us, received
// at 33. With no burst every message waits for its own 8 us and those before.
TEST(TokenBucket, MetersEachHostsOutgoingDataBeyondItsBurst) {
  const std::vector<Schedule> stream = {
      {send(1, 1), send(1, 1), send(1, 1), send(1, 1)},
      {recv(0, 1), recv(0, 1), recv(0, 1), recv(0, 1)}};
  struct Case {
    const char* name;
    double rate;
    double burst;
    int ranksPerHost;
    double finishUs;
  };
  const Case cases[] = {
      {"NoBucket", 0, 0, 1, 29},
      {"BurstCoversThree", 1, 16, 1, 33},
      // Waits 8, 12, 16, 20: arrivals 23, 31, 39, 47.
      {"NoBurst", 1, 0, 1, 49},
      {"WithinOneHost", 1, 0, 2, 29},
  };
  for (const Case& c : cases) {
    NetworkModel net = kNet;
    net.bucketBytesPerUs = c.rate;
    net.bucketBurstBytes = c.burst;
    net.ranksPerHost = c.ranksPerHost;
    const Replay r = replay(stream, net);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_DOUBLE_EQ(r.finishUs, c.finishUs) << c.name;
  }
  // A rendezvous of 160 bytes starts at 1 + 4 and would arrive at 55; with a
  // burst of 100 bytes at 1 byte per us its last byte leaves 60 us late.
  NetworkModel net = kNet;
  net.bucketBytesPerUs = 1;
  net.bucketBurstBytes = 100;
  const Replay r = replay({{send(1, 20)}, {recv(0, 20)}}, net);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_DOUBLE_EQ(r.finishUs, 117);
  // The bucket refills while the host is quiet: the same message after 120 us
  // of copying finds it full again and waits the same 60 us, not more.
  const Replay again =
      replay({{send(1, 20), copy(1200), send(1, 20)}, {recv(0, 20), recv(0, 20)}}, net);
  ASSERT_TRUE(again.ok) << again.error;
  // First: start 5, tat 165, arrival 115, sender done at 115 and copies to 235;
  // second: start 236 + 4 = 240 >= 165, tat 400, wait 400 - 100 - 240 = 60, arrival
  // 240 + 50 + 60 = 350, received 352.
  EXPECT_DOUBLE_EQ(again.finishUs, 352);
}

// Two hosts sending a rendezvous of 160 bytes each to a third at once: both
// transfers start at 1 + 4 and would arrive at 55; the receiving host's link
// carries one after the other at 0.25 us a byte, so the second arrives 40 us
// later, at 95 (received 97). Within one host there is no such link: 57, 59.
TEST(Ingress, ATransferBetweenHostsWaitsForTheReceivingLink) {
  const std::vector<Schedule> incast = {
      {send(2, 20)}, {send(2, 20)}, {irecv(0, 0, 20), irecv(1, 1, 20), wait(0), wait(1)}};
  NetworkModel net = kNet;
  Replay r = replay(incast, net);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_DOUBLE_EQ(r.finishUs, 97);
  net.ranksPerHost = 3;
  r = replay(incast, net);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_DOUBLE_EQ(r.finishUs, 59);
  // Eager messages are replayed at their sender's call, out of time order, and
  // pass the receiving link unqueued: two one-element messages arrive at 15.
  net.ranksPerHost = 1;
  r = replay({{send(2, 1)}, {send(2, 1)}, {recv(0, 1), recv(1, 1)}}, net);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_DOUBLE_EQ(r.finishUs, 19);
}

// A ring's step between hosts: every process sends 20 elements (160 bytes,
// rendezvous) to its right and receives from its left. Without the one-way
// table each transfer starts at 1 + 4 and arrives at 55, received at 57. With
// 30 us for 160 bytes the start-up is 4 + 30: 87. Beyond the table's largest
// size its last figure holds: 30 elements start at 1 + 4 + 30, arrive 10 + 60
// later, received at 107. No extra for an exchange (the receive from the
// send's own partner), a ring within one host, or a ring of two hosts of two
// (every step between hosts receives from the sender's own host).
TEST(OneWay, ARingsStepBetweenHostsStartsLaterByTheOneWayTable) {
  auto ring = [](int size, long count) {
    std::vector<Schedule> job;
    for (int r = 0; r < size; ++r) {
      job.push_back({isend((r + 1) % size, 0, count), irecv((r + size - 1) % size, 1, count),
                     wait(0), wait(1)});
    }
    return job;
  };
  const std::vector<Schedule> exchange = {{isend(1, 0, 20), irecv(1, 1, 20), wait(0), wait(1)},
                                          {isend(0, 0, 20), irecv(0, 1, 20), wait(0), wait(1)}};
  // Blocking: process 0 receives first, the others send first; the sends wait
  // for their transfers, so the steps follow one another. Without the table:
  // 2 -> 0 arrives at 55 (received 57); 1 -> 2 starts once 2 receives, 55 + 4,
  // arrives 109; 0 -> 1 starts at 109 + 4, arrives 163, received 165. With it
  // every transfer starts 30 later: 85, 169, 253, received 255. The receive
  // before process 0's send counts as much as the one after the others'.
  const std::vector<Schedule> blockingRing = {
      {recv(2, 20), send(1, 20)}, {send(2, 20), recv(0, 20)}, {send(0, 20), recv(1, 20)}};
  struct Case {
    const char* name;
    std::vector<Schedule> job;
    int ranksPerHost;
    bool table;
    double finishUs;
  };
  const Case cases[] = {
      {"Ring", ring(3, 20), 1, true, 87},
      {"RingWithoutTheTable", ring(3, 20), 1, false, 57},
      {"RingBeyondTheTable", ring(3, 30), 1, true, 107},
      {"Exchange", exchange, 1, true, 57},
      {"WithinOneHost", ring(3, 20), 3, true, 57},
      {"NeighbourOnTheSendersHost", ring(4, 20), 2, true, 57},
      {"BlockingRingWithoutTheTable", blockingRing, 1, false, 165},
      {"BlockingRing", blockingRing, 1, true, 255},
  };
  for (const Case& c : cases) {
    NetworkModel net = kNet;
    if (c.table) net.rendezvousOneWay = {{100, 10}, {160, 30}};
    net.ranksPerHost = c.ranksPerHost;
    const Replay r = replay(c.job, net);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_DOUBLE_EQ(r.finishUs, c.finishUs) << c.name;
  }
}

// Where ranks live: blocks of ranksPerHost, or dealt round-robin over the
// ceil(p / ranksPerHost) hosts, as the launchers' --map-by slot and node.
TEST(Placement, RanksToHostsInBlocksOrRoundRobin) {
  struct Case {
    int processes;
    int ranksPerHost;
    bool roundRobin;
    std::vector<int> hosts;
  };
  const Case cases[] = {
      {8, 2, false, {0, 0, 1, 1, 2, 2, 3, 3}},
      {8, 2, true, {0, 1, 2, 3, 0, 1, 2, 3}},
      {6, 4, false, {0, 0, 0, 0, 1, 1}},
      {6, 4, true, {0, 1, 0, 1, 0, 1}},  // two hosts, the second with two ranks
      {4, 1, false, {0, 1, 2, 3}},
      {4, 1, true, {0, 1, 2, 3}},
      {3, 8, true, {0, 0, 0}},  // all on one host
  };
  for (const Case& c : cases) {
    NetworkModel net;
    net.ranksPerHost = c.ranksPerHost;
    net.roundRobin = c.roundRobin;
    std::vector<int> hosts;
    for (int r = 0; r < c.processes; ++r) hosts.push_back(hostOf(net, r, c.processes));
    EXPECT_EQ(hosts, c.hosts) << c.processes << " processes, " << c.ranksPerHost
                              << " per host, round-robin " << c.roundRobin;
  }
}

// Four processes on two hosts, an exchange with rank ^ 1 (10 elements, 80
// bytes) then with rank ^ 2 (1 element): with blocks the first step stays
// inside each host, round-robin the second. Between hosts kNet's figures;
// inside: L 1, o_s 0.5, o_r 0.25, g 0.1, G 0.01.
// - Blocks: inside, injected at 0.5, arrives 0.5 + 1 + 0.8 = 2.3, received
//   2.55; across, injected 2.55 + 1 = 3.55, arrives + 10 + 4 = 17.55, received
//   19.55.
// - Round-robin: across, injected at 1, arrives 1 + 10 + 40 = 51, received 53
//   (the next injection not before 1 + 40 = 41); inside, injected 53.5, arrives
//   + 1 + 0.08 = 54.58, received 54.83.
// - One level (kNet for every pair): 53, then injected 54, arrives 68, 70.
TEST(TwoLevels, EachPairIsPricedByItsLevelUnderTheMapping) {
  std::vector<Schedule> job;
  for (int r = 0; r < 4; ++r) {
    job.push_back({isend(r ^ 1, 0, 10), irecv(r ^ 1, 1, 10), wait(0), wait(1),
                   isend(r ^ 2, 2, 1), irecv(r ^ 2, 3, 1), wait(2), wait(3)});
  }
  const NetworkModel inside{1.0, 0.5, 0.25, 0.1, 96.0, 0.01, 0.01, 0.5, {}, {}, {}, {}, 0, {}, {}, {}};
  struct Case {
    const char* name;
    bool twoLevels;
    bool roundRobin;
    double finishUs;
  };
  const Case cases[] = {
      {"Blocks", true, false, 19.55},
      {"RoundRobin", true, true, 54.83},
      {"OneLevel", false, false, 70},
      {"OneLevelRoundRobin", false, true, 70},
  };
  for (const Case& c : cases) {
    NetworkModel net = kNet;
    net.ranksPerHost = 2;
    net.roundRobin = c.roundRobin;
    if (c.twoLevels) net.inside.push_back(inside);
    const Replay r = replay(job, net);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_NEAR(r.finishUs, c.finishUs, 1e-9) << c.name;
  }
}

}  // namespace
