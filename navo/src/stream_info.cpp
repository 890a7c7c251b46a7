/*
 * Builds, copies, compares and serialises a stream's declaration. The public constructor checks
 * its arguments and adds a new uid, the host name and the creation time; from_xml() goes through
 * parse_info() instead, which takes these from the text and reports a refusal as a value that
 * from_xml() turns into an exception. info_to_xml() is the way back, so a field added to one
 * belongs in the other. The state sits in one stream_info_impl, which a stream_info owns alone and
 * copies deeply, description included.
 */
#include "navo/stream_info.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "endpoints.hpp"
#include "navo/clock.hpp"
#include "stream_info_impl.hpp"
#include "xml/xml_access.hpp"

namespace navo {

namespace detail {

namespace {

// Text values survive the round trip exactly: no indentation is added inside the document,
// and whitespace-only or carriage-return text is kept on the way back.
constexpr unsigned int parse_flags =
    (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_eol;

// The shortest text that reads back as the same double.
std::string format_double(double v) {
  // Fifteen digits suffice for 0.1, while 0.1 + 0.2 takes all 17: 0.30000000000000004. The classic
  // locale keeps the decimal point a point whatever the program's global locale is. NaN never
  // equals itself, so it leaves the loop and goes to std::to_string, as when check_declaration
  // reports a bad rate.
  for (int precision : {15, 16, 17}) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(precision);
    out << v;
    std::istringstream in(out.str());
    in.imbue(std::locale::classic());
    double back = 0;
    if ((in >> back) && back == v) return out.str();
  }
  return std::to_string(v);
}

void check_declaration(const std::string& name, std::int32_t channel_count, double srate,
                       channel_format_t format) {
  if (name.empty()) throw std::invalid_argument("navo: stream_info: name must not be empty");
  if (channel_count < 1 || channel_count > max_channel_count) {
    throw std::invalid_argument("navo: stream_info: channel_count must be 1 to " +
                                std::to_string(max_channel_count) + ", got " +
                                std::to_string(channel_count));
  }
  if (!std::isfinite(srate) || srate < 0.0) {
    throw std::invalid_argument(
        "navo: stream_info: nominal_srate must be finite and not negative, got " +
        format_double(srate));
  }
  if (!is_valid(format)) {
    throw std::invalid_argument("navo: stream_info: channel_format " +
                                std::to_string(static_cast<int>(format)) + " is unknown");
  }
}

// Strict number parsing for declarations from outside: the whole text, in range.
bool parse_long(const char* text, long long lo, long long hi, long long& out) {
  if (*text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  // Only errno tells an overflow from a genuine limit value, hence the reset before the call. Text
  // without digits leaves end at its start, so "abc" fails the same test as "12a"; out keeps its
  // value on failure.
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parse_real(const char* text, double& out) {
  if (*text == '\0') return false;
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double v = 0;
  in >> v;
  // Reading up to the end of the text sets only eofbit, which !in does not count as failure;
  // peek() then gives eof, whereas "44100 Hz" leaves a space to find.
  if (!in || in.peek() != std::char_traits<char>::eof() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace

// A pugixml document has no copy constructor, so the members are listed by hand; one left out
// would take its default value in the copy without an error.
stream_info_impl::stream_info_impl(const stream_info_impl& other)
    : name(other.name),
      type(other.type),
      channel_count(other.channel_count),
      nominal_srate(other.nominal_srate),
      channel_format(other.channel_format),
      source_id(other.source_id),
      uid(other.uid),
      hostname(other.hostname),
      created_at(other.created_at),
      version(other.version),
      address(other.address),
      data_port(other.data_port),
      service_port(other.service_port),
      host_id(other.host_id),
      ipc_dir(other.ipc_dir),
      security(other.security),
      server_key(other.server_key) {
  desc_doc.reset(other.desc_doc);
}

std::string make_uid() {
  // 128 random bits in the usual 8-4-4-4-12 grouping.
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  const std::uint64_t a = gen(), b = gen();
  char text[37];
  // With a = 0x0123456789abcdef the first three groups are 01234567, 89ab and cdef; the top 16
  // bits of b make the fourth and its low 48 the last. The 36 characters and the terminator fill
  // text exactly.
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

std::string host_name() {
  char name[256] = {};
  // gethostname need not terminate a name it cuts short; the zeroed last byte, kept out of the
  // size passed, does.
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

std::string info_to_xml(const stream_info_impl& impl, bool with_desc) {
  pugi::xml_document doc;
  pugi::xml_node info = doc.append_child("info");
  const auto field = [&info](const char* name, const std::string& value) {
    info.append_child(name).append_child(pugi::node_pcdata).set_value(value.c_str());
  };
  field("name", impl.name);
  field("type", impl.type);
  field("channel_count", std::to_string(impl.channel_count));
  field("nominal_srate", format_double(impl.nominal_srate));
  field("channel_format", format_name(impl.channel_format));
  field("source_id", impl.source_id);
  field("version", std::to_string(impl.version));
  field("created_at", format_double(impl.created_at));
  field("uid", impl.uid);
  field("hostname", impl.hostname);
  // Zero and empty mean not known, and the element is left out; parse_info() turns its absence
  // back into the same value.
  if (impl.data_port != 0) field("data_port", std::to_string(impl.data_port));
  if (impl.service_port != 0) field("service_port", std::to_string(impl.service_port));
  if (!impl.host_id.empty()) field("host_id", impl.host_id);
  if (!impl.ipc_dir.empty()) field("ipc_dir", impl.ipc_dir);
  if (!impl.security.empty()) {
    field("security", impl.security);
    field("server_key", impl.server_key);
  }
  if (with_desc) {
    info.append_copy(impl.desc_doc.document_element());
  } else {
    info.append_child("desc");
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// Fills impl field by field, so after a refusal it holds a mixture of new and old values and must
// be thrown away, as from_xml() does. What a reader cannot do without is refused; a bad creation
// time, port or socket directory is replaced by 0 or empty text and the rest is kept.
info_parse_result parse_info(const char* xml, std::size_t size, stream_info_impl& impl) {
  info_parse_result result;
  const auto refuse = [&result](const char* why) {
    result.refuse(parse_status::malformed, 0, why);
    return result;
  };
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml, size, parse_flags, pugi::encoding_utf8);
  if (!parsed) {
    result.refuse(parse_status::bad_xml, static_cast<std::size_t>(parsed.offset),
                  parsed.description());
    return result;
  }
  const pugi::xml_node info = doc.child("info");
  if (!info) return refuse("no <info> element");
  // A missing element reads as "", which the number parsers reject and the optional text fields
  // accept.
  const auto text = [&info](const char* name) { return info.child(name).child_value(); };

  long long number = 0;
  impl.name = text("name");
  if (impl.name.empty()) return refuse("name is empty");
  impl.type = text("type");
  if (!parse_long(text("channel_count"), 1, max_channel_count, number)) {
    static_assert(max_channel_count == 16777216);
    return refuse("channel_count is not a number from 1 to 16777216");
  }
  impl.channel_count = static_cast<std::int32_t>(number);
  if (!parse_real(text("nominal_srate"), impl.nominal_srate) || impl.nominal_srate < 0.0) {
    return refuse("nominal_srate is not a finite rate");
  }
  impl.channel_format = format_from_name(text("channel_format"));
  if (!is_valid(impl.channel_format)) return refuse("channel_format is unknown");
  impl.source_id = text("source_id");
  if (!parse_long(text("version"), 0, 1000000, number)) return refuse("version is not a number");
  impl.version = static_cast<std::int32_t>(number);
  if (!parse_real(text("created_at"), impl.created_at)) impl.created_at = 0.0;
  impl.uid = text("uid");
  impl.hostname = text("hostname");
  for (auto [name, port] :
       {std::pair{"data_port", &impl.data_port}, std::pair{"service_port", &impl.service_port}}) {
    *port = 0;
    // A port such as 70000 or "http" counts as absent; the upper bound also makes the cast to 16
    // bits lossless.
    if (info.child(name) && parse_long(text(name), 1, 65535, number)) {
      *port = static_cast<std::uint16_t>(number);
    }
  }
  impl.host_id = text("host_id");
  impl.ipc_dir = text("ipc_dir");
  if (!usable_ipc_dir(impl.ipc_dir)) impl.ipc_dir.clear();
  // An open stream has no security element; a private one names its mechanism, and a
  // reader refuses mechanisms it does not know rather than take the stream for open.
  impl.security = text("security");
  impl.server_key = text("server_key");
  // The test is for the element, not its text: an empty security element would otherwise pass as
  // an open stream, since is_private() looks for a non-empty string. Forty characters are a
  // 32-byte CURVE key in Z85, five for each four bytes: 32 / 4 * 5 = 40.
  if (info.child("security") && (impl.security != "curve" || impl.server_key.size() != 40)) {
    return refuse("security is not curve with a 40-character server_key");
  }
  // The default constructor already put a desc in; without the reset there would be two, and
  // document_element() would return the old one.
  impl.desc_doc.reset();
  if (const pugi::xml_node desc = info.child("desc")) {
    impl.desc_doc.append_copy(desc);
  } else {
    impl.desc_doc.append_child("desc");
  }
  result.status = parse_status::ok;
  return result;
}

namespace {

// The one table of the properties' public names, indexed by stream_property; any has none.
constexpr const char* property_names[] = {"", "name", "type", "source_id", "hostname", "uid"};
// Fails the build when the enumeration's end moves and the table does not. A name's index is cast
// straight to the property, so the order counts too.
static_assert(std::size(property_names) == static_cast<std::size_t>(last_stream_property) + 1);

}  // namespace

std::optional<stream_property> property_named(std::string_view name) noexcept {
  // Slot 0 holds "", so without this test empty text would come back as any and match every
  // stream.
  if (name.empty()) return std::nullopt;
  for (std::size_t i = 0; i < std::size(property_names); ++i) {
    if (name == property_names[i]) return static_cast<stream_property>(i);
  }
  return std::nullopt;
}

bool matches(const stream_info_impl& info, stream_property property,
             std::string_view value) noexcept {
  switch (property) {
    case stream_property::any:
      return true;
    case stream_property::name:
      return info.name == value;
    case stream_property::type:
      return info.type == value;
    case stream_property::source_id:
      return info.source_id == value;
    case stream_property::hostname:
      return info.hostname == value;
    case stream_property::uid:
      return info.uid == value;
  }
  return false;
}

}  // namespace detail

stream_info::stream_info(const std::string& name, const std::string& type,
                         std::int32_t channel_count, double nominal_srate,
                         channel_format_t channel_format, const std::string& source_id)
    : impl_(std::make_unique<detail::stream_info_impl>()) {
  detail::check_declaration(name, channel_count, nominal_srate, channel_format);
  impl_->name = name;
  impl_->type = type;
  impl_->channel_count = channel_count;
  impl_->nominal_srate = nominal_srate;
  impl_->channel_format = channel_format;
  impl_->source_id = source_id;
  // Each construction gets its own uid, while a copy keeps the original's and so stands for the
  // same stream.
  impl_->uid = detail::make_uid();
  impl_->hostname = detail::host_name();
  impl_->created_at = local_clock();
}

stream_info::stream_info(std::unique_ptr<detail::stream_info_impl> impl) noexcept
    : impl_(std::move(impl)) {}

stream_info::stream_info(const stream_info& other)
    : impl_(std::make_unique<detail::stream_info_impl>(*other.impl_)) {}

stream_info& stream_info::operator=(const stream_info& other) {
  // The copy is complete before the old implementation goes, so an exception leaves this object as
  // it was. A moved-from other has no implementation to copy.
  if (this != &other) impl_ = std::make_unique<detail::stream_info_impl>(*other.impl_);
  return *this;
}

// Defaulted here because unique_ptr needs the complete stream_info_impl to destroy it. A
// moved-from object holds none, so its accessors must not be called until it is assigned to.
stream_info::stream_info(stream_info&& other) noexcept = default;
stream_info& stream_info::operator=(stream_info&& other) noexcept = default;
stream_info::~stream_info() = default;

const std::string& stream_info::name() const {
  return impl_->name;
}
const std::string& stream_info::type() const {
  return impl_->type;
}
std::int32_t stream_info::channel_count() const {
  return impl_->channel_count;
}
double stream_info::nominal_srate() const {
  return impl_->nominal_srate;
}
channel_format_t stream_info::channel_format() const {
  return impl_->channel_format;
}
const std::string& stream_info::source_id() const {
  return impl_->source_id;
}
const std::string& stream_info::uid() const {
  return impl_->uid;
}
const std::string& stream_info::hostname() const {
  return impl_->hostname;
}
double stream_info::created_at() const {
  return impl_->created_at;
}
std::int32_t stream_info::version() const {
  return impl_->version;
}
bool stream_info::is_private() const {
  return !impl_->security.empty();
}
int stream_info::channel_bytes() const {
  return format_width(impl_->channel_format);
}

// The node wrapped here lies in this object's own document, which copy assignment replaces.
xml_element stream_info::desc() {
  return xml_element_access::wrap(impl_->desc_doc.document_element());
}
xml_element stream_info::desc() const {
  return xml_element_access::wrap(impl_->desc_doc.document_element());
}

std::string stream_info::as_xml() const {
  return detail::info_to_xml(*impl_, true);
}

stream_info stream_info::from_xml(const std::string& xml) {
  auto impl = std::make_unique<detail::stream_info_impl>();
  const detail::info_parse_result r = detail::parse_info(xml.data(), xml.size(), *impl);
  if (!r) {
    // The XML engine's own complaint comes with where it found the fault.
    const std::string why =
        r.status == detail::parse_status::bad_xml
            ? "malformed XML at offset " + std::to_string(r.offset) + ": " + r.description()
            : r.description();
    throw std::invalid_argument("navo: stream_info::from_xml: " + why);
  }
  return stream_info(std::move(impl));
}

bool stream_info::matches(const std::string& property, const std::string& value) const {
  const std::optional<detail::stream_property> named = detail::property_named(property);
  // An unknown name or "" gives false; property_named() never returns any, so a caller cannot
  // match everything this way.
  return named && detail::matches(*impl_, *named, value);
}

}  // namespace navo
