/*
 * Implements the show command: it parses the options, resolves the selector to one stream, fetches
 * that stream's full declaration through a short-lived inlet, and prints it as a table or as XML.
 * A stream that is missing, ambiguous, silent or lost leaves as an exception before any of the
 * declaration is written.
 */
#include <algorithm>
#include <ostream>

#include "commands.hpp"
#include "format.hpp"
#include "navo/common.hpp"
#include "navo/error.hpp"
#include "navo/inlet.hpp"
#include "select.hpp"

namespace po = boost::program_options;

namespace navo_cli {
namespace {

// Asks the stream's producer for its full declaration, which carries the description document
// that discovery leaves out.
navo::stream_info full_declaration(const stream_selector& selector,
                                   const navo::stream_info& found) {
  // The time to answer follows --wait but never drops below 2 s: --wait 0 still allows 2, and
  // --wait 10 allows 10.
  const double answer_timeout = std::max(2.0, selector.wait_seconds);
  try {
    // The inlet lives just for this request; no sample is pulled from it.
    navo::stream_inlet inlet(found, 1, false);
    return inlet.info(answer_timeout);
  } catch (const navo::timeout_error&) {
    throw command_failed("stream " + selector.describe() + " did not answer within " +
                         format_number(answer_timeout) + " s");
  } catch (const navo::lost_error& e) {
    throw command_failed(lost_before_answer(selector, found, e));
  }
}

// Returns a protocol version (major * 100 + minor) as "1.00".
std::string protocol_text(std::int32_t version) {
  // The minor part needs two digits, so a single one gets a zero before it: 105 gives "1.05" and
  // 110 gives "1.10".
  const std::string minor = std::to_string(version % 100);
  return std::to_string(version / 100) + (minor.size() < 2 ? ".0" : ".") + minor;
}

void print_declaration(std::ostream& out, const navo::stream_info& info) {
  const std::pair<const char*, std::string> fields[] = {
      {"name", printable(info.name())},
      {"type", printable(info.type())},
      {"channels", std::to_string(info.channel_count())},
      {"rate", format_rate(info.nominal_srate())},
      {"format", navo::format_name(info.channel_format())},
      {"source id", info.source_id().empty() ? "-" : printable(info.source_id())},
      {"host", printable(info.hostname())},
      {"uid", printable(info.uid())},
      {"created at", format_timestamp(info.created_at()) + " (the host's clock)"},
      {"protocol", protocol_text(info.version())},
  };
  for (const auto& [label, value] : fields) {
    // Values line up because label and padding together fill 12 characters: "name" gets 8 spaces,
    // "created at" 2. A label longer than 12 would make the unsigned subtraction wrap, so widen
    // the column before adding one.
    out << label << ':' << std::string(12 - std::char_traits<char>::length(label), ' ') << value
        << '\n';
  }
  const auto desc = info.desc();
  // A description without children is reported as empty, so the reader can tell that from output
  // cut short.
  if (desc.first_child()) {
    out << "description:\n";
    print_tree(out, desc, 2);
  } else {
    out << "description: (empty)\n";
  }
}

}  // namespace

int run_show(const arguments& args, std::ostream& out, std::ostream& /*err*/) {
  po::options_description options("Options");
  po::positional_options_description positional;
  add_selector_options(options, positional);
  options.add_options()("xml", "print the declaration as the XML document it travels as");
  po::variables_map vm;
  // A false return ends the command successfully, before any stream is looked for.
  if (!parse_command_line(
          args, options, positional,
          "navo show (NAME | --uid UID | --source-id ID) [--wait SECONDS] [--xml]\n"
          "                 [--help] [--version]",
          "Print one stream's full declaration and its description document. When several\n"
          "visible streams share the name, they are listed on standard error and\n"
          "nothing is printed (status 1).",
          out, vm)) {
    return exit_ok;
  }
  const auto selector = selector_from(vm);
  // resolve() finishes first, so an ambiguous name fails before any inlet is opened.
  const auto info = full_declaration(selector, resolve(selector));
  if (vm.count("xml") != 0) {
    const auto xml = info.as_xml();
    out << xml;
    // The newline is added only where the document lacks one; the empty() test comes first because
    // back() on an empty string is undefined.
    if (xml.empty() || xml.back() != '\n') out << '\n';
  } else {
    print_declaration(out, info);
  }
  return exit_ok;
}

}  // namespace navo_cli
