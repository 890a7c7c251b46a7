#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>

#include "background.hpp"
#include "channels.hpp"
#include "commands.hpp"
#include "format.hpp"
#include "navo/clock.hpp"
#include "navo/common.hpp"
#include "navo/error.hpp"
#include "navo/inlet.hpp"
#include "pull.hpp"
#include "select.hpp"

namespace po = boost::program_options;

namespace navo_cli {
namespace {

enum class output_style { text, json, csv };

struct echo_options {
  stream_selector selector;
  std::uint64_t count = 0;  // 0: until the stream ends
  std::uint64_t every = 1;
  bool corrected = false;
  output_style style = output_style::text;
  std::optional<double> timeout;        // give up when no sample arrives for this long
  std::optional<std::string> channels;  // --channels LIST
};

// How often --corrected asks the inlet for a fresh clock offset; the inlet refines it in the
// background, so this only picks up drift.
constexpr double correction_refresh_seconds = 5.0;

std::string value_text(float v, output_style style) {
  return style == output_style::json && !std::isfinite(v) ? "null" : format_number(v);
}
std::string value_text(double v, output_style style) {
  return style == output_style::json && !std::isfinite(v) ? "null" : format_number(v);
}
std::string value_text(std::int64_t v, output_style) {
  return std::to_string(v);
}
std::string value_text(const std::string& v, output_style style) {
  return style == output_style::csv ? csv_field(v) : json_string(v);
}

class sample_printer {
 public:
  // Prints the channels `columns` of each sample, labelled by labels[column].
  sample_printer(std::ostream& out, output_style style, const std::vector<std::string>& labels,
                 std::vector<std::size_t> columns)
      : out_(out), style_(style), columns_(std::move(columns)) {
    for (const auto c : columns_) labels_.push_back(labels[c]);
    if (style_ == output_style::json) {
      for (auto& l : labels_) l = json_string(l);
    }
    if (style_ == output_style::text) {
      for (auto& l : labels_) l = printable(l);
    }
    if (style_ == output_style::csv) {
      out_ << "timestamp";
      for (const auto& l : labels_) out_ << ',' << csv_field(l);
      out_ << '\n';
    }
  }

  template <class T>
  void print(double timestamp, const std::vector<T>& sample) {
    std::string line;
    switch (style_) {
      case output_style::text:
        line = format_timestamp(timestamp);
        for (std::size_t i = 0; i < columns_.size(); ++i) {
          line +=
              (i == 0 ? "  " : " ") + labels_[i] + '=' + value_text(sample[columns_[i]], style_);
        }
        break;
      case output_style::json:
        line = "{\"timestamp\":" + format_timestamp(timestamp) + ",\"values\":{";
        for (std::size_t i = 0; i < columns_.size(); ++i) {
          line += (i == 0 ? "" : ",") + labels_[i] + ':' + value_text(sample[columns_[i]], style_);
        }
        line += "}}";
        break;
      case output_style::csv:
        line = format_timestamp(timestamp);
        for (const auto c : columns_) line += ',' + value_text(sample[c], style_);
        break;
    }
    // One flush a line, so a pipe or a terminal sees each sample as it arrives.
    out_ << line << '\n' << std::flush;
  }

 private:
  std::ostream& out_;
  output_style style_;
  std::vector<std::size_t> columns_;
  std::vector<std::string> labels_;
};

// Runs the pull loop and returns the exit status. received counts pulled samples and printed those
// shown; --count limits the latter. With every 3 and count 2, the first and fourth samples are
// printed and the loop ends after four pulls.
template <class T>
int echo_samples(navo::stream_inlet& inlet, const echo_options& opt, sample_printer& printer,
                 std::ostream& err) {
  std::vector<T> sample;
  std::uint64_t received = 0;
  std::uint64_t printed = 0;
  std::uint64_t lost_reported = 0;
  double correction = 0.0;
  bool have_correction = false;
  double correction_at = 0.0;
  while (opt.count == 0 || printed < opt.count) {
    double timestamp = 0.0;
    try {
      timestamp = pull_until_stopped(inlet, sample, opt.timeout);
    } catch (const navo::lost_error&) {
      // The same ending whether or not --count was given: the stream stopped first.
      err << "navo echo: the stream ended after " << received << " samples received\n";
      return exit_failed;
    }
    // Tested before the zero stamp, so a wait cut short by a signal ends with that signal's status
    // rather than as a timeout.
    if (stop_signals::requested()) return stop_signals::exit_status();
    // A zero stamp stands for no sample; reading *opt.timeout relies on that happening only when a
    // timeout was set.
    if (timestamp == 0.0) {
      throw command_failed("no sample within " + format_number(*opt.timeout) + " s");
    }
    // The inlet's figure is a running total, so only its growth is reported: a rise from 3 to 5
    // prints 2 lost, 5 in all. This comes before the --every test so that skipped samples report
    // losses too.
    if (const auto lost = inlet.lost_samples(); lost > lost_reported) {
      err << "navo echo: " << lost - lost_reported << " samples lost (" << lost << " in all)\n";
      lost_reported = lost;
    }
    // The old count is tested, so the first sample is printed whatever K is.
    if (received++ % opt.every != 0) continue;
    if (opt.corrected) {
      const double now = navo::local_clock();
      if (!have_correction || now - correction_at >= correction_refresh_seconds) {
        try {
          // The first estimate may take 5 s, since nothing can be printed without it; later ones
          // get 0.5 s, as an older offset is at hand.
          correction = inlet.time_correction(have_correction ? 0.5 : 5.0);
        } catch (const navo::timeout_error&) {
          // Keep the last offset; with none yet the stamps cannot be mapped.
          if (!have_correction) throw command_failed("cannot estimate the stream's clock offset");
        }
        have_correction = true;
        // Also reached after a tolerated timeout, so the next attempt comes a full refresh
        // interval later instead of delaying every sample.
        correction_at = now;
      }
    }
    // correction stays 0.0 without --corrected, which leaves the producer's stamp as it came.
    printer.print(timestamp + correction, sample);
    ++printed;
  }
  return exit_ok;
}

}  // namespace

int run_echo(const arguments& args, std::ostream& out, std::ostream& err) {
  po::options_description options("Options");
  po::positional_options_description positional;
  add_selector_options(options, positional);
  options.add_options()("count", po::value<long long>()->value_name("N"),
                        "stop after printing N samples")(
      "every", po::value<long long>()->value_name("K")->default_value(1),
      "print only every K-th sample")(
      "corrected", "print time stamps on this machine's clock rather than the producer's")(
      "timeout", po::value<double>()->value_name("SECONDS"),
      "fail when no sample arrives for this long (default: wait)")(
      "channels", po::value<std::string>()->value_name("LIST"),
      "print only these channels: labels or indices from 0, and ranges (0-3,Head_X)")(
      "json", "print one JSON object per sample")("csv", "print CSV with a header line");
  po::variables_map vm;
  if (!parse_command_line(
          args, options, positional,
          "navo echo (NAME | --uid UID | --source-id ID) [--wait SECONDS] [--count N]\n"
          "                 [--every K] [--corrected] [--timeout SECONDS] [--channels LIST]\n"
          "                 [--json | --csv] [--help] [--version]",
          "Print one stream's samples as they arrive, one a line, with their time stamps and\n"
          "the channel labels of the description document. Lost samples are reported on\n"
          "standard error. Runs until --count samples were printed (status 0), the stream\n"
          "ends (1, with the number of samples received), or Ctrl-C (130) or SIGTERM (143).",
          out, vm)) {
    return exit_ok;
  }
  echo_options opt;
  opt.selector = selector_from(vm);
  if (vm.count("count") != 0) opt.count = positive_count(vm, "count");
  opt.every = positive_count(vm, "every");
  opt.corrected = vm.count("corrected") != 0;
  if (vm.count("json") != 0 && vm.count("csv") != 0)
    throw usage_error("--json and --csv exclude each other");
  if (vm.count("json") != 0) opt.style = output_style::json;
  if (vm.count("csv") != 0) opt.style = output_style::csv;
  if (vm.count("channels") != 0) opt.channels = vm["channels"].as<std::string>();
  if (vm.count("timeout") != 0) {
    opt.timeout = vm["timeout"].as<double>();
    if (!(*opt.timeout > 0.0)) throw usage_error("--timeout must be more than 0 seconds");
  }

  stop_signals signals;
  const auto found = resolve(opt.selector);
  // No recovery: when the producer goes, echo says so and stops instead of waiting silently.
  navo::stream_inlet inlet(found, 360, false);
  navo::stream_info info = found;
  try {
    info = inlet.info(std::max(2.0, opt.selector.wait_seconds));
  } catch (const navo::timeout_error&) {
    throw command_failed("stream " + opt.selector.describe() + " did not answer in time");
  } catch (const navo::lost_error& e) {
    throw command_failed(lost_before_answer(opt.selector, found, e));
  }
  const auto labels = channel_labels(info);
  std::vector<std::size_t> columns;
  if (opt.channels) {
    columns = select_channels(*opt.channels, labels);
  } else {
    for (std::size_t c = 0; c < labels.size(); ++c) columns.push_back(c);
  }
  sample_printer printer(out, opt.style, labels, std::move(columns));
  switch (info.channel_format()) {
    case navo::channel_format_t::float32:
      return echo_samples<float>(inlet, opt, printer, err);
    case navo::channel_format_t::double64:
      return echo_samples<double>(inlet, opt, printer, err);
    case navo::channel_format_t::string:
      return echo_samples<std::string>(inlet, opt, printer, err);
    default:
      return echo_samples<std::int64_t>(inlet, opt, printer, err);
  }
}

}  // namespace navo_cli
