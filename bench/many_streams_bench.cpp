// Many streams in one process: N outlets in a producer process, a consumer process with N
// inlets, navo beside raw ZeroMQ on the same transport (local sockets, ipc). For 1, 64 and
// 256 streams of 164 channels at 30 Hz: the producer's threads and descriptors, both sides'
// CPU while idle and while pushing, the consumer's time to find and to open every stream,
// and the samples pushed, measured and lost. Each figure is the median of repetitions, with
// the smallest and largest beside it. Figures only: nothing here passes or fails on time.
//
// The consumer of either kind reads every stream from one thread that drains them all every
// 20 ms, the way a recorder does. Opening a raw ZeroMQ stream means connecting a SUB and
// waiting for the greeting its producer's XPUB sends once the subscription arrived, which is
// what a navo inlet's open waits for too (its sync marker).
//
// Each side first settles for 5 s after the consumer opened everything (its CPU then is a
// figure of its own), then idles for the window, then pushes (or drains) for the window.
//
// Usage: navo_many_streams_bench [--streams 1,64,256] [--repeat 3] [--seconds 8] [--quick]
//                                [--irregular] [--json FILE]
// --irregular declares the navo streams irregular (nominal rate 0), still pushed at 30 Hz.
// The same program plays each role in a child process (navo_many_streams_bench role ...).

#include <sys/resource.h>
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
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "navo/navo.hpp"
#include "piped_child.hpp"

namespace {

constexpr int channels = 164;
constexpr double rate = 30.0;
constexpr double drain_every = 0.02;
double settle_seconds = 5.0;

// ---- measuring ------------------------------------------------------------------------

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

long descriptor_count() {
  long n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n - 1;  // the directory's own
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Reads the parent's next command: a word and a number of seconds.
bool command(std::string& word, double& seconds) {
  char buf[128];
  if (std::fgets(buf, sizeof buf, stdin) == nullptr) return false;
  std::istringstream in(buf);
  seconds = 0.0;
  in >> word >> seconds;
  return !word.empty();
}

// ---- the two kinds of streams, behind one face -----------------------------------------

struct producer {
  virtual ~producer() = default;
  // Pushes one sample, carrying its number, to every stream.
  virtual void push_all(std::uint64_t seq) = 0;
};

struct consumer {
  virtual ~consumer() = default;
  // Opens every stream; returns the seconds spent finding them (0 where nothing is found).
  virtual double open_all() = 0;
  // Takes what every stream holds now.
  virtual void drain() = 0;
  long received = 0;
  long lost = 0;
};

struct navo_producer final : producer {
  navo_producer(const std::string& prefix, int n) {
    // The parent's --irregular reaches the producer through its environment.
    const double declared =
        std::getenv("NAVO_MANY_STREAMS_IRREGULAR") ? navo::irregular_rate : rate;
    for (int i = 0; i < n; ++i) {
      navo::stream_info info(prefix + "-" + std::to_string(i), prefix, channels, declared,
                             navo::channel_format_t::float32, prefix + "-" + std::to_string(i));
      outlets.push_back(std::make_unique<navo::stream_outlet>(info));
    }
  }
  void push_all(std::uint64_t seq) override {
    sample[0] = static_cast<float>(seq);
    for (auto& o : outlets) o->push_sample(sample);
  }
  std::vector<std::unique_ptr<navo::stream_outlet>> outlets;
  std::vector<float> sample = std::vector<float>(channels, 1.f);
};

struct navo_consumer final : consumer {
  navo_consumer(std::string type, int count) : prefix(std::move(type)), n(count) {}
  double open_all() override {
    const double t0 = now_s();
    std::vector<navo::stream_info> found = navo::find_streams("type", prefix, n, 30.0);
    const double found_after = now_s() - t0;
    if (static_cast<int>(found.size()) < n) throw std::runtime_error("streams not found");
    for (const auto& info : found) {
      inlets.push_back(std::make_unique<navo::stream_inlet>(info));
      inlets.back()->open_stream(30.0);
    }
    return found_after;
  }
  void drain() override {
    for (auto& inlet : inlets) {
      while (inlet->pull_sample(sample, 0.0) != 0.0) ++received;
    }
    lost = 0;
    for (auto& inlet : inlets) lost += static_cast<long>(inlet->lost_samples());
  }
  std::string prefix;
  int n;
  std::vector<std::unique_ptr<navo::stream_inlet>> inlets;
  std::vector<float> sample;
};

std::string zmq_endpoint(const std::string& dir, int i) {
  return "ipc://" + dir + "/s" + std::to_string(i);
}

// Raw ZeroMQ: an XPUB per stream, greeting each new subscription from a thread of its own
// that also serves nothing else (ZeroMQ's I/O thread does the rest).
struct zmq_producer final : producer {
  zmq_producer(const std::string& dir, int n) {
    for (int i = 0; i < n; ++i) {
      sockets.emplace_back(context, zmq::socket_type::xpub);
      sockets.back().set(zmq::sockopt::linger, 0);
      sockets.back().bind(zmq_endpoint(dir, i));
    }
    greeter = std::thread([this] { greet(); });
  }
  ~zmq_producer() override {
    stopping = true;
    greeter.join();
  }
  void greet() {
    std::vector<zmq::pollitem_t> items;
    for (auto& s : sockets) items.push_back({s.handle(), 0, ZMQ_POLLIN, 0});
    while (!stopping) {
      zmq::poll(items, std::chrono::milliseconds(100));
      std::lock_guard<std::mutex> lock(mutex);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!(items[i].revents & ZMQ_POLLIN)) continue;
        zmq::message_t m;
        while (sockets[i].recv(m, zmq::recv_flags::dontwait)) {
          if (m.size() == 1 && m.data<unsigned char>()[0] == 1) {
            (void)sockets[i].send(zmq::str_buffer("hello"), zmq::send_flags::dontwait);
          }
        }
      }
    }
  }
  void push_all(std::uint64_t seq) override {
    std::memcpy(payload.data(), &seq, sizeof seq);
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& s : sockets) (void)s.send(zmq::buffer(payload), zmq::send_flags::dontwait);
  }
  zmq::context_t context;
  std::vector<zmq::socket_t> sockets;
  std::vector<char> payload = std::vector<char>(8 + channels * sizeof(float), 1);
  std::mutex mutex;
  std::atomic<bool> stopping{false};
  std::thread greeter;
};

struct zmq_consumer final : consumer {
  zmq_consumer(std::string folder, int count) : dir(std::move(folder)), n(count) {}
  double open_all() override {
    for (int i = 0; i < n; ++i) {
      sockets.emplace_back(context, zmq::socket_type::sub);
      zmq::socket_t& s = sockets.back();
      s.set(zmq::sockopt::linger, 0);
      s.set(zmq::sockopt::subscribe, "");
      s.connect(zmq_endpoint(dir, i));
      zmq::message_t hello;
      if (!s.recv(hello)) throw std::runtime_error("no greeting");
    }
    next.assign(static_cast<std::size_t>(n), 0);
    return 0.0;
  }
  void drain() override {
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      zmq::message_t m;
      while (sockets[i].recv(m, zmq::recv_flags::dontwait)) {
        if (m.size() < 8) continue;  // a late greeting
        std::uint64_t seq = 0;
        std::memcpy(&seq, m.data(), sizeof seq);
        if (next[i] != 0 && seq > next[i]) lost += static_cast<long>(seq - next[i]);
        next[i] = seq + 1;
        ++received;
      }
    }
  }
  std::string dir;
  int n;
  zmq::context_t context;
  std::vector<zmq::socket_t> sockets;
  std::vector<std::uint64_t> next;
};

// ---- roles ------------------------------------------------------------------------------

// Producer: makes its streams, says "ready", then answers "idle S", "push S", "quit".
int producer_role(const std::string& kind, const std::string& where, int n) {
  std::unique_ptr<producer> p;
  if (kind == "navo") {
    p = std::make_unique<navo_producer>(where, n);
  } else {
    p = std::make_unique<zmq_producer>(where, n);
  }
  say("ready threads " + std::to_string(thread_count()) + " fds " +
      std::to_string(descriptor_count()));
  std::uint64_t seq = 1;
  std::string word;
  double seconds = 0;
  while (command(word, seconds) && word != "quit") {
    const double cpu0 = cpu_seconds(), t0 = now_s();
    long pushed = 0;
    if (word == "push") {
      for (int k = 0; now_s() - t0 < seconds; ++k) {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(t0 + k / rate))));
        p->push_all(seq++);
        pushed += n;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    const double cpu = (cpu_seconds() - cpu0) / (now_s() - t0) * 100.0;
    say("cpu " + std::to_string(cpu) + " pushed " + std::to_string(pushed) + " threads " +
        std::to_string(thread_count()) + " fds " + std::to_string(descriptor_count()));
  }
  return 0;
}

// Consumer: opens every stream, says how long it took, then answers "drain S" (reading every
// 20 ms for S seconds) and "quit".
int consumer_role(const std::string& kind, const std::string& where, int n) {
  std::unique_ptr<consumer> c;
  if (kind == "navo") {
    c = std::make_unique<navo_consumer>(where, n);
  } else {
    c = std::make_unique<zmq_consumer>(where, n);
  }
  const double t0 = now_s();
  const double found = c->open_all();
  const double opened = now_s() - t0 - found;
  say("opened " + std::to_string(opened) + " found " + std::to_string(found) + " threads " +
      std::to_string(thread_count()) + " fds " + std::to_string(descriptor_count()));
  std::string word;
  double seconds = 0;
  while (command(word, seconds) && word != "quit") {
    const double cpu0 = cpu_seconds(), start = now_s();
    for (int k = 0; now_s() - start < seconds; ++k) {
      c->drain();
      std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(start + (k + 1) * drain_every))));
    }
    const double cpu = (cpu_seconds() - cpu0) / (now_s() - start) * 100.0;
    say("cpu " + std::to_string(cpu) + " received " + std::to_string(c->received) + " lost " +
        std::to_string(c->lost));
  }
  return 0;
}

// ---- the parent -------------------------------------------------------------------------

// A role in a process of its own, told and heard in lines.
struct child : navo_bench::piped_child {
  void tell(const std::string& line) {
    std::fprintf(in, "%s\n", line.c_str());
    std::fflush(in);
  }
  std::map<std::string, double> hear() {
    char buf[512];
    if (std::fgets(buf, sizeof buf, out) == nullptr) throw std::runtime_error("a role ended");
    std::istringstream words(buf);
    std::map<std::string, double> said;
    std::string key;
    double value = 0;
    while (words >> key >> value) said[key] = value;
    return said;
  }
  void end() {
    tell("quit");
    std::fclose(in);
    std::fclose(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

std::string self_path;

child spawn(const std::vector<std::string>& args) {
  return {navo_bench::spawn_piped(args)};
}

std::string text(double v) {
  char buf[32];
  if (std::isnan(v)) return "-";
  std::snprintf(buf, sizeof buf, std::fabs(v) >= 100 || v == std::floor(v) ? "%.0f" : "%.3g", v);
  return buf;
}

// One run's figures, by name.
using figures = std::map<std::string, double>;

figures run_once(const std::string& kind, int n, double seconds, int repetition) {
  std::string where;
  std::filesystem::path dir;
  if (kind == "navo") {
    where = "many-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "-" +
            std::to_string(repetition);
  } else {
    // Where TMPDIR says, as for everything else this bench leaves behind while it runs.
    std::string tmpl = (std::filesystem::temp_directory_path() / "navo-many-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp");
    dir = made;
    where = made;
  }
  figures f;
  child prod = spawn({self_path, "role", "producer", kind, where, std::to_string(n)});
  auto ready = prod.hear();
  child cons = spawn({self_path, "role", "consumer", kind, where, std::to_string(n)});
  auto opened = cons.hear();
  f["time to open all (s)"] = opened["opened"];
  if (kind == "navo") f["time to find all (s)"] = opened["found"];
  f["consumer threads"] = opened["threads"];
  f["consumer descriptors"] = opened["fds"];
  // Both sides first settle: the inlets' first clock probes come in the first seconds after
  // opening, and are counted on their own.
  const std::string settle = std::to_string(settle_seconds);
  prod.tell("idle " + settle);
  cons.tell("drain " + settle);
  f["producer CPU, first " + text(settle_seconds) + " s after opening (%)"] = prod.hear()["cpu"];
  f["consumer CPU, first " + text(settle_seconds) + " s after opening (%)"] = cons.hear()["cpu"];
  const std::string window = std::to_string(seconds);
  prod.tell("idle " + window);
  cons.tell("drain " + window);
  auto prod_idle = prod.hear();
  auto cons_idle = cons.hear();
  f["producer threads"] = prod_idle["threads"];
  f["producer descriptors"] = prod_idle["fds"];
  f["producer CPU idle (%)"] = prod_idle["cpu"];
  f["consumer CPU idle (%)"] = cons_idle["cpu"];
  prod.tell("push " + window);
  cons.tell("drain " + std::to_string(seconds + 0.5));  // and what is still on its way
  auto prod_push = prod.hear();
  auto cons_push = cons.hear();
  f["producer CPU pushing (%)"] = prod_push["cpu"];
  f["consumer CPU pushing (%)"] = cons_push["cpu"];
  f["samples pushed"] = prod_push["pushed"];
  f["samples measured"] = cons_push["received"];
  f["samples lost"] = std::max(cons_push["lost"], prod_push["pushed"] - cons_push["received"]);
  cons.end();
  prod.end();
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return f;
}

struct spread {
  double median = std::nan(""), least = median, most = median;
};

spread of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v.front(), v.back()};
}

int parent(int argc, char** argv) {
  std::vector<int> sizes = {1, 64, 256};
  int repeat = 3;
  double seconds = 8.0;
  std::string json_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      sizes = {1, 16};
      repeat = 1;
      seconds = 1.0;
      settle_seconds = 1.0;
    } else if (a == "--streams" && i + 1 < argc) {
      sizes.clear();
      std::istringstream list(argv[++i]);
      for (std::string one; std::getline(list, one, ',');) sizes.push_back(std::stoi(one));
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::stoi(argv[++i]));
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else if (a == "--irregular") {
      ::setenv("NAVO_MANY_STREAMS_IRREGULAR", "1", 1);
    } else if (a == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: navo_many_streams_bench [--streams 1,64,256] [--repeat 3] "
                   "[--seconds 8] [--quick] [--irregular] [--json FILE]\n");
      return 2;
    }
  }
  std::ofstream json;
  if (!json_path.empty()) json.open(json_path);
  json << "[";
  bool first_row = true;
  for (int n : sizes) {
    std::map<std::string, std::map<std::string, std::vector<double>>> runs;  // kind, figure
    std::vector<std::string> order;
    for (int r = 0; r < repeat; ++r) {
      for (const std::string kind : {"zmq-ipc", "navo"}) {
        for (const auto& [what, v] : run_once(kind, n, seconds, r)) {
          if (std::find(order.begin(), order.end(), what) == order.end()) order.push_back(what);
          runs[kind][what].push_back(v);
        }
      }
    }
    std::printf("\n%d streams of %d channels at %g Hz, median (min..max) of %d\n", n, channels,
                rate, repeat);
    std::printf("%-44s %-30s %-30s %s\n", "", "raw ZeroMQ ipc", "navo", "navo / ZeroMQ");
    for (const std::string& what : order) {
      const spread z = of(runs["zmq-ipc"][what]);
      const spread v = of(runs["navo"][what]);
      const double ratio = z.median > 0 ? v.median / z.median : std::nan("");
      std::printf("%-44s %-30s %-30s %s\n", what.c_str(),
                  (text(z.median) + " (" + text(z.least) + ".." + text(z.most) + ")").c_str(),
                  (text(v.median) + " (" + text(v.least) + ".." + text(v.most) + ")").c_str(),
                  text(ratio).c_str());
      for (const auto& [kind, s] : {std::pair{"zmq-ipc", z}, std::pair{"navo", v}}) {
        if (std::isnan(s.median)) continue;
        json << (first_row ? "\n" : ",\n") << "  {\"streams\": " << n << ", \"what\": \"" << what
             << "\", \"transport\": \"" << kind << "\", \"median\": " << s.median
             << ", \"min\": " << s.least << ", \"max\": " << s.most << "}";
        first_row = false;
      }
    }
    std::fflush(stdout);
  }
  json << "\n]\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  self_path = std::filesystem::canonical("/proc/self/exe").string();
  try {
    if (argc == 6 && std::string(argv[1]) == "role") {
      const std::string side = argv[2];
      const int n = std::stoi(argv[5]);
      return side == "producer" ? producer_role(argv[3], argv[4], n)
                                : consumer_role(argv[3], argv[4], n);
    }
    return parent(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "navo_many_streams_bench: %s\n", e.what());
    return 1;
  }
}
