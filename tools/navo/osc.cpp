// navo osc: a stream out as OSC bundles (--to), or OSC messages in as a stream (--listen).
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>

#include <lo/lo.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/lexical_cast.hpp>

#include "background.hpp"
#include "commands.hpp"
#include "format.hpp"
#include "mocap_layout.hpp"
#include "navo/clock.hpp"
#include "navo/common.hpp"
#include "navo/error.hpp"
#include "navo/inlet.hpp"
#include "navo/outlet.hpp"
#include "osc_inbound.hpp"
#include "osc_outbound.hpp"
#include "osc_time.hpp"
#include "pull.hpp"
#include "select.hpp"

namespace po = boost::program_options;
namespace asio = boost::asio;

namespace navo_cli {
namespace {

// The largest payload one UDP datagram carries over IPv4.
constexpr std::size_t max_datagram = 65507;
// How often --to asks the inlet for a fresh clock offset (the inlet refines it in the
// background; this picks up drift), and how often counts of trouble are reported at most.
constexpr double correction_refresh_seconds = 5.0;
// Least time, in seconds of local_clock(), between two reports that maybe_report lets through.
constexpr double report_interval_seconds = 1.0;

// host is kept without the brackets of an IPv6 literal, and port is in host byte order.
struct host_port {
  std::string host;
  unsigned short port = 0;
};

// Reads "[HOST:]PORT" ("9000", "localhost:9000", "[::1]:9000").
host_port parse_destination(const std::string& text) {
  // The split is at the last colon, so an IPv6 host keeps its own. "9000" has none and leaves host
  // empty for the default below. "[::1]:9000" splits into "[::1]" and "9000", and then loses its
  // brackets. ":9000" has a colon but no host, and is refused rather than given the default.
  host_port d;
  std::string port = text;
  const auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    d.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (d.host.size() >= 2 && d.host.front() == '[' && d.host.back() == ']') {
      d.host = d.host.substr(1, d.host.size() - 2);
    }
    if (d.host.empty()) throw usage_error("--to takes [HOST:]PORT, not '" + text + "'");
  }
  if (d.host.empty()) d.host = "127.0.0.1";
  try {
    // Parsed as unsigned and not as unsigned short, so that 70000 is read in full and fails the
    // range test. The exception thrown here shares the handler with text that is no number, so
    // both give the same message.
    const auto n = boost::lexical_cast<unsigned>(port);
    if (n == 0 || n > 65535) throw boost::bad_lexical_cast();
    d.port = static_cast<unsigned short>(n);
  } catch (const boost::bad_lexical_cast&) {
    throw usage_error("--to takes [HOST:]PORT with a port from 1 to 65535, not '" + text + "'");
  }
  return d;
}

// Returns the address to send to: the host's first address, which must be on this machine
// unless remote is set. Throws usage_error for a host elsewhere, command_failed for a name
// that does not resolve.
asio::ip::udp::endpoint destination_endpoint(const host_port& d, bool remote) {
  // A context for this lookup alone: resolve() blocks, so nothing has to run it.
  asio::io_context io;
  asio::ip::udp::resolver resolver(io);
  boost::system::error_code ec;
  const auto found = resolver.resolve(d.host, std::to_string(d.port), ec);
  if (ec || found.empty()) throw command_failed("cannot resolve '" + d.host + "': " + ec.message());
  std::optional<asio::ip::udp::endpoint> chosen;
  // Without remote, one address outside loopback is enough to refuse the host, even if another of
  // its addresses is local. That is why the loop goes through every entry instead of stopping at
  // the first.
  for (const auto& entry : found) {
    const auto address = entry.endpoint().address();
    if (!remote && !address.is_loopback()) {
      throw usage_error("'" + d.host + "' (" + address.to_string() +
                        ") is not this machine; to send there, add --remote");
    }
    if (!chosen || (chosen->address().is_v6() && address.is_v4())) chosen = entry.endpoint();
  }
  return *chosen;
}

// A liblo destination, freed with it.
class osc_destination {
 public:
  // liblo gets the numeric address that destination_endpoint checked, not the host name, so it
  // cannot look the name up again and reach a different machine.
  explicit osc_destination(const asio::ip::udp::endpoint& to)
      : address_(
            lo_address_new(to.address().to_string().c_str(), std::to_string(to.port()).c_str())) {
    if (address_ == nullptr) throw command_failed("cannot open an OSC destination");
  }
  ~osc_destination() { lo_address_free(address_); }
  // Not copyable, because two owners would both free address_.
  osc_destination(const osc_destination&) = delete;
  osc_destination& operator=(const osc_destination&) = delete;

  // Returns "" when the bundle went out, else why not.
  std::string send(const osc_bundle& b) {
    // Checked before liblo is called, so an oversized bundle always has this same reason and is
    // counted under one heading: 65507 bytes may go, 65508 may not.
    if (b.size() > max_datagram) return "larger than a datagram";
    if (lo_send_bundle(address_, b.get()) >= 0) return "";
    // An empty string means success to the caller, so a failure without a text from liblo must
    // still return something.
    const char* why = lo_address_errstr(address_);
    return why != nullptr && *why != '\0' ? why : "the send failed";
  }

 private:
  lo_address address_;
};

// Counts of what went wrong, reported on err once a second at most and once at the end.
class trouble_report {
 public:
  trouble_report(std::ostream& err, std::string what) : err_(err), what_(std::move(what)) {}

  // Reasons are matched by their whole text and printed in the order they first came up. Keep them
  // to a few fixed phrases: a text that varies with each failure would add an entry every time and
  // lengthen every report. A count of zero adds no entry, so callers can pass a tally unchecked.
  void count(const std::string& reason, std::uint64_t n = 1) {
    if (n == 0) return;
    for (auto& [r, c] : counts_) {
      if (r == reason) {
        c += n;
        maybe_report();
        return;
      }
    }
    counts_.emplace_back(reason, n);
    maybe_report();
  }
  // reported_at_ moves on even when report() finds nothing new to print. In a loop that calls this
  // while idle, a new problem can therefore wait up to one interval before it is shown.
  void maybe_report() {
    const double now = navo::local_clock();
    if (now - reported_at_ < report_interval_seconds) return;
    report();
    reported_at_ = now;
  }
  // Prints "navo osc: 3 bundles not sent (larger than a datagram: 3)" when anything changed.
  void report() {
    std::uint64_t total = 0;
    std::string detail;
    for (const auto& [reason, n] : counts_) {
      total += n;
      detail += (detail.empty() ? "" : ", ") + reason + ": " + std::to_string(n);
    }
    // Counts only grow, so an equal total means nothing was added since the last print. The totals
    // run from the start: 3 failures and then 2 more print as 3 and then 5. The closing report()
    // stays silent if the last print already covered everything.
    if (total == reported_total_) return;
    reported_total_ = total;
    err_ << "navo osc: " << total << ' ' << what_ << " (" << detail << ")\n" << std::flush;
  }

 private:
  std::ostream& err_;
  std::string what_;
  std::vector<std::pair<std::string, std::uint64_t>> counts_;
  std::uint64_t reported_total_ = 0;
  // Far enough in the past for the first maybe_report to pass, whatever value local_clock() begins
  // at.
  double reported_at_ = -1e300;
};

// The offset of the stream's clock, refreshed now and then and after a recovery.
class clock_mapping {
 public:
  // Without a first offset no sample could be tagged, so a timeout here ends the command. Later
  // timeouts, in tag_of, are tolerated because an earlier offset exists by then.
  explicit clock_mapping(navo::stream_inlet& inlet) : inlet_(inlet) {
    try {
      correction_ = inlet_.time_correction(5.0);
    } catch (const navo::timeout_error&) {
      throw command_failed("cannot estimate the stream's clock offset");
    }
    refreshed_at_ = navo::local_clock();
    recoveries_ = inlet_.recoveries();
  }
  // Returns the time tag of a sample stamped on the stream's clock.
  osc_time_tag tag_of(double stamp) {
    const double now = navo::local_clock();
    const bool recovered = inlet_.recoveries() != recoveries_;
    // A recovery may have brought a source with another clock, so it forces a refresh at once
    // instead of waiting for the interval.
    if (recovered || now - refreshed_at_ >= correction_refresh_seconds) {
      try {
        // This call holds up the sending. A routine refresh may take half a second because the old
        // offset is still usable; after a recovery it gets the full 5 seconds.
        correction_ = inlet_.time_correction(recovered ? 5.0 : 0.5);
        recoveries_ = inlet_.recoveries();
      } catch (const navo::timeout_error&) {
        // Keep the last offset; the next sample tries again.
      }
      // Set after a timeout too, so a failed routine refresh is next tried after the interval.
      // After a failed recovery refresh recoveries_ still differs, and the very next sample tries
      // again.
      refreshed_at_ = now;
    }
    // Adding the offset moves the stamp onto this machine's local clock: 100.0 with an offset of
    // 2.5 is 102.5. The second argument then carries it to wall time, which time tags count in; it
    // is obtained for each tag, not kept from the start.
    return time_tag_of(stamp + correction_, wall_minus_local_ns());
  }

 private:
  navo::stream_inlet& inlet_;
  double correction_ = 0.0;
  double refreshed_at_ = 0.0;
  std::uint64_t recoveries_ = 0;
};

// pulled counts samples received and sent counts bundles that went out; the difference is what
// trouble_report counted.
struct send_counts {
  std::uint64_t pulled = 0;
  std::uint64_t sent = 0;
};

// Pulls samples and sends each as made by make(sample, tag) until the stream ends or a stop
// signal; returns the exit status.
template <class T, class Make>
int bridge_out(navo::stream_inlet& inlet, osc_destination& to, Make make, std::ostream& err,
               const std::function<void(osc_destination&, osc_time_tag)>& at_end) {
  // The constructor waits for the first clock offset, so no sample is pulled before one is known.
  clock_mapping clock(inlet);
  trouble_report trouble(err, "bundles not sent");
  send_counts counts;
  std::uint64_t lost_reported = 0;
  std::vector<T> sample;
  int status = exit_ok;
  for (;;) {
    double stamp = 0.0;
    try {
      // No timeout is given: the wait ends with a sample, a stop signal or the loss of the stream.
      stamp = pull_until_stopped(inlet, sample, std::nullopt);
    } catch (const navo::lost_error&) {
      err << "navo osc: the stream ended after " << counts.pulled << " samples received\n";
      status = exit_failed;
      break;
    }
    // Tested before sample and stamp are used, so a pull cut short by a signal neither counts nor
    // sends anything.
    if (stop_signals::requested()) {
      status = stop_signals::exit_status();
      break;
    }
    ++counts.pulled;
    // lost_samples() is a running total, so only its growth is printed: going from 4 to 7 reports
    // 3 lost, 7 in all.
    if (const auto lost = inlet.lost_samples(); lost > lost_reported) {
      err << "navo osc: " << lost - lost_reported << " samples lost (" << lost << " in all)\n";
      lost_reported = lost;
    }
    const osc_bundle bundle = make(sample, clock.tag_of(stamp));
    const std::string why = to.send(bundle);
    if (why.empty()) {
      ++counts.sent;
    } else {
      trouble.count(why);
    }
  }
  // Both ways out of the loop lead here, so receivers get the closing bundle after a stop and
  // after a loss. No sample gives it a time, so it is tagged with the present moment. It is not
  // included in the count of bundles sent.
  if (at_end) at_end(to, time_tag_of(navo::local_clock(), wall_minus_local_ns()));
  trouble.report();
  err << "navo osc: " << counts.sent << " bundles sent\n";
  return status;
}

int run_send(const stream_selector& selector, const host_port& d, bool remote, std::ostream& err) {
  // The destination is settled first, so a wrong host is reported without first waiting for the
  // stream to be found.
  const auto endpoint = destination_endpoint(d, remote);
  stop_signals signals;
  const auto found = resolve(selector);
  navo::stream_inlet inlet(found);
  navo::stream_info info = found;
  try {
    // The resolved info stands in until the inlet delivers the stream's own, whose description
    // read_mocap_layout needs. The wait is at least 2 seconds even if --wait asks for less.
    info = inlet.info(std::max(2.0, selector.wait_seconds));
  } catch (const navo::timeout_error&) {
    throw command_failed("stream " + selector.describe() + " did not answer in time");
  } catch (const navo::lost_error& e) {
    throw command_failed(lost_before_answer(selector, found, e));
  }
  osc_destination to(endpoint);
  const std::string where = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());

  const bool numeric = info.channel_format() != navo::channel_format_t::string;
  // Skeletons are sent as floats, so a Mocap stream of strings takes the plain path below. So does
  // one whose layout yields no blocks, after a message saying so.
  if (info.type() == "Mocap" && numeric) {
    mocap_layout layout = read_mocap_layout(info);
    for (const auto& p : layout.problems) err << "navo osc: " << p << '\n';
    if (!layout.blocks.empty()) {
      err << "navo osc: sending " << info.name() << " to " << where << " as skeletons ("
          << layout.blocks.size() << " people of " << layout.blocks.front().joints.size()
          << " joints at most)\n"
          << std::flush;
      // Both lambdas refer to this one bundler, because farewell() needs the record of who is
      // present that bundle() keeps. It outlives them, as bridge_out returns before it is
      // destroyed. Samples are pulled as float whatever numeric format the stream has, since
      // bundle() takes floats.
      mocap_bundler bundler(std::move(layout));
      return bridge_out<float>(
          inlet, to,
          [&](const std::vector<float>& s, osc_time_tag tag) { return bundler.bundle(s, tag); },
          err, [&](osc_destination& out, osc_time_tag tag) { out.send(bundler.farewell(tag)); });
    }
    err << "navo osc: the description names no joints; sending every channel instead\n";
  }
  const std::string address = stream_address(info.name());
  err << "navo osc: sending " << info.name() << " to " << where << " as " << address << '\n'
      << std::flush;
  // Only the type of value matters: it picks the sample type that is pulled and the
  // channels_bundle instantiation, so integers and doubles reach OSC without passing through
  // float. The empty function means there is no closing bundle.
  return navo::with_channel_type(info.channel_format(), [&](auto value) {
    using T = decltype(value);
    return bridge_out<T>(
        inlet, to,
        [&](const std::vector<T>& s, osc_time_tag tag) { return channels_bundle(address, s, tag); },
        err, {});
  });
}

// A UDP socket bound to one address, read with the kernel's count of datagrams it dropped
// because the socket's buffer was full.
class datagram_socket {
 public:
  // The protocol comes from the address, and a failed open skips the bind so that ec keeps the
  // first error.
  datagram_socket(const asio::ip::address& address, unsigned short port) : socket_(io_) {
    const asio::ip::udp::endpoint at(address, port);
    boost::system::error_code ec;
    socket_.open(at.protocol(), ec);
    if (!ec) socket_.bind(at, ec);
    if (ec) {
      throw command_failed("cannot listen on " + address.to_string() + ":" + std::to_string(port) +
                           ": " + ec.message());
    }
    const int on = 1;
    // Linux only; without it nothing is counted, and nothing else changes.
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  }
  // Asks the socket, not the constructor's argument, so port 0 gives the port the system picked.
  unsigned short port() const { return socket_.local_endpoint().port(); }

  // Waits up to timeout_ms for a datagram; returns its size (0 with none), with truncated
  // set when it was larger than the buffer.
  std::size_t receive(std::vector<std::uint8_t>& buffer, int timeout_ms, bool& truncated) {
    truncated = false;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    // A timeout and a poll interrupted by a signal both return 0, which takes the caller back to
    // its stop check.
    if (::poll(&p, 1, timeout_ms) <= 0) return 0;
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // MSG_DONTWAIT is needed although poll reported data: Linux may still discard the datagram,
    // for a bad checksum for instance, and a blocking read would then hang past the timeout.
    const ssize_t n = ::recvmsg(socket_.native_handle(), &m, MSG_DONTWAIT);
    if (n < 0) return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        // The kernel's figure is a running total for the socket, so it replaces dropped_ and is
        // not added to it. It arrives along with a datagram, so drops become visible only with the
        // next one received.
        std::memcpy(&dropped_, CMSG_DATA(c), sizeof dropped_);
      }
    }
    // The flag is the only sign of a cut datagram: n is then just the size of the buffer.
    truncated = (m.msg_flags & MSG_TRUNC) != 0;
    return static_cast<std::size_t>(n);
  }
  // Returns how many datagrams the kernel dropped for a full buffer, as of the last receipt.
  std::uint32_t dropped() const { return dropped_; }

 private:
  // Declared before socket_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::uint32_t dropped_ = 0;
};

int run_listen(unsigned short port, const std::string& name, bool remote, const std::string& accept,
               bool use_time_tags, std::ostream& out, std::ostream& err) {
  const auto bind_to = remote ? asio::ip::address(asio::ip::address_v4::any())
                              : asio::ip::address(asio::ip::address_v4::loopback());
  // Bound before the outlet exists, so a port already in use fails without a stream being
  // announced. It also fixes the port that goes into the source id and the description when 0 was
  // asked for.
  datagram_socket socket(bind_to, port);
  const std::string where = bind_to.to_string() + ":" + std::to_string(socket.port());

  navo::stream_info info(name, "Markers", 2, navo::irregular_rate, navo::channel_format_t::string,
                         "osc.udp://" + where);
  auto channels = info.desc().append_child("channels");
  channels.append_child("channel")
      .append_child_value("label", "address")
      .append_child_value("type", "OscAddress");
  channels.append_child("channel")
      .append_child_value("label", "arguments")
      .append_child_value("type", "OscArguments")
      .append_child_value("unit", "json");
  info.desc()
      .append_child("osc")
      .append_child_value("listen", where)
      .append_child_value("accept", accept);
  stop_signals signals;
  // Made once the description is complete, as the outlet is built from info.
  navo::stream_outlet outlet(info);
  out << "navo osc: listening on " << where << ", publishing " << name << " (Ctrl-C stops)"
      << std::endl;

  trouble_report trouble(err, "packets or messages not taken");
  // One byte more than the largest payload, so a datagram of full size fits with room to spare.
  std::vector<std::uint8_t> buffer(max_datagram + 1);
  std::vector<std::string> row(2);
  std::uint64_t received = 0;
  std::uint32_t dropped_seen = 0;
  while (!stop_signals::requested()) {
    bool truncated = false;
    // The 100 ms limit bounds how long a stop signal waits on a quiet socket, and lets held-back
    // counts be printed while nothing arrives.
    const std::size_t n = socket.receive(buffer, 100, truncated);
    if (socket.dropped() != dropped_seen) {
      // Unsigned subtraction stays right when the 32-bit total wraps: from 4294967295 to 2 it
      // gives 3.
      trouble.count("dropped for a full socket buffer", socket.dropped() - dropped_seen);
      dropped_seen = socket.dropped();
    }
    if (n == 0) {
      trouble.maybe_report();
      continue;
    }
    // Read straight after the receipt, ahead of the parsing, since it becomes the stamp of every
    // message without a usable time tag.
    const double now = navo::local_clock();
    if (truncated) {
      trouble.count("malformed packets");
      continue;
    }
    const osc_datagram d =
        read_datagram(buffer.data(), n, now, wall_minus_local_ns(), accept, use_time_tags);
    if (d.malformed) trouble.count("malformed packets");
    // Zero when nothing was refused or the datagram was malformed, and count() then does nothing.
    trouble.count("addresses outside " + accept, d.refused);
    for (const auto& r : d.rows) {
      // The order matches the two channels described above, address and then arguments.
      row[0] = r.address;
      row[1] = r.arguments;
      outlet.push_sample(row, r.stamp);
      ++received;
    }
  }
  trouble.report();
  err << "navo osc: " << received << " messages published\n";
  return stop_signals::exit_status();
}

}  // namespace

// Checks the combination of options before any socket or stream is opened, then hands over to
// run_listen or run_send, whose result is the exit status.
int run_osc(const arguments& args, std::ostream& out, std::ostream& err) {
  po::options_description options("Options");
  po::positional_options_description positional;
  add_selector_options(options, positional);
  options.add_options()(
      "to", po::value<std::string>()->value_name("[HOST:]PORT"),
      "send the stream as OSC bundles to this port (host 127.0.0.1 unless named)")(
      "listen", po::value<unsigned short>()->value_name("PORT"),
      "receive OSC on this UDP port (0 picks one) and publish it as a stream")(
      "accept", po::value<std::string>()->value_name("PREFIX")->default_value("/"),
      "with --listen: take only messages whose address starts with PREFIX")(
      "receipt-stamps",
      "with --listen: stamp every message on receipt, not by its bundle's time tag")(
      "remote",
      "allow another machine: send to a host that is not this one, or listen on every interface");
  po::variables_map vm;
  if (!parse_command_line(
          args, options, positional,
          "navo osc (NAME | --uid UID | --source-id ID) --to [HOST:]PORT [--wait SECONDS] "
          "[--remote]\n"
          "       navo osc --listen PORT --name NAME [--accept PREFIX] [--receipt-stamps] "
          "[--remote]\n"
          "                [--help] [--version]",
          "Bridge OSC. With --to, send one stream as OSC: one bundle per sample, time-tagged\n"
          "with the sample's capture time on this machine's clock; a Mocap stream as\n"
          "/orvessa/<tracking id>/<Joint> messages per person, any other stream as one\n"
          "/navo/<name> message per sample (docs/osc.md). With --listen, publish the OSC\n"
          "messages that arrive as a stream of text (address, arguments as JSON), stamped by\n"
          "their bundle's time tag or on receipt. Loopback only unless --remote. Runs until\n"
          "the stream ends (1), or Ctrl-C (130) or SIGTERM (143).",
          out, vm)) {
    return exit_ok;
  }
  const bool remote = vm.count("remote") != 0;
  const bool to = vm.count("to") != 0;
  const bool listen = vm.count("listen") != 0;
  // Equal means both were given or neither was.
  if (to == listen) throw usage_error("give either --to [HOST:]PORT or --listen PORT");
  if (listen) {
    if (vm.count("name") == 0)
      throw usage_error("--listen needs --name NAME for the stream it publishes");
    // NAME (or --name) is the selector's option; with --listen it names the stream published.
    if (vm.count("uid") != 0 || vm.count("source-id") != 0) {
      throw usage_error("--listen publishes a stream of its own; it takes no stream to send");
    }
    const std::string name = vm["name"].as<std::string>();
    if (name.empty()) throw usage_error("--name needs a name");
    const std::string accept = vm["accept"].as<std::string>();
    if (accept.empty() || accept.front() != '/')
      throw usage_error("--accept takes an address prefix starting with '/'");
    return run_listen(vm["listen"].as<unsigned short>(), name, remote, accept,
                      vm.count("receipt-stamps") == 0, out, err);
  }
  // --accept has a default and so is always present in vm; defaulted() tells whether the user
  // typed it.
  if (vm.count("receipt-stamps") != 0 || !vm["accept"].defaulted()) {
    throw usage_error("--accept and --receipt-stamps go with --listen");
  }
  const stream_selector selector = selector_from(vm);
  return run_send(selector, parse_destination(vm["to"].as<std::string>()), remote, err);
}

}  // namespace navo_cli
