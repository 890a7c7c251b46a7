/*
 * Measures a live stream and reports on it once a second. run_hz() pulls samples one at a time and
 * hands each stamp, arrival time and latency to a rate_window, which drops the oldest entry when
 * full and computes its figures afresh for each report. Each wait for a sample is limited to the
 * time left until the next report, so reports also appear while the stream is silent. Figures that
 * cannot be computed stay empty through to the printers, which show them as a dash or as null.
 */
#include "hz.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

#include <nlohmann/json.hpp>

#include "background.hpp"
#include "commands.hpp"
#include "format.hpp"
#include "navo/clock.hpp"
#include "navo/error.hpp"
#include "navo/inlet.hpp"
#include "pull.hpp"
#include "select.hpp"

namespace po = boost::program_options;

namespace navo_cli {

namespace {
// Samples that arrive within this of the one before came together, as one chunk.
constexpr double burst_gap = 0.001;
}  // namespace

// A smaller size is raised to 2 because a single entry has no interval to measure.
rate_window::rate_window(std::size_t size) : size_(std::max<std::size_t>(size, 2)) {}

void rate_window::add(double stamp, double received, std::optional<double> latency) {
  entries_.push_back({stamp, received, latency});
  if (entries_.size() > size_) entries_.pop_front();
}

rate_figures rate_window::figures(std::uint64_t lost) const {
  rate_figures f;
  f.samples = entries_.size();
  f.lost = lost;
  double latency_sum = 0.0;
  std::size_t latencies = 0;
  for (const entry& e : entries_) {
    if (e.latency) {
      latency_sum += *e.latency;
      ++latencies;
    }
  }
  // The divisor counts just the samples that had a latency, so those received before the clock
  // correction was known do not drag the mean towards zero.
  if (latencies > 0 && latency_sum >= 0.0) f.latency = latency_sum / double(latencies);
  // Leaves every interval figure empty, and keeps the subtraction below from giving a zero divisor
  // or, for an empty window, wrapping round.
  if (entries_.size() < 2) return f;
  const std::size_t intervals = entries_.size() - 1;
  // Mean and standard deviation of the intervals of one field of the entries.
  const auto spread = [&](double entry::*field, double& mean, double& lo, double& hi) {
    // The member pointer lets the same arithmetic serve both stamps and arrivals. Stamps 0, 1 and
    // 3 give intervals 1 and 2: mean 1.5, lo 1, hi 2, and a deviation of 0.5, as the squares are
    // divided by the number of intervals. A second pass is needed because the mean must be known
    // first.
    double sum = 0.0;
    lo = INFINITY;
    hi = -INFINITY;
    for (std::size_t i = 1; i < entries_.size(); ++i) {
      const double d = entries_[i].*field - entries_[i - 1].*field;
      sum += d;
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    mean = sum / double(intervals);
    double square_sum = 0.0;
    for (std::size_t i = 1; i < entries_.size(); ++i) {
      const double d = entries_[i].*field - entries_[i - 1].*field - mean;
      square_sum += d * d;
    }
    return std::sqrt(square_sum / double(intervals));
  };
  double mean = 0, lo = 0, hi = 0;
  f.jitter = spread(&entry::stamp, mean, lo, hi);
  f.mean_interval = mean;
  f.min_interval = lo;
  f.max_interval = hi;
  // Stamps that are all equal, or that run backwards overall, have no meaningful rate, so it stays
  // empty.
  if (mean > 0.0) f.rate = 1.0 / mean;
  double arrival_mean = 0;
  // This call overwrites lo and hi, so the stamp extremes must already be stored in f.
  f.arrival_jitter = spread(&entry::received, arrival_mean, lo, hi);
  // The first sample opens a burst and each gap above burst_gap opens another, so ten samples in
  // two chunks give a size of 5. The gap is taken from the sample just before, so a burst as a
  // whole may last longer than burst_gap.
  std::size_t bursts = 1;
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i].received - entries_[i - 1].received > burst_gap) ++bursts;
  }
  f.burst_size = double(entries_.size()) / double(bursts);
  return f;
}

namespace {

// Refreshes once a second, as the figures are read by a person.
constexpr double report_interval = 1.0;

std::string milliseconds(const std::optional<double>& seconds) {
  if (!seconds) return "—";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f ms", *seconds * 1000.0);
  return text;
}

std::string burst_text(const std::optional<double>& size) {
  if (!size) return "—";
  char text[48];
  std::snprintf(text, sizeof text, "%.1f a burst", *size);
  return text;
}

void print_text(std::ostream& out, const rate_figures& f) {
  // The dash stays in place unless a rate is known.
  char rate[32] = "—";
  if (f.rate) std::snprintf(rate, sizeof rate, "%.2f Hz", *f.rate);
  // std::endl flushes, so each report reaches a pipe or log file at once instead of waiting for a
  // buffer to fill.
  out << "rate " << rate << "  interval mean " << milliseconds(f.mean_interval) << " min "
      << milliseconds(f.min_interval) << " max " << milliseconds(f.max_interval) << "  jitter "
      << milliseconds(f.jitter) << "  latency " << milliseconds(f.latency) << "  lost " << f.lost
      << "  arriving " << burst_text(f.burst_size) << " jitter " << milliseconds(f.arrival_jitter)
      << "  (" << f.samples << " samples)" << std::endl;
}

// Times stay in seconds and are not rounded here, unlike the milliseconds of the text form.
// Unknown figures keep their key with a null value, so each report has the same set of keys.
void print_json(std::ostream& out, const rate_figures& f) {
  const auto value = [](const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  nlohmann::ordered_json j;
  j["samples"] = f.samples;
  j["rate_hz"] = value(f.rate);
  j["interval_mean_s"] = value(f.mean_interval);
  j["interval_min_s"] = value(f.min_interval);
  j["interval_max_s"] = value(f.max_interval);
  j["jitter_s"] = value(f.jitter);
  j["latency_s"] = value(f.latency);
  j["lost"] = f.lost;
  j["burst_size_mean"] = value(f.burst_size);
  j["arrival_jitter_s"] = value(f.arrival_jitter);
  out << j.dump() << std::endl;
}

}  // namespace

int run_hz(const arguments& args, std::ostream& out, std::ostream& err) {
  po::options_description options("Options");
  po::positional_options_description positional;
  add_selector_options(options, positional);
  options.add_options()("window", po::value<long long>()->value_name("N")->default_value(100),
                        "measure over the latest N samples")(
      "reports", po::value<long long>()->value_name("N"), "stop after N reports")(
      "json", "print one JSON object a report");
  po::variables_map vm;
  if (!parse_command_line(
          args, options, positional,
          "navo hz (NAME | --uid UID | --source-id ID) [--wait SECONDS] [--window N]\n"
          "                 [--reports N] [--json] [--help] [--version]",
          "Print, once a second, one stream's rate over the latest samples from their time\n"
          "stamps, the mean, shortest and longest interval between stamps, the jitter\n"
          "(standard deviation of the intervals), the latency from push to receipt on this\n"
          "machine's clock, the samples lost, and how they arrived: how many came together\n"
          "(a producer pushing chunks delivers them at once) and the jitter of the arrivals.\n"
          "A figure not known yet reads \"—\" (null in JSON). Runs until the\n"
          "stream ends (status 1), --reports reports were printed (0), or Ctrl-C (130) or\n"
          "SIGTERM (143).",
          out, vm)) {
    return exit_ok;
  }
  const stream_selector selector = selector_from(vm);
  const long long window = vm["window"].as<long long>();
  // Checked while still signed, since a negative number cast to std::size_t for rate_window would
  // become a huge window.
  if (window < 2 || window > 100000) throw bad_number("window", std::to_string(window));
  // Zero stands for no limit, which the end of the loop tests for.
  const std::uint64_t reports = vm.count("reports") != 0 ? positive_count(vm, "reports") : 0;
  const bool json = vm.count("json") != 0;

  stop_signals signals;
  // No recovery, as for echo: figures from another producer would be figures of another stream.
  navo::stream_inlet inlet(resolve(selector), 360, false);
  rate_window figures(static_cast<std::size_t>(window));
  std::vector<double> sample;
  std::optional<double> correction;
  std::uint64_t printed = 0;
  std::uint64_t received = 0;
  double next_report = navo::local_clock() + report_interval;
  for (;;) {
    double stamp = 0.0;
    try {
      // The wait ends when the next report is due. The floor of one millisecond keeps the timeout
      // positive when that moment has already passed.
      stamp = pull_until_stopped(
          inlet, sample, std::optional<double>(std::max(0.001, next_report - navo::local_clock())));
    } catch (const navo::lost_error&) {
      // Goes to err, so out carries nothing but reports for a program that reads them.
      err << "navo hz: the stream ended after " << received << " samples received\n";
      return exit_failed;
    } catch (const std::invalid_argument&) {
      throw command_failed("the stream carries text; its rate can be watched with `navo echo`");
    }
    if (stop_signals::requested()) return stop_signals::exit_status();
    // Read straight after the pull, because it serves as the sample's arrival time as well as the
    // clock for the report below.
    const double now = navo::local_clock();
    // A stamp of 0.0 means that the wait ended without a sample. The report check further down
    // must still run in that case.
    if (stamp != 0.0) {
      ++received;
      // Asked for again with each sample until one attempt succeeds, then kept for the rest of the
      // run.
      if (!correction) {
        try {
          correction = inlet.time_correction(0.0);
        } catch (const navo::timeout_error&) {
          // Not estimated yet; latency stays unknown until it is.
        }
      }
      // Adding the correction moves the stamp onto this machine's clock. With now 100.0, stamp
      // 40.0 and correction 59.99, the latency is 0.01 s.
      figures.add(stamp, now,
                  correction ? std::optional<double>(now - (stamp + *correction)) : std::nullopt);
    }
    if (now >= next_report) {
      const rate_figures f = figures.figures(inlet.lost_samples());
      json ? print_json(out, f) : print_text(out, f);
      // Stepping from the due time rather than from now keeps the reports from drifting. A report
      // due at 10.0 and printed at 10.2 is followed by one at 11.0. After a stall until 12.5 the
      // step gives 11.0, already past, so the next is set to 13.5 and no backlog is printed.
      next_report += report_interval;
      if (next_report < now) next_report = now + report_interval;
      if (reports != 0 && ++printed >= reports) return exit_ok;
    }
  }
}

}  // namespace navo_cli
