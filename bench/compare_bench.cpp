// navo beside what a user could pick instead (plain TCP, raw ZeroMQ, Cyclone DDS), in one
// run: push-to-pull latency, CPU, throughput, fan-out, discovery and per-channel cost, each
// side in a process of its own. DDS stays on loopback (see dds_loopback_only). Across hosts,
// the producer and the consumer run in two network namespaces the bench makes, on one
// bridge (navo_bench::lab_network, as the recorder's lab); nothing there reaches the
// machine's own interfaces.
// Prints one table of figures and ratios and writes it as JSON. Figures only: nothing here
// passes or fails on time.
//
// Each figure is the median of interleaved repetitions, with the smallest and largest beside
// it. Ratios compare navo with raw ZeroMQ on the same transport: navo's consumer made to take
// the outlet's tcp socket against ZeroMQ over tcp, navo over its local socket against ZeroMQ
// over ipc, and across hosts (tcp); the ratio of navo over its local socket to ZeroMQ over
// tcp is kept as the user's view (what a user on one host gets against what they would
// write by hand).
//
// Usage: navo_compare_bench [--json FILE] [--quick] [--program ORVESSA]
//            [--only tcp,zmq-tcp,navo-tcp,zmq-ipc,navo,dds]
//            [--scenarios latency,across,throughput,fanout,discovery,cost,program]
// --across is --scenarios across.
// The same program plays each role in a child process (navo_compare_bench role ...).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dds/dds.h>
#include <zmq.hpp>

#include "hosts.hpp"
#include "lab_network.hpp"
#include "navo/navo.hpp"
#include "piped_child.hpp"
#include "resident_memory.hpp"

namespace {

// The same width as one skeleton sample, two blocks of 82. With the 8-byte time stamp in front, a
// message is 8 + 164 * 4 = 664 bytes.
constexpr int channels = 164;
constexpr std::size_t payload_bytes = 8 + channels * sizeof(float);

// ---- measuring ------------------------------------------------------------------------

double cpu_seconds() {
  // Counts user and system time of the whole process, library threads included, so callers take
  // the difference of two readings.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Seconds and microseconds are summed separately: 1 s 200000 us of user and 0 s 300000 us of
  // system time give 1.5.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Prints what a role measured, one line each, for the parent to read. A consumer's CPU and
// wall time count from its first sample, whatever the transport: starting threads and the
// first calls into a library are not a cost per sample.
// lost is what the consumer's library counted as lost (navo's lost_samples()).
void report(const std::vector<double>& latencies_us, double cpu, double wall, double rate = 0.0,
            long received = -1, long lost = 0) {
  std::printf("cpu %.6f wall %.6f rate %.1f received %ld lost %ld\n", cpu, wall, rate, received,
              lost);
  std::printf("lat");
  for (const double v : latencies_us) std::printf(" %.1f", v);
  std::printf("\n");
  std::fflush(stdout);
}

// Overwrites the first 8 bytes with the current clock reading, so the message must hold at least
// that many. The remaining bytes keep their filling.
void stamp(std::vector<char>& msg) {
  const double now = navo::local_clock();
  std::memcpy(msg.data(), &now, 8);
}

// Reads the stamp back with memcpy, since a receive buffer need not be aligned for a double. The
// result makes sense only where sender and receiver read the same clock, as two processes on one
// machine can.
double age_us(const void* msg) {
  double then = 0.0;
  std::memcpy(&then, msg, 8);
  return (navo::local_clock() - then) * 1e6;
}

// Message k is due at start + k / rate, an absolute time, so one late wake-up doesn't shift the
// messages after it. At 1000 Hz message 250 is due 250 ms after the start; a due time already past
// returns at once, and a rate of 0 sends without pauses.
void pace(double rate, int k, std::chrono::steady_clock::time_point start) {
  if (rate <= 0.0) return;
  std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::duration<double>(k / rate)));
}

// ---- roles: plain TCP -------------------------------------------------------------------

void read_exact(int fd, char* p, std::size_t n) {
  // TCP is a byte stream without message borders: one recv may deliver 500 of the 664 bytes, and
  // the loop then asks for the other 164. A result of 0 means the peer closed, which is an error
  // in the middle of a run.
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) throw std::runtime_error("tcp: connection closed");
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the process before it could report. Partial sends are continued by the loop.
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) throw std::runtime_error("tcp: send failed");
    p += put;
    n -= static_cast<std::size_t>(put);
  }
}

// Nagle's algorithm may hold back a small write until earlier data is acknowledged, which would
// show up as latency. Both ends switch it off, as in ping-pong both send.
void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Consumer: listens, prints its port, receives count messages (echoing them in ping-pong).
int tcp_consumer(int count, bool echo) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 1) != 0) {
    return 1;
  }
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("port %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  const int fd = ::accept(listener, nullptr, nullptr);
  no_delay(fd);
  std::vector<char> msg(payload_bytes);
  std::vector<double> lat;
  double cpu0 = cpu_seconds(), wall0 = navo::local_clock();
  for (int k = 0; k < count; ++k) {
    read_exact(fd, msg.data(), msg.size());
    if (k == 0) cpu0 = cpu_seconds(), wall0 = navo::local_clock();
    if (echo) {
      write_all(fd, msg.data(), msg.size());
    } else {
      lat.push_back(age_us(msg.data()));
    }
  }
  report(lat, cpu_seconds() - cpu0, navo::local_clock() - wall0, 0.0, count);
  ::close(fd);
  ::close(listener);
  return 0;
}

// Sends count messages to the consumer's port at the given rate. In ping-pong it reads each echo
// before the next send, so a single message is under way at a time.
int tcp_producer(int port, int count, double rate, bool pingpong) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  no_delay(fd);
  // The fill value 1 remains in the 656 bytes behind the stamp; stamp() replaces the first 8
  // before each send.
  std::vector<char> msg(payload_bytes, 1), back(payload_bytes);
  std::vector<double> lat;
  const double cpu0 = cpu_seconds(), wall0 = navo::local_clock();
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < count; ++k) {
    pace(rate, k, start);
    // Stamping follows the pause, otherwise the sleep would count as latency.
    stamp(msg);
    write_all(fd, msg.data(), msg.size());
    if (pingpong) {
      read_exact(fd, back.data(), back.size());
      // One way is taken as half the round trip: an echo 80 us old adds 40.
      lat.push_back(age_us(back.data()) / 2);
    }
  }
  report(lat, cpu_seconds() - cpu0, navo::local_clock() - wall0);
  ::close(fd);
  return 0;
}

// ---- roles: raw ZeroMQ ------------------------------------------------------------------

// Consumer: SUB connected to the producer's endpoint, PUSH back for ping-pong.
int zmq_consumer(const std::string& endpoints, int count, bool echo, bool lossless) {
  const std::string endpoint = endpoints.substr(0, endpoints.find(' '));
  const std::string back = endpoints.substr(endpoints.find(' ') + 1);
  zmq::context_t ctx(1);
  zmq::socket_t sub(ctx, zmq::socket_type::sub), push(ctx, zmq::socket_type::push);
  if (lossless) sub.set(zmq::sockopt::rcvhwm, 0);
  sub.set(zmq::sockopt::subscribe, "");
  sub.connect(endpoint);
  if (echo) push.connect(back);
  std::vector<double> lat;
  double cpu0 = cpu_seconds(), wall0 = navo::local_clock(), first = 0.0, last = 0.0;
  long received = 0;
  zmq::message_t m;
  // The first sample may take a while (connecting); after it, a wait of seconds means the
  // rest were lost.
  sub.set(zmq::sockopt::rcvtimeo, 20000);
  for (int k = 0; k < count; ++k) {
    if (k == 1 && !lossless) sub.set(zmq::sockopt::rcvtimeo, 3000);
    if (!sub.recv(m)) break;
    if (received++ == 0) first = navo::local_clock(), cpu0 = cpu_seconds(), wall0 = first;
    last = navo::local_clock();
    if (echo) {
      (void)push.send(m, zmq::send_flags::none);
    } else if (!lossless) {
      lat.push_back(age_us(m.data()));
    }
  }
  report(lat, cpu_seconds() - cpu0, navo::local_clock() - wall0,
         received > 1 ? static_cast<double>(received - 1) / (last - first) : 0.0, received);
  return 0;
}

int zmq_producer(const std::string& endpoint, int consumers, int count, double rate, bool pingpong,
                 bool lossless) {
  zmq::context_t ctx(1);
  zmq::socket_t pub(ctx, zmq::socket_type::xpub), pull(ctx, zmq::socket_type::pull);
  if (lossless) pub.set(zmq::sockopt::sndhwm, 0);
  pub.set(zmq::sockopt::xpub_verbose, 1);  // every consumer's subscription, not only the first
  pub.bind(endpoint);
  // The echo comes back to the producer's own address: tcp endpoints here end in ":*".
  pull.bind(endpoint.rfind("tcp", 0) == 0 ? endpoint : endpoint + "-back");
  std::printf("endpoint %s %s\n", pub.get(zmq::sockopt::last_endpoint).c_str(),
              pull.get(zmq::sockopt::last_endpoint).c_str());
  std::fflush(stdout);
  // Wait until every consumer's subscription arrived, so nothing is sent into the void.
  for (int i = 0; i < consumers; ++i) {
    zmq::message_t sub;
    (void)pub.recv(sub);
  }
  std::vector<char> msg(payload_bytes, 1);
  std::vector<double> lat;
  const double cpu0 = cpu_seconds(), wall0 = navo::local_clock();
  const auto start = std::chrono::steady_clock::now();
  zmq::message_t back;
  for (int k = 0; k < count; ++k) {
    pace(rate, k, start);
    stamp(msg);
    (void)pub.send(zmq::buffer(msg), zmq::send_flags::none);
    if (pingpong) {
      (void)pull.recv(back);
      lat.push_back(age_us(back.data()) / 2);
    }
  }
  report(lat, cpu_seconds() - cpu0, navo::local_clock() - wall0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the last messages go
  return 0;
}

// ---- roles: Cyclone DDS -----------------------------------------------------------------

// The sample as DDS sees it: the stamp and the values, described by hand (no IDL compiler
// needed): a double, then an array of 164 floats, fixed size.
struct dds_sample {
  double stamp;
  float values[channels];
};
// Holds because 8 + 164 * 4 = 664 is a multiple of the double's alignment, so no padding is added.
// It keeps the DDS sample as large as the messages of the byte-based transports.
static_assert(sizeof(dds_sample) == payload_bytes);

// A small program for the serializer: an 8-byte floating-point field at the stamp's offset, then
// an array of 4-byte floating-point elements with its offset and length, then the end. A changed
// struct field needs the matching entry changed here.
const std::uint32_t dds_sample_ops[] = {
    DDS_OP_ADR | DDS_OP_TYPE_8BY | DDS_OP_FLAG_FP,
    offsetof(dds_sample, stamp),
    DDS_OP_ADR | DDS_OP_TYPE_ARR | DDS_OP_SUBTYPE_4BY | DDS_OP_FLAG_FP,
    offsetof(dds_sample, values),
    channels,
    DDS_OP_RTS,
};

const dds_topic_descriptor_t dds_sample_type = {
    sizeof(dds_sample),
    alignof(dds_sample),
    DDS_TOPIC_FIXED_SIZE,
    0,
    "bench::Sample",
    nullptr,
    3,
    dds_sample_ops,
    "",
    {nullptr, 0},
    {nullptr, 0},
    0,
};

// Loopback only: the lo interface, no multicast, unicast discovery to 127.0.0.1, a domain of
// its own. Set in every DDS role before its participant exists, whatever the environment says.
constexpr dds_domainid_t dds_domain = 71;

// Automatic participant indices give each process its own unicast discovery port, which matters
// with multicast off. The largest run here has eight consumers and a producer, 9 participants,
// within the limit of 40.
void dds_loopback_only() {
  ::setenv("CYCLONEDDS_URI",
           "<CycloneDDS><Domain id=\"any\"><General>"
           "<Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
           "<AllowMulticast>false</AllowMulticast></General>"
           "<Discovery><ParticipantIndex>auto</ParticipantIndex>"
           "<MaxAutoParticipantIndex>40</MaxAutoParticipantIndex>"
           "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"
           "</Domain></CycloneDDS>",
           1);
}

// DDS calls return a positive handle or a negative code in the same integer. Wrapping a create
// call turns the code into an exception with its text and passes the handle through.
dds_entity_t dds_check(dds_entity_t e, const char* what) {
  if (e < 0) throw std::runtime_error(std::string("dds: ") + what + ": " + dds_strretcode(e));
  return e;
}

// Reliable, every sample kept until every reader has it: the lossless counterpart of navo's
// consumer confirmation.
dds_qos_t* dds_reliable_qos() {
  dds_qos_t* qos = dds_create_qos();
  // The 20 s is how long a write may block when the history can take no more; after that it fails,
  // and dds_producer throws. The caller owns the returned QoS and must delete it.
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(20));
  dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
  return qos;
}

// Owns one participant and the QoS shared by its topics, readers and writers. The entities it
// hands out are plain handles belonging to the participant, so they must not be used after this
// object is gone. Copying is disabled because two owners would delete the same handles.
struct dds_side {
  dds_entity_t participant;
  dds_qos_t* qos;
  dds_side() {
    // Cyclone reads its configuration when the domain is first created, so the environment must be
    // set before the participant exists.
    dds_loopback_only();
    participant = dds_check(dds_create_participant(dds_domain, nullptr, nullptr), "participant");
    qos = dds_reliable_qos();
  }
  // Deleting the participant also deletes the topics, readers and writers created under it, so
  // none of them is freed one by one.
  ~dds_side() {
    dds_delete_qos(qos);
    dds_delete(participant);
  }
  dds_side(const dds_side&) = delete;
  dds_side& operator=(const dds_side&) = delete;
  dds_entity_t topic(const std::string& name) const {
    return dds_check(dds_create_topic(participant, &dds_sample_type, name.c_str(), qos, nullptr),
                     "topic");
  }
  dds_entity_t writer(const std::string& name) const {
    return dds_check(dds_create_writer(participant, topic(name), qos, nullptr), "writer");
  }
  dds_entity_t reader(const std::string& name) const {
    return dds_check(dds_create_reader(participant, topic(name), qos, nullptr), "reader");
  }
};

// Polls the match count every 10 ms, 2000 times, so it gives up after about 20 s. Without this
// wait the first samples could be missed: a reader with default durability doesn't receive what
// was written before the match.
void dds_wait_matched(dds_entity_t entity, bool is_writer, std::uint32_t count) {
  for (int i = 0; i < 2000; ++i) {
    std::uint32_t now = 0;
    if (is_writer) {
      dds_publication_matched_status_t st{};
      dds_get_publication_matched_status(entity, &st);
      now = st.current_count;
    } else {
      dds_subscription_matched_status_t st{};
      dds_get_subscription_matched_status(entity, &st);
      now = st.current_count;
    }
    if (now >= count) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("dds: peers did not match");
}

// Blocks until a sample is there (at most `timeout`), takes one into `out`.
class dds_taker {
 public:
  explicit dds_taker(dds_entity_t reader) : reader_(reader) {
    // The waitset hangs under the library's root handle, not under the participant, so deleting
    // the participant wouldn't remove it; the destructor does. The read condition belongs to the
    // reader.
    waitset_ = dds_create_waitset(DDS_CYCLONEDDS_HANDLE);
    condition_ = dds_create_readcondition(reader, DDS_ANY_STATE);
    dds_waitset_attach(waitset_, condition_, 0);
  }
  ~dds_taker() { dds_delete(waitset_); }
  dds_taker(const dds_taker&) = delete;
  dds_taker& operator=(const dds_taker&) = delete;
  bool take(dds_sample& out, dds_duration_t timeout) {
    for (;;) {
      void* samples[1] = {&out};
      dds_sample_info_t info[1];
      // Taking comes before waiting because a sample may already be there. Take also removes it
      // from the reader, so the any-state condition stops triggering once the reader is empty.
      const dds_return_t n = dds_take(reader_, samples, info, 1, 1);
      if (n > 0 && info[0].valid_data) return true;
      // A sample without valid data only tells of a state change, such as a writer that has gone;
      // it isn't counted and the loop tries again.
      if (n > 0) continue;
      // 0 is a timeout and a negative value an error; both end as false. The timeout applies to
      // each wait, not to the whole call.
      if (dds_waitset_wait(waitset_, nullptr, 0, timeout) <= 0) return false;
    }
  }

 private:
  dds_entity_t reader_, waitset_, condition_;
};

int dds_consumer(const std::string& name, int count, bool echo, bool lossless) {
  dds_side side;
  const dds_entity_t reader = side.reader(name);
  // 0 is a placeholder that is never written to, since writes to back happen only when echo is
  // set.
  const dds_entity_t back = echo ? side.writer(name + "_back") : 0;
  dds_wait_matched(reader, false, 1);
  // The producer creates its echo reader before it waits for "go", so this match can complete
  // before "ready" is printed. Were the reader created later, each side would wait for the other.
  if (echo) dds_wait_matched(back, true, 1);
  dds_taker taker(reader);
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<double> lat;
  double cpu0 = cpu_seconds(), wall0 = navo::local_clock(), first = 0.0, last = 0.0;
  long received = 0;
  dds_sample s{};
  for (int k = 0; k < count; ++k) {
    if (!taker.take(s, DDS_SECS(20))) break;
    const double now = navo::local_clock();
    // The measurement starts with the first sample taken; as elsewhere, the rate covers received -
    // 1 intervals.
    if (received++ == 0) first = now, cpu0 = cpu_seconds(), wall0 = now;
    last = now;
    if (echo) {
      // The sample goes back with the producer's stamp still in it, so the producer can measure
      // the round trip.
      dds_write(back, &s);
    } else if (!lossless) {
      lat.push_back(age_us(&s));
    }
  }
  report(lat, cpu_seconds() - cpu0, navo::local_clock() - wall0,
         received > 1 ? static_cast<double>(received - 1) / (last - first) : 0.0, received);
  return 0;
}

int dds_producer(const std::string& name, int consumers, int count, double rate, bool pingpong) {
  dds_side side;
  const dds_entity_t writer = side.writer(name);
  // Has to exist before the wait for "go": a ping-pong consumer reports ready only after its reply
  // writer has matched this reader.
  const dds_entity_t back = pingpong ? side.reader(name + "_back") : 0;
  char go[16];
  if (std::fgets(go, sizeof go, stdin) == nullptr) return 1;
  // A match is noted by each side on its own, so the consumers' "ready" doesn't prove that the
  // writer already knows them. Both directions are checked here again.
  dds_wait_matched(writer, true, static_cast<std::uint32_t>(consumers));
  if (pingpong) dds_wait_matched(back, false, 1);
  std::unique_ptr<dds_taker> taker;
  // Declared after side, the taker is destroyed before it, while the participant still exists.
  if (pingpong) taker = std::make_unique<dds_taker>(back);
  dds_sample s{}, echoed{};
  std::fill(std::begin(s.values), std::end(s.values), 1.f);
  std::vector<double> lat;
  const double cpu0 = cpu_seconds(), wall0 = navo::local_clock();
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < count; ++k) {
    pace(rate, k, start);
    s.stamp = navo::local_clock();
    if (dds_write(writer, &s) != DDS_RETCODE_OK) throw std::runtime_error("dds: write failed");
    if (pingpong) {
      if (!taker->take(echoed, DDS_SECS(10))) throw std::runtime_error("dds: no echo");
      // The echoed stamp is the one set before the write, so its age is the round trip; half of it
      // is recorded.
      lat.push_back(age_us(&echoed) / 2);
    }
  }
  report(lat, cpu_seconds() - cpu0, navo::local_clock() - wall0);
  // A reliable writer resends what a reader missed: stay until the consumers have it all.
  (void)std::fgets(go, sizeof go, stdin);
  return 0;
}

// ---- roles: navo ------------------------------------------------------------------------

navo::stream_info find_or_die(const std::string& name) {
  // Looks for a stream by exact name with a 10 s limit and uses the first one found. run_pair puts
  // the process id and a run number into the name, so that this is the stream of its own run.
  const auto found = navo::find_streams("name", name, 1, 10.0);
  if (found.empty()) throw std::runtime_error("stream " + name + " not found");
  return found.front();
}

// Consumer: `inlets` inlets in threads of their own, their latencies pooled.
int navo_consumer(const std::string& name, int count, bool echo, bool lossless, int inlets) {
  const navo::stream_info info = find_or_die(name);
  std::unique_ptr<navo::stream_outlet> reply;
  if (echo) {
    reply = std::make_unique<navo::stream_outlet>(
        navo::stream_info(name + "-back", "Bench", channels, 0.0));
  }
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(inlets));
  std::vector<long> received(static_cast<std::size_t>(inlets), 0);
  std::vector<double> first(static_cast<std::size_t>(inlets)), last(first);
  double cpu0 = cpu_seconds(), wall0 = navo::local_clock();
  std::vector<std::unique_ptr<navo::stream_inlet>> opened;
  for (int i = 0; i < inlets; ++i) {
    opened.push_back(std::make_unique<navo::stream_inlet>(info, lossless ? 100000 : 360));
    opened.back()->open_stream(10.0);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  cpu0 = cpu_seconds();
  wall0 = navo::local_clock();
  std::once_flag started;
  std::vector<std::thread> threads;
  for (int i = 0; i < inlets; ++i) {
    threads.emplace_back([&, i] {
      navo::stream_inlet& inlet = *opened[static_cast<std::size_t>(i)];
      std::vector<float> sample;
      const auto at = static_cast<std::size_t>(i);
      for (int k = 0; k < count; ++k) {
        // As for raw ZeroMQ: after the first sample, a wait of seconds means the rest were lost.
        const double ts = inlet.pull_sample(sample, k == 0 || lossless ? 20.0 : 3.0);
        if (ts == 0.0) break;
        const double now = navo::local_clock();
        std::call_once(started, [&] { cpu0 = cpu_seconds(), wall0 = now; });
        if (received[at]++ == 0) first[at] = now;
        last[at] = now;
        if (echo) {
          reply->push_sample(sample, ts);
        } else if (!lossless) {
          lat[at].push_back((now - ts) * 1e6);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& one : lat) all.insert(all.end(), one.begin(), one.end());
  const long least = *std::min_element(received.begin(), received.end());
  const double slowest = last[0] - first[0];
  long lost = 0;
  for (const auto& inlet : opened) lost += static_cast<long>(inlet->lost_samples());
  report(all, cpu_seconds() - cpu0, navo::local_clock() - wall0,
         least > 1 ? static_cast<double>(least - 1) / slowest : 0.0, least, lost);
  return 0;
}

// A consumer of discovery: a process of its own looks the stream up by name twice, and
// reports the microseconds of its first lookup (which starts the process's discovery) and
// of its second as its two latencies, nothing for a lookup that found nothing.
int find_role(const std::string& name) {
  std::vector<double> us;
  for (int i = 0; i < 2; ++i) {
    const double t0 = navo::local_clock();
    if (navo::find_streams("name", name, 1, 5.0).empty()) break;
    us.push_back((navo::local_clock() - t0) * 1e6);
  }
  report(us, cpu_seconds(), 0.0);
  return 0;
}

// One consumer of a running program's stream, found by its source id: opens it, says
// "ready", then pulls until the parent says "done"; reports what it received and what its
// inlet counted lost.
int program_consumer(const std::string& source_id) {
  const auto found = navo::find_streams("source_id", source_id, 1, 10.0);
  if (found.empty()) throw std::runtime_error("no stream from " + source_id);
  navo::stream_inlet inlet(found.front(), 360);
  inlet.open_stream(10.0);
  std::printf("ready\n");
  std::fflush(stdout);
  std::atomic<bool> done{false};
  std::thread parent([&done] {
    char line[16];
    (void)std::fgets(line, sizeof line, stdin);
    done = true;
  });
  const double cpu0 = cpu_seconds(), wall0 = navo::local_clock();
  long received = 0;
  std::vector<float> sample;
  while (!done) {
    if (inlet.pull_sample(sample, 0.2) != 0.0) ++received;
  }
  parent.join();
  report({}, cpu_seconds() - cpu0, navo::local_clock() - wall0, 0.0, received,
         static_cast<long>(inlet.lost_samples()));
  return 0;
}

// The stream declares the rate it is pushed at (Orvessa declares its 30 Hz), or none (0, an
// irregular stream) when irregular, back to back or lossless.
int navo_producer(const std::string& name, int consumers, int count, double rate, bool pingpong,
                  bool lossless, bool irregular) {
  const double declared = irregular || pingpong || lossless ? 0.0 : rate;
  navo::stream_outlet outlet(navo::stream_info(name, "Bench", channels, declared), 0,
                             lossless ? 100000 : 360);
  // The parent says "go" once every consumer is subscribed.
  char go[16];
  if (std::fgets(go, sizeof go, stdin) == nullptr) return 1;
  (void)consumers;
  std::unique_ptr<navo::stream_inlet> back;
  if (pingpong) {
    back = std::make_unique<navo::stream_inlet>(find_or_die(name + "-back"));
    back->open_stream(10.0);
  }
  std::vector<float> sample(channels, 1.f), echoed;
  std::vector<double> lat;
  const double cpu0 = cpu_seconds(), wall0 = navo::local_clock();
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < count; ++k) {
    pace(rate, k, start);
    outlet.push_sample(sample);
    if (pingpong) {
      const double ts = back->pull_sample(echoed, 10.0);
      lat.push_back((navo::local_clock() - ts) * 1e6 / 2);
    }
  }
  report(lat, cpu_seconds() - cpu0, navo::local_clock() - wall0);
  // Closing drops what the consumers have not yet taken: stay until the parent says they
  // have everything.
  (void)std::fgets(go, sizeof go, stdin);
  return 0;
}

int run_role(int argc, char** argv) {
  // role KIND SIDE TARGET COUNT RATE MODE CONSUMERS INLETS
  if (argc < 10) return 2;
  const std::string kind = argv[2], side = argv[3], target = argv[4];
  const int count = std::atoi(argv[5]);
  const double rate = std::atof(argv[6]);
  const std::string mode = argv[7];
  const int consumers = std::atoi(argv[8]), inlets = std::atoi(argv[9]);
  // "irregular" is "paced" with a navo stream that declares no rate.
  const bool pingpong = mode == "pingpong", lossless = mode == "lossless",
             irregular = mode == "irregular";
  if (kind == "tcp") {
    return side == "consumer" ? tcp_consumer(count, pingpong)
                              : tcp_producer(std::atoi(target.c_str()), count, rate, pingpong);
  }
  if (kind == "zmq") {
    return side == "consumer" ? zmq_consumer(target, count, pingpong, lossless)
                              : zmq_producer(target, consumers, count, rate, pingpong, lossless);
  }
  if (kind == "dds") {
    return side == "consumer" ? dds_consumer(target, count, pingpong, lossless)
                              : dds_producer(target, consumers, count, rate, pingpong);
  }
  if (kind == "find") return find_role(target);
  if (kind == "program") return program_consumer(target);
  if (kind == "navo") {
    return side == "consumer"
               ? navo_consumer(target, count, pingpong, lossless, inlets)
               : navo_producer(target, consumers, count, rate, pingpong, lossless, irregular);
  }
  return 2;
}

// ---- the parent -------------------------------------------------------------------------

using child = navo_bench::piped_child;

// Set at the start of main, before a role is spawned; role_args puts it first in each command.
std::string self_path;

child spawn(const std::vector<std::string>& args) {
  return navo_bench::spawn_piped(args);
}

std::string read_line(child& c) {
  // A latency line can exceed one buffer: 10000 values of 7 characters, blank included, are about
  // 70000 bytes against 65536. Pieces are therefore joined until a newline arrives. An empty
  // result means end of file.
  char buf[1 << 16];
  std::string line;
  while (std::fgets(buf, sizeof buf, c.out) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') break;
  }
  return line;
}

struct role_result {
  double cpu = 0, wall = 0, rate = 0;
  long received = -1, lost = 0;
  std::vector<double> lat;
};

role_result finish(child& c) {
  role_result r;
  std::string head;
  do {
    head = read_line(c);
  } while (!head.empty() && head.rfind("cpu ", 0) != 0);
  std::sscanf(head.c_str(), "cpu %lf wall %lf rate %lf received %ld lost %ld", &r.cpu, &r.wall,
              &r.rate, &r.received, &r.lost);
  std::istringstream in(read_line(c));
  std::string word;
  in >> word;
  for (double v; in >> v;) r.lat.push_back(v);
  std::fclose(c.out);
  if (c.in != nullptr) std::fclose(c.in);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return r;
}

std::vector<std::string> role_args(const std::string& kind, const std::string& side,
                                   const std::string& target, int count, double rate,
                                   const std::string& mode, int consumers, int inlets) {
  return {self_path,
          "role",
          kind,
          side,
          target,
          std::to_string(count),
          std::to_string(rate),
          mode,
          std::to_string(consumers),
          std::to_string(inlets)};
}

// Grows by one per run, so names built from process id and run number differ between runs of one
// bench and between benches running at once.
int run_id = 0;

// Returns whether the two hosts of the across-hosts scenario are ready to use (the
// producer's is host 0, the consumer's host 1); false, saying why in error, when they could
// not be made or no ping crosses the bridge.
bool link_works(const navo_bench::lab_network& hosts, std::string& error) {
  if (!hosts.ready()) {
    error = hosts.error();
    return false;
  }
  // The link is up once the consumer's host reaches the producer's (without ping, the
  // roles' own waits for their peers have to do).
  if (navo_test::run_quietly("command -v ping") != 0) return true;
  for (int i = 0; i < 50; ++i) {
    if (navo_test::run_quietly("ip netns exec " + hosts.name(1) + " ping -c 1 -W 1 " +
                               hosts.address(0)) == 0) {
      return true;
    }
  }
  error = "no ping answered across the bridge";
  return false;
}

// Returns the command that runs args on the producer's host or the consumer's, navo in
// network scope so that discovery crosses the link; args alone without hosts.
std::vector<std::string> on(const navo_bench::lab_network* hosts, bool producer,
                            std::vector<std::string> args) {
  if (hosts == nullptr) return args;
  return hosts->in(producer ? 0 : 1, std::move(args));
}

// Returns the command that runs args where the producer's local sockets cannot be seen: a
// mount namespace of its own with an empty /tmp (where outlets keep them, TMPDIR unset), so
// a navo consumer on the same host takes the outlet's tcp socket, as one on another host
// does. That is how navo over tcp is compared with raw ZeroMQ over tcp on one host.
std::vector<std::string> without_local_sockets(std::vector<std::string> args) {
  std::vector<std::string> command = {
      "unshare",
      "--mount",
      "--propagation",
      "private",
      "sh",
      "-c",
      "mount -t tmpfs navo-bench /tmp && "
      "{ [ -z \"${TMPDIR:-}\" ] || mount -t tmpfs navo-bench \"$TMPDIR\"; } && "
      "exec \"$0\" \"$@\""};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// Runs one producer and `consumers` consumer processes; returns the consumers' results and
// the producer's. With hosts, the producer runs on one host and the consumers on the other
// (raw ZeroMQ tcp and navo only).
std::pair<std::vector<role_result>, role_result> run_pair(
    const std::string& transport, int count, double rate, const std::string& mode,
    int consumers = 1, int inlets = 1, const navo_bench::lab_network* hosts = nullptr) {
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++run_id);
  std::string kind = transport, target;
  if (transport == "zmq-tcp") {
    kind = "zmq";
    target = "tcp://" + (hosts != nullptr ? hosts->address(0) : "127.0.0.1") + ":*";
  } else if (transport == "zmq-ipc") {
    kind = "zmq";
    target = "ipc:///tmp/navo-compare-" + tag;
  } else if (transport == "navo" || transport == "navo-tcp") {
    kind = "navo";
    target = "compare-" + tag;
  } else if (transport == "dds") {
    target = "compare_" + std::to_string(::getpid()) + "_" + std::to_string(run_id);  // no '-'
  }
  std::vector<child> cs;
  child producer;
  const int total_consumers = consumers;
  if (kind == "tcp") {
    cs.push_back(spawn(role_args(kind, "consumer", "-", count, rate, mode, 1, 1)));
    int port = 0;
    std::sscanf(read_line(cs[0]).c_str(), "port %d", &port);
    producer = spawn(role_args(kind, "producer", std::to_string(port), count, rate, mode, 1, 1));
  } else if (kind == "zmq") {
    producer = spawn(on(
        hosts, true, role_args(kind, "producer", target, count, rate, mode, total_consumers, 1)));
    char data[256] = {}, back[256] = {};
    std::sscanf(read_line(producer).c_str(), "endpoint %255s %255s", data, back);
    const std::string endpoints = std::string(data) + " " + back;
    for (int i = 0; i < consumers; ++i) {
      cs.push_back(
          spawn(on(hosts, false, role_args(kind, "consumer", endpoints, count, rate, mode, 1, 1))));
    }
  } else {
    // navo and DDS: the producer starts pushing once every consumer is subscribed.
    producer = spawn(on(
        hosts, true, role_args(kind, "producer", target, count, rate, mode, total_consumers, 1)));
    const bool over_tcp = transport == "navo-tcp" && hosts == nullptr;
    for (int i = 0; i < consumers; ++i) {
      std::vector<std::string> args =
          on(hosts, false, role_args(kind, "consumer", target, count, rate, mode, 1, inlets));
      cs.push_back(spawn(over_tcp ? without_local_sockets(args) : args));
    }
    for (auto& c : cs) (void)read_line(c);  // "ready": subscribed
    std::fputs("go\n", producer.in);
    std::fflush(producer.in);
  }
  std::vector<role_result> results;
  for (auto& c : cs) results.push_back(finish(c));
  if (kind == "navo" || kind == "dds") {
    std::fputs("done\n", producer.in);
    std::fflush(producer.in);
  }
  role_result p = finish(producer);
  return {results, p};
}

// Takes its own copy to sort and returns an actual element, without interpolation: for 10 values
// and q = 0.5 the index is 4.5, cut to 4, the fifth smallest. q = 0 gives the minimum and q = 1
// the maximum. No values give NaN, which is printed as "-".
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

constexpr double no_figure = std::numeric_limits<double>::quiet_NaN();

// One figure of one transport over the repetitions: their median, smallest and largest.
struct spread {
  double median = std::nan(""), least = std::nan(""), most = std::nan("");
};

spread spread_of(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {quantile(v, 0.5), v.front(), v.back()};
}

struct row {
  std::string scenario, what;
  std::map<std::string, spread> value;  // by transport
};

std::vector<row> table;

// Puts one value a repetition into the table.
void put(const std::string& scenario, const std::string& what, const std::string& transport,
         const std::vector<double>& repetitions) {
  for (auto& r : table) {
    if (r.scenario == scenario && r.what == what) {
      r.value[transport] = spread_of(repetitions);
      return;
    }
  }
  table.push_back({scenario, what, {{transport, spread_of(repetitions)}}});
}

// What one scenario measured, one value per repetition of each figure and transport, put
// into the table in the order the figures first came.
class gathering {
 public:
  void add(const std::string& figure, const std::string& transport, double v) {
    if (std::find(order_.begin(), order_.end(), figure) == order_.end()) order_.push_back(figure);
    values_[figure][transport].push_back(v);
  }
  void put_into_table(const std::string& scenario) const {
    for (const auto& figure : order_) {
      for (const auto& [transport, v] : values_.at(figure)) put(scenario, figure, transport, v);
    }
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::map<std::string, std::vector<double>>> values_;
};

// navo-tcp is navo's consumer on the same host made to take the outlet's tcp socket; navo
// is the same consumer as a user gets it, over the outlet's local (ipc) socket.
std::vector<std::string> transports = {"tcp", "zmq-tcp", "navo-tcp", "zmq-ipc", "navo", "dds"};

bool chosen(const std::string& transport) {
  return std::find(transports.begin(), transports.end(), transport) != transports.end();
}

// Returns whether this process may run a consumer in a mount namespace of its own (navo-tcp).
bool local_sockets_can_be_hidden() {
  return navo_test::run_quietly(
             "unshare --mount --propagation private sh -c 'mount -t tmpfs navo-bench /tmp'") == 0;
}

// The repetitions of every scenario: interleaved, one of each transport in turn, so a
// slower spell of the machine falls on all of them alike.
int repetitions(bool quick) {
  return quick ? 2 : 5;
}

void latency_scenarios(bool quick) {
  struct scenario {
    const char* name;
    double rate;
    double seconds;
    const char* mode;
    int count;
    std::vector<std::string> only;  // empty: every transport
  };
  const std::vector<scenario> scenarios = {
      {"30 Hz", 30.0, quick ? 2.0 : 10.0, "paced", 0, {}},
      // The same samples from a stream that declares no rate: navo's consumer then looks
      // after its socket on a schedule of its own (see docs/performance.md, change 6).
      {"30 Hz, irregular stream",
       30.0,
       quick ? 2.0 : 10.0,
       "irregular",
       0,
       {"zmq-tcp", "navo-tcp", "zmq-ipc", "navo"}},
      {"1 kHz", 1000.0, quick ? 1.0 : 5.0, "paced", 0, {}},
      {"back to back (one way)", 0.0, 0.0, "pingpong", quick ? 2000 : 20000, {}},
  };
  for (const scenario& s : scenarios) {
    gathering g;
    const int count = s.count > 0 ? s.count : static_cast<int>(s.rate * s.seconds);
    const bool paced = std::string(s.mode) != "pingpong";
    for (int rep = 0; rep < repetitions(quick); ++rep) {
      for (const auto& t : transports) {
        if (!s.only.empty() && std::find(s.only.begin(), s.only.end(), t) == s.only.end()) {
          continue;
        }
        auto [cs, p] = run_pair(t, count, s.rate, s.mode);
        const auto& source = paced ? cs.at(0).lat : p.lat;
        // The first samples pay for connecting; leave them out.
        const std::size_t skip = std::min<std::size_t>(source.size(), 10);
        const std::vector<double> measured(source.begin() + static_cast<long>(skip), source.end());
        g.add("p50 us", t, quantile(measured, 0.5));
        g.add("p99 us", t, quantile(measured, 0.99));
        g.add("p99.9 us", t, quantile(measured, 0.999));
        if (paced) {
          g.add("consumer CPU s per 10 s", t,
                cs[0].wall > 0 ? cs[0].cpu / cs[0].wall * 10 : no_figure);
          g.add("producer CPU s per 10 s", t, p.wall > 0 ? p.cpu / p.wall * 10 : no_figure);
        }
        g.add("samples measured", t, static_cast<double>(measured.size()));
        const long arrived = paced ? cs[0].received : static_cast<long>(p.lat.size());
        g.add("samples lost", t, static_cast<double>(count - std::max(0L, arrived)));
      }
    }
    g.put_into_table(s.name);
  }
}

// The producer on one host, the consumer on another: navo finds the stream by discovery
// across the link and, the outlet being on another host, takes its tcp socket, so its
// figures sit in the navo-tcp column.
void across_hosts_scenario(bool quick) {
  std::vector<std::string> chosen_here;
  if (chosen("zmq-tcp")) chosen_here.emplace_back("zmq-tcp");
  if (chosen("navo") || chosen("navo-tcp")) chosen_here.emplace_back("navo");
  if (chosen_here.empty()) return;
  const navo_bench::lab_network hosts(2, 231);
  if (std::string error; !link_works(hosts, error)) {
    std::printf("across hosts: skipped, %s\n", error.c_str());
    std::fflush(stdout);
    return;
  }
  struct scenario {
    const char* name;
    double rate, seconds;
  };
  for (const scenario& s : {scenario{"across hosts, 30 Hz", 30.0, quick ? 2.0 : 10.0},
                            scenario{"across hosts, 1 kHz", 1000.0, quick ? 1.0 : 5.0}}) {
    gathering g;
    const int count = static_cast<int>(s.rate * s.seconds);
    for (int rep = 0; rep < repetitions(quick); ++rep) {
      for (const auto& t : chosen_here) {
        const std::string column = t == "navo" ? "navo-tcp" : t;
        auto [cs, p] = run_pair(t, count, s.rate, "paced", 1, 1, &hosts);
        const auto& source = cs.at(0).lat;
        const std::size_t skip = std::min<std::size_t>(source.size(), 10);
        const std::vector<double> measured(source.begin() + static_cast<long>(skip), source.end());
        g.add("p50 us", column, quantile(measured, 0.5));
        g.add("p99 us", column, quantile(measured, 0.99));
        g.add("p99.9 us", column, quantile(measured, 0.999));
        g.add("consumer CPU s per 10 s", column,
              cs[0].wall > 0 ? cs[0].cpu / cs[0].wall * 10 : no_figure);
        g.add("producer CPU s per 10 s", column, p.wall > 0 ? p.cpu / p.wall * 10 : no_figure);
        g.add("samples measured", column, static_cast<double>(measured.size()));
        g.add("samples lost", column, static_cast<double>(count - std::max(0L, cs[0].received)));
      }
    }
    g.put_into_table(s.name);
  }
}

void throughput_scenarios(bool quick) {
  for (const int consumers : {1, 8}) {
    // Runs of a few seconds each (one consumer takes some 400,000 samples a second here).
    const int count = consumers == 1 ? (quick ? 100000 : 1000000) : (quick ? 50000 : 300000);
    gathering g;
    for (int rep = 0; rep < repetitions(quick); ++rep) {
      for (const char* t : {"zmq-tcp", "navo-tcp", "zmq-ipc", "navo", "dds"}) {
        if (!chosen(t)) continue;
        auto [cs, p] = run_pair(t, count, 0.0, "lossless", consumers);
        double slowest = 1e300, cpu = 0;
        long least = count, lost = 0;
        for (const auto& c : cs) {
          slowest = std::min(slowest, c.rate);
          least = std::min(least, std::max(0L, c.received));
          lost += c.lost;
          cpu += c.received > 0 ? c.cpu / static_cast<double>(c.received) * 1e6 : no_figure;
        }
        g.add("samples/s (slowest consumer)", t, slowest);
        g.add("consumer CPU s per 1,000,000 samples", t, cpu / consumers);
        g.add("samples measured (slowest consumer)", t, static_cast<double>(least));
        g.add("samples lost", t, static_cast<double>(std::max<long>(count - least, lost)));
      }
    }
    g.put_into_table("throughput to " + std::to_string(consumers));
  }
}

void fanout_scenario(bool quick) {
  // 64 consumers: 8 processes of 8 inlets.
  const int count = static_cast<int>(30 * (quick ? 2 : 5));
  gathering g;
  for (int rep = 0; rep < (quick ? 1 : 3); ++rep) {
    auto [cs, p] = run_pair("navo", count, 30.0, "paced", 8, 8);
    // Every inlet's every sample has a latency here.
    std::vector<double> lat;
    for (const auto& c : cs) lat.insert(lat.end(), c.lat.begin(), c.lat.end());
    g.add("p50 us", "navo", quantile(lat, 0.5));
    g.add("p99 us", "navo", quantile(lat, 0.99));
    g.add("producer CPU s per 10 s", "navo", p.wall > 0 ? p.cpu / p.wall * 10 : no_figure);
    g.add("samples measured", "navo", static_cast<double>(lat.size()));
    g.add("samples lost", "navo",
          static_cast<double>(64L * count) - static_cast<double>(lat.size()));
  }
  g.put_into_table("64 consumers at 30 Hz");
}

// Orvessa on the simulator with one consumer (another process) pulling its stream; its CPU
// is counted from the moment the consumer has the stream open until the window ends. The
// simulator gets an identity of its own, so the consumer takes this Orvessa's stream and
// no other program's on the machine.
void program_scenario(const std::string& program, bool quick) {
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) return;
  const double seconds = quick ? 5.0 : 30.0;
  gathering g;
  for (int rep = 0; rep < (quick ? 1 : 3); ++rep) {
    const std::string id = "compare-" + std::to_string(::getpid()) + "-" + std::to_string(rep);
    child c = spawn({"env", "ORVESSA_SIM_ID=" + id, program});
    // The simulator's sensor k reports ID-k as its identifier, the stream's source id.
    child consumer = spawn(role_args("program", "consumer", id + "-0", 0, 0, "-", 1, 1));
    if (read_line(consumer).rfind("ready", 0) != 0) {
      std::printf("Orvessa: no consumer could open its stream\n");
    }
    const double cpu0 = navo_bench::process_cpu_seconds(c.pid), t0 = navo::local_clock();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = navo_bench::process_cpu_seconds(c.pid) - cpu0,
                 wall = navo::local_clock() - t0;
    const double peak = navo_bench::peak_memory_mib(c.pid);
    std::fputs("done\n", consumer.in);
    std::fflush(consumer.in);
    const role_result got = finish(consumer);
    ::kill(c.pid, SIGTERM);
    int st = 0;
    ::waitpid(c.pid, &st, 0);
    std::fclose(c.out);
    std::fclose(c.in);
    g.add("% of one core, with one consumer", "navo", cpu / wall * 100);
    g.add("CPU s per minute", "navo", cpu / wall * 60);
    g.add("peak memory MiB", "navo", peak);
    g.add("consumer CPU s per 10 s", "navo", got.wall > 0 ? got.cpu / got.wall * 10 : no_figure);
    g.add("samples measured", "navo", static_cast<double>(got.received));
    g.add("samples lost", "navo", static_cast<double>(got.lost));
  }
  g.put_into_table("Orvessa on the simulator, 30 Hz");
}

// find_streams by name with 1 and with 64 outlets present (in this process), each lookup
// made by a consumer process of its own.
void discovery_scenario(bool quick) {
  const std::string base = "compare-find-" + std::to_string(::getpid());
  std::vector<std::unique_ptr<navo::stream_outlet>> outlets;
  gathering g;
  for (const int present : {1, 64}) {
    while (static_cast<int>(outlets.size()) < present) {
      outlets.push_back(std::make_unique<navo::stream_outlet>(
          navo::stream_info(base + "-" + std::to_string(outlets.size()), "Bench")));
    }
    const std::string n = std::to_string(present);
    const int processes = quick ? 3 : 11;
    long failed = 0;
    for (int i = 0; i < processes; ++i) {
      child c = spawn(role_args("find", "consumer", base + "-0", 0, 0, "-", 1, 1));
      const role_result r = finish(c);
      failed += r.lat.size() < 2 ? 1 : 0;
      g.add("ms, a process's first lookup, " + n + " outlets", "navo",
            r.lat.empty() ? no_figure : r.lat[0] / 1e3);
      g.add("ms, its second lookup, " + n + " outlets", "navo",
            r.lat.size() < 2 ? no_figure : r.lat[1] / 1e3);
    }
    g.add("processes measured, " + n + " outlets", "navo", processes);
    g.add("lookups that found nothing, " + n + " outlets", "navo", static_cast<double>(failed));
  }
  g.put_into_table("find_streams by name");
}

void channel_cost_scenario(bool quick) {
  gathering g;
  for (int rep = 0; rep < (quick ? 1 : 3); ++rep) {
    for (const int n : {8, 164, 1024, 16384}) {
      const std::string name = "compare-cost-" + std::to_string(::getpid()) + "-" +
                               std::to_string(n) + "-" + std::to_string(rep);
      navo::stream_outlet outlet(navo::stream_info(name, "Bench", n, 0.0), 0, 1000);
      navo::stream_inlet inlet(find_or_die(name), 1000);
      inlet.open_stream(10.0);
      const std::vector<float> sample(static_cast<std::size_t>(n), 0.5f);
      const int count = n >= 16384 ? 2000 : 20000;
      const double t0 = navo::local_clock();
      for (int k = 0; k < count; ++k) outlet.push_sample(sample);
      const double push = (navo::local_clock() - t0) / count;
      for (int i = 0; i < 2000 && inlet.samples_available() < static_cast<std::size_t>(count);
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::vector<float> got;
      int pulled = 0;
      const double t1 = navo::local_clock();
      for (int k = 0; k < count; ++k) pulled += inlet.pull_sample(got, 0.0) != 0.0 ? 1 : 0;
      const double pull = (navo::local_clock() - t1) / count;
      const std::string c = std::to_string(n) + " channels";
      g.add("push us, " + c, "navo", push * 1e6);
      g.add("pull us, " + c, "navo", pull * 1e6);
      g.add("samples measured, " + c, "navo", pulled);
      g.add("samples lost, " + c, "navo",
            static_cast<double>(
                std::max<long>(count - pulled, static_cast<long>(inlet.lost_samples()))));
    }
  }
  g.put_into_table("cost by channel count (one process)");
}

std::string number(double v) {
  if (std::isnan(v)) return "-";
  char buf[32];
  // Fewer decimals for larger values: 250.4 becomes "250", 12.345 two decimals, and 0.1234 stays
  // "0.1234".
  std::snprintf(buf, sizeof buf, v >= 100 ? "%.0f" : v >= 1 ? "%.2f" : "%.4f", v);
  return buf;
}

std::string cell(const spread& s) {
  if (std::isnan(s.median)) return "-";
  if (s.least == s.most) return number(s.median);
  return number(s.median) + " (" + number(s.least) + "–" + number(s.most) + ")";
}

// The ratios of the medians, navo over what it is compared with. The first two are on the
// same transport; the third is what a user on one host sees, navo over its local socket
// against ZeroMQ over tcp.
struct ratio {
  const char* name;
  const char* navo;
  const char* other;
};
const ratio ratios[] = {
    {"navo-tcp/zmq-tcp", "navo-tcp", "zmq-tcp"},
    {"navo/zmq-ipc", "navo", "zmq-ipc"},
    {"user's view: navo/zmq-tcp", "navo", "zmq-tcp"},
    {"navo/dds", "navo", "dds"},
};

double ratio_of(const row& r, const ratio& q) {
  const auto a = r.value.find(q.navo), b = r.value.find(q.other);
  if (a == r.value.end() || b == r.value.end()) return std::nan("");
  return a->second.median / b->second.median;
}

void print_and_save(const std::string& json_path, int reps) {
  std::printf(
      "\nMedians of %d repetitions (smallest–largest). navo tcp: navo's consumer taking the "
      "outlet's tcp socket; navo ipc: its local socket, as on one host by default.\n",
      reps);
  std::printf(
      "\n| scenario | figure | plain TCP | ZeroMQ tcp | navo tcp | ZeroMQ ipc | navo ipc "
      "| Cyclone DDS | navo tcp / ZeroMQ tcp | navo ipc / ZeroMQ ipc "
      "| user's view: navo ipc / ZeroMQ tcp | navo ipc / DDS |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : table) {
    const auto get = [&](const char* t) {
      auto it = r.value.find(t);
      return it == r.value.end() ? spread{} : it->second;
    };
    std::printf("| %s | %s |", r.scenario.c_str(), r.what.c_str());
    for (const char* t : {"tcp", "zmq-tcp", "navo-tcp", "zmq-ipc", "navo", "dds"}) {
      std::printf(" %s |", cell(get(t)).c_str());
    }
    for (const ratio& q : ratios) std::printf(" %s |", number(ratio_of(r, q)).c_str());
    std::printf("\n");
  }
  std::ofstream json(json_path);
  const auto value = [](double v) {
    return std::isfinite(v) ? std::to_string(v) : std::string("null");
  };
  json << "[\n";
  for (std::size_t i = 0; i < table.size(); ++i) {
    json << "  {\"scenario\": \"" << table[i].scenario << "\", \"figure\": \"" << table[i].what
         << "\"";
    for (const auto& [t, s] : table[i].value) {
      json << ", \"" << t << "\": {\"median\": " << value(s.median)
           << ", \"min\": " << value(s.least) << ", \"max\": " << value(s.most) << "}";
    }
    for (const ratio& q : ratios) {
      if (const double v = ratio_of(table[i], q); std::isfinite(v)) {
        json << ", \"" << q.name << "\": " << value(v);
      }
    }
    json << "}" << (i + 1 < table.size() ? "," : "") << "\n";
  }
  json << "]\n";
  std::printf("\nwritten to %s\n", json_path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The roles run from other namespaces too, so the path must not depend on PATH.
  std::error_code no_link;
  self_path = std::filesystem::read_symlink("/proc/self/exe", no_link).string();
  if (self_path.empty()) self_path = argv[0];
  if (argc > 1 && std::string(argv[1]) == "role") {
    try {
      return run_role(argc, argv);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "role: %s\n", e.what());
      report({}, 0, 0);
      return 1;
    }
  }
  std::string json_path = "compare_bench.json", program;
  bool quick = false;
  std::vector<std::string> scenarios = {"latency",   "across", "throughput", "fanout",
                                        "discovery", "cost",   "program"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json" && i + 1 < argc) json_path = argv[++i];
    if (a == "--program" && i + 1 < argc) program = argv[++i];
    if (a == "--quick") quick = true;
    if (a == "--across") scenarios = {"across"};
    const bool list = (a == "--only" || a == "--scenarios") && i + 1 < argc;
    if (!list) continue;
    std::vector<std::string>& into = a == "--only" ? transports : scenarios;
    into.clear();
    std::istringstream items(argv[++i]);
    for (std::string t; std::getline(items, t, ',');) into.push_back(t);
  }
  if (chosen("navo-tcp") && !local_sockets_can_be_hidden()) {
    std::printf("navo tcp: skipped, no mount namespace could be made here\n");
    transports.erase(std::find(transports.begin(), transports.end(), "navo-tcp"));
  }
  const auto wanted = [&](const char* s) {
    return std::find(scenarios.begin(), scenarios.end(), s) != scenarios.end();
  };
  if (wanted("latency")) latency_scenarios(quick);
  if (wanted("across")) across_hosts_scenario(quick);
  if (wanted("throughput")) throughput_scenarios(quick);
  // The rest are navo's alone.
  if (chosen("navo")) {
    if (wanted("fanout")) fanout_scenario(quick);
    if (wanted("discovery")) discovery_scenario(quick);
    if (wanted("cost")) channel_cost_scenario(quick);
    if (wanted("program")) program_scenario(program, quick);
  }
  print_and_save(json_path, repetitions(quick));
  return 0;
}
