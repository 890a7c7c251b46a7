// navo_mex: navo for Octave and MATLAB, one MEX file over navo's C interface (navo/navo.h)
// and the recording reader. Octave builds it with `mkoctfile --mex`, MATLAB with `mex`; the
// +navo package's .m files are its interface, and call it as navo_mex(COMMAND, ...).
//
// Handles to outlets, inlets and found streams live in tables here, keyed by a number the .m
// classes hold; everything left open is released when the MEX file is cleared or the
// interpreter exits. An error anywhere becomes an Octave/MATLAB error with an identifier
// ("navo:timeout", "navo:lost", "navo:argument", ...) and the library's message. The MEX
// error call does not return (it unwinds past this file's frames), so every error is first
// carried out of the C++ code as an exception and raised only where nothing is left to
// destroy.
#include <mex.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <navo/navo.h>

#include "recording/reader.hpp"
#include "recording/values.hpp"

namespace {

// An error carried to the MEX boundary: its identifier and message.
struct mex_error : std::runtime_error {
  mex_error(std::string identifier, const std::string& message)
      : std::runtime_error(message), id(std::move(identifier)) {}
  // Kept apart from what(), because run() hands the identifier and the message to the interpreter
  // as two separate strings.
  std::string id;
};

// Being noreturn lets callers such as format_of() and handle_table::get() end in this call without
// a value to return.
[[noreturn]] void argument_error(const std::string& message) {
  throw mex_error("navo:argument", message);
}

// Throws for a failed C call (a negative result), with the library's message.
int32_t check(int32_t result, const char* what) {
  // Zero and positive results pass through unchanged, since some calls report through them: find()
  // gets a stream count this way and the pulls a sample count.
  if (result >= 0) return result;
  static const std::map<int32_t, const char*> ids = {{NAVO_E_TIMEOUT, "navo:timeout"},
                                                     {NAVO_E_LOST, "navo:lost"},
                                                     {NAVO_E_ARGUMENT, "navo:argument"},
                                                     {NAVO_E_CONFIG, "navo:config"},
                                                     {NAVO_E_NOMEM, "navo:nomem"}};
  const auto id = ids.find(result);
  std::string message = navo_last_error();
  // Without a library message the text is built from the call and the code's name, in the form
  // "pull_chunk failed (...)".
  if (message.empty()) message = std::string(what) + " failed (" + navo_result_name(result) + ")";
  // Codes missing from the table all share the general identifier "navo:failure".
  throw mex_error(id == ids.end() ? "navo:failure" : id->second, message);
}

// ---- handle tables -----------------------------------------------------------------------

template <class Handle, void (*destroy)(Handle)>
class handle_table {
 public:
  // Takes ownership of the handle. Ids count up from 1 and are not reused, so a number kept after
  // its handle was removed finds nothing instead of a newer handle. They are doubles because that
  // is how they travel to the interpreter and back, and whole numbers of this size compare exactly
  // as map keys.
  double add(Handle h) {
    const double id = next_++;
    handles_[id] = h;
    return id;
  }
  // An id that was removed and one that was never given out look the same here, and both are
  // reported as closed. The table keeps ownership of the handle it returns.
  Handle get(double id, const char* kind) const {
    const auto it = handles_.find(id);
    if (it == handles_.end()) argument_error(std::string("this ") + kind + " is closed");
    return it->second;
  }
  // An unknown id is ignored, so destroying an object a second time, or after clear(), does
  // nothing.
  void remove(double id) {
    const auto it = handles_.find(id);
    if (it == handles_.end()) return;
    destroy(it->second);
    handles_.erase(it);
  }
  // next_ keeps counting, so ids from before a clear do not come to life again with new handles.
  void clear() {
    for (auto& entry : handles_) destroy(entry.second);
    handles_.clear();
  }

 private:
  std::map<double, Handle> handles_;
  double next_ = 1;
};

handle_table<navo_outlet, navo_outlet_destroy> outlets;
handle_table<navo_inlet, navo_inlet_destroy> inlets;
// The latest declaration discovery gave for each stream uid: an inlet is made from it, since
// the address it was found at is not part of the declaration's document.
std::map<std::string, navo_streaminfo> found_streams;

// Each table is emptied after its handles are destroyed, so a second call finds nothing left to
// release.
void release_everything() {
  inlets.clear();
  outlets.clear();
  for (auto& entry : found_streams) navo_streaminfo_destroy(entry.second);
  found_streams.clear();
}

// Owns a declaration for the length of one call.
struct info_holder {
  // Library calls fill this through its address. The destructor then runs on every way out,
  // including when check() or argument_error() throws after the declaration was made.
  navo_streaminfo info = nullptr;
  ~info_holder() { navo_streaminfo_destroy(info); }
};

// ---- reading arguments -------------------------------------------------------------------

std::string text_argument(const mxArray* a, const char* what) {
  if (!mxIsChar(a)) argument_error(std::string(what) + " must be text");
  // The interpreter allocates this buffer, so the text is copied into a std::string and the buffer
  // goes back through mxFree().
  char* text = mxArrayToString(a);
  if (!text) argument_error(std::string(what) + " must be text");
  std::string result(text);
  mxFree(text);
  return result;
}

double number_argument(const mxArray* a, const char* what) {
  // Any real numeric class will do, an int32 as well as a double, but it must hold exactly one
  // element. Logical values are not numeric to mxIsNumeric(), so true or false is refused and a
  // flag has to arrive as 0 or 1.
  if (!mxIsNumeric(a) || mxIsComplex(a) || mxGetNumberOfElements(a) != 1)
    argument_error(std::string(what) + " must be a real number");
  return mxGetScalar(a);
}

// ---- making values -----------------------------------------------------------------------

mxArray* text_value(const std::string& text) {
  return mxCreateString(text.c_str());
}
mxArray* number_value(double value) {
  return mxCreateDoubleScalar(value);
}

// The MATLAB class that holds values of a channel format.
mxClassID class_of(int32_t format) {
  // The numeric classes have the same element size as the C type of the format, which the plain
  // memory copies in pull_numbers(), push_numbers() and read_samples() depend on.
  switch (format) {
    case NAVO_FLOAT32:
      return mxSINGLE_CLASS;
    case NAVO_DOUBLE64:
      return mxDOUBLE_CLASS;
    case NAVO_INT32:
      return mxINT32_CLASS;
    case NAVO_INT16:
      return mxINT16_CLASS;
    case NAVO_INT8:
      return mxINT8_CLASS;
    case NAVO_INT64:
      return mxINT64_CLASS;
    default:
      return mxCELL_CLASS;  // text
  }
}

int32_t format_of(const std::string& name) {
  // Tries the format codes from NAVO_FLOAT32 to NAVO_INT64 as one consecutive range, comparing
  // with the library's own names. A format outside that range would not be recognised.
  for (int32_t f = NAVO_FLOAT32; f <= NAVO_INT64; ++f)
    if (name == navo_format_name(f)) return f;
  argument_error("unknown channel format '" + name +
                 "' (float32, double64, string, int32, int16, int8 or int64)");
}

// A struct with the given fields, each set by name.
class struct_builder {
 public:
  // Makes a 1 x count struct array. The array is created from fields_, not from the moved-out
  // parameter, so fields_ has to stay declared before array_: members are initialised in the order
  // of their declaration.
  explicit struct_builder(std::vector<const char*> fields, mwSize count = 1)
      : fields_(std::move(fields)),
        array_(mxCreateStructMatrix(1, count, static_cast<int>(fields_.size()), fields_.data())) {}
  struct_builder& set(mwIndex index, const char* field, mxArray* value) {
    // The array takes over the value, which must not be destroyed or stored a second time.
    // mxSetField() does not free a value it replaces, so each field is meant to be set once per
    // index.
    mxSetField(array_, index, field, value);
    return *this;
  }
  // Hands the array to the caller. The builder has no destructor that frees it, so an array left
  // behind by an exception is cleaned up by the interpreter, which frees a MEX call's temporary
  // arrays when the call ends.
  mxArray* release() { return array_; }

 private:
  std::vector<const char*> fields_;
  mxArray* array_;
};

// ---- the description document as a struct ------------------------------------------------

// A valid field name for an element's name: letters, digits and '_', starting with a letter.
std::string field_name(const std::string& name) {
  // "sampling-rate" becomes "sampling_rate" and "10-20" becomes "x10_20". The cut to 63 characters
  // comes last, so the added "x" counts towards it. The mapping loses information: "a-b" and "a.b"
  // both give "a_b", and element_struct() then groups them as if they shared a name.
  std::string field;
  for (char c : name) field += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  if (field.empty() || !std::isalpha(static_cast<unsigned char>(field[0]))) field = "x" + field;
  return field.substr(0, 63);
}

bool has_elements(navo_xml element) {
  // Children with an empty name do not count, the same rule element_struct() uses when it collects
  // them. If the two differed, an element could be treated as a struct and come out without
  // fields.
  for (navo_xml c = navo_xml_first_child(element); c; c = navo_xml_next_sibling(c))
    if (navo_xml_name(c)[0] != '\0') return true;
  return false;
}

mxArray* element_value(navo_xml element);

// An element with child elements is a struct with a field per child name. Children sharing a
// name become a struct array (the union of their fields; a field one of them lacks is []) when
// every one of them has elements, a cell array of text when none has, and a cell array of
// both otherwise. An element without child elements is its text.
mxArray* element_struct(navo_xml element) {
  // The map groups children by field name but sorts its keys, so this list keeps the order in
  // which the names first appeared, which becomes the order of the struct's fields.
  std::vector<std::string> names;
  std::map<std::string, std::vector<navo_xml>> children;
  for (navo_xml c = navo_xml_first_child(element); c; c = navo_xml_next_sibling(c)) {
    const std::string name = navo_xml_name(c);
    if (name.empty()) continue;
    const std::string field = field_name(name);
    // Looking the field up creates an empty list the first time, and that emptiness marks a name
    // not seen before.
    if (children[field].empty()) names.push_back(field);
    children[field].push_back(c);
  }
  mxArray* result = mxCreateStructMatrix(1, 1, 0, nullptr);
  for (const std::string& field : names) {
    const std::vector<navo_xml>& same = children[field];
    mxArray* value = nullptr;
    if (same.size() == 1) {
      value = element_value(same[0]);
    } else {
      // Decides between a struct array and a cell array. With three children of one name, a count
      // of 3 gives a struct array, while 0, 1 or 2 gives a cell array.
      std::size_t with_elements = 0;
      for (navo_xml c : same) with_elements += has_elements(c) ? 1 : 0;
      if (with_elements == same.size()) {
        value = mxCreateStructMatrix(1, same.size(), 0, nullptr);
        for (std::size_t k = 0; k < same.size(); ++k) {
          // Each child is first built as a struct of its own, then merged. If the first has label
          // and unit and the second has label and kind, the array ends up with label, unit and
          // kind, where the first entry's kind and the second's unit stay [].
          mxArray* one = element_struct(same[k]);
          for (int f = 0; f < mxGetNumberOfFields(one); ++f) {
            const char* name = mxGetFieldNameByNumber(one, f);
            if (mxGetFieldNumber(value, name) < 0) mxAddField(value, name);
            // The value is duplicated because the temporary struct still owns the original and
            // destroys it below. Storing the original would leave the array pointing at freed
            // memory.
            mxSetField(value, k, name, mxDuplicateArray(mxGetFieldByNumber(one, 0, f)));
          }
          mxDestroyArray(one);
        }
      } else {
        // element_value() decides for each child, so text and structs can stand side by side in
        // the cells, in document order.
        value = mxCreateCellMatrix(1, same.size());
        for (std::size_t k = 0; k < same.size(); ++k)
          mxSetCell(value, static_cast<mwIndex>(k), element_value(same[k]));
      }
    }
    // The struct starts without fields, and mxSetField() needs the field to exist, so it is added
    // first.
    mxAddField(result, field.c_str());
    mxSetField(result, 0, field.c_str(), value);
  }
  return result;
}

// Together with element_struct() this walks the tree recursively, and the depth of the recursion
// follows the nesting of the document.
mxArray* element_value(navo_xml element) {
  return has_elements(element) ? element_struct(element) : text_value(navo_xml_value(element));
}

// Appends a struct's fields to element as children: text and numbers as values (numbers in
// their shortest exact form), structs as elements, struct and cell arrays as repeated
// children of the field's name.
void append_value(navo_xml element, const char* name, const mxArray* value);

void append_struct(navo_xml element, const mxArray* value, mwIndex index) {
  // A field that was never assigned comes back from mxGetFieldByNumber() as null, a case
  // append_value() handles itself.
  for (int f = 0; f < mxGetNumberOfFields(value); ++f)
    append_value(element, mxGetFieldNameByNumber(value, f), mxGetFieldByNumber(value, index, f));
}

std::string number_text(double v) {
  char text[32];
  // Adds digits until the text reads back as the same double; 17 are enough for any finite value.
  // 0.1 stops at one digit, 12 needs two, and 100 stops at one digit as "1e+02". NaN equals
  // nothing, so it goes through all the rounds and keeps its last text.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    if (std::strtod(text, nullptr) == v) break;
  }
  return text;
}

void append_value(navo_xml element, const char* name, const mxArray* value) {
  // An unset struct field or cell becomes an empty element, so its name is still present in the
  // document.
  if (!value) {
    navo_xml_append_child(element, name);
  } else if (mxIsStruct(value)) {
    // One element per entry of the struct array: a 1 x 3 struct in the field "channel" gives three
    // "channel" children. An empty struct array adds nothing.
    for (std::size_t k = 0; k < mxGetNumberOfElements(value); ++k)
      append_struct(navo_xml_append_child(element, name), value, static_cast<mwIndex>(k));
  } else if (mxIsCell(value)) {
    // Every cell goes through this function again under the same name, so cells may mix text,
    // numbers and structs. A nested cell array is flattened into the same run of repeated
    // children.
    for (std::size_t k = 0; k < mxGetNumberOfElements(value); ++k)
      append_value(element, name, mxGetCell(value, k));
  } else if (mxIsChar(value)) {
    navo_xml_append_child_value(element, name, text_argument(value, name).c_str());
  } else if ((mxIsNumeric(value) || mxIsLogical(value)) && !mxIsComplex(value) &&
             mxGetNumberOfElements(value) <= 1) {
    // At most one element gets this far, and an empty matrix is written as an empty value. The
    // temporary string from number_text() lives until the end of the statement, so its pointer is
    // valid during the call.
    navo_xml_append_child_value(element, name,
                                mxIsEmpty(value) ? "" : number_text(mxGetScalar(value)).c_str());
  } else {
    // Matrices with more than one element, complex numbers and other classes such as function
    // handles end up here.
    argument_error(std::string("the description's field '") + name +
                   "' must be text, a number, a struct or a cell array");
  }
}

// ---- declarations ------------------------------------------------------------------------

const std::vector<const char*> declaration_fields = {
    "name",           "type",      "channel_count", "nominal_srate",
    "channel_format", "source_id", "uid",           "hostname",
    "created_at",     "version",   "desc"};

// Fills entry k of an array made with declaration_fields, so the field names here and in that list
// have to match. Without with_desc the desc field is still set, to a struct without fields, so
// that callers can read it either way.
void set_declaration(struct_builder& s, mwIndex k, navo_streaminfo info, bool with_desc) {
  s.set(k, "name", text_value(navo_streaminfo_name(info)))
      .set(k, "type", text_value(navo_streaminfo_type(info)))
      .set(k, "channel_count", number_value(navo_streaminfo_channel_count(info)))
      .set(k, "nominal_srate", number_value(navo_streaminfo_nominal_srate(info)))
      .set(k, "channel_format", text_value(navo_format_name(navo_streaminfo_channel_format(info))))
      .set(k, "source_id", text_value(navo_streaminfo_source_id(info)))
      .set(k, "uid", text_value(navo_streaminfo_uid(info)))
      .set(k, "hostname", text_value(navo_streaminfo_hostname(info)))
      .set(k, "created_at", number_value(navo_streaminfo_created_at(info)))
      .set(k, "version", number_value(navo_streaminfo_version(info)))
      .set(k, "desc",
           with_desc ? element_struct(navo_streaminfo_desc(info))
                     : mxCreateStructMatrix(1, 1, 0, nullptr));
}

// Copies everything into interpreter values, so the caller may destroy info as soon as this
// returns.
mxArray* declaration(navo_streaminfo info) {
  struct_builder s(declaration_fields);
  set_declaration(s, 0, info, true);
  return s.release();
}

// ---- commands ----------------------------------------------------------------------------

using arguments = std::vector<const mxArray*>;
using results = std::vector<mxArray*>;

void need(const arguments& in, std::size_t count, const char* usage) {
  if (in.size() != count) argument_error(std::string("usage: ") + usage);
}

// find(WAIT) or find(PROPERTY, VALUE, MINIMUM, TIMEOUT): a struct array of declarations.
void find(const arguments& in, results& out) {
  // The buffer's size is passed along with it, so one search returns at most 4096 streams.
  std::vector<navo_streaminfo> buffer(4096);
  int32_t n = 0;
  if (in.size() == 1) {
    n = check(navo_find_streams(number_argument(in[0], "the wait"), buffer.data(),
                                static_cast<int32_t>(buffer.size())),
              "navo_find_streams");
  } else {
    need(in, 4, "find(PROPERTY, VALUE, MINIMUM, TIMEOUT)");
    const std::string property = text_argument(in[0], "the property");
    const std::string value = text_argument(in[1], "the value");
    n = check(navo_find_streams_by(property.c_str(), value.c_str(),
                                   static_cast<int32_t>(number_argument(in[2], "the minimum")),
                                   number_argument(in[3], "the timeout"), buffer.data(),
                                   static_cast<int32_t>(buffer.size())),
              "navo_find_streams_by");
  }
  struct_builder s(declaration_fields, static_cast<mwSize>(n));
  for (int32_t k = 0; k < n; ++k) {
    set_declaration(s, static_cast<mwIndex>(k), buffer[k], false);
    // From here on found_streams owns the handle. A stream found before has its older declaration
    // replaced, so inlet_create() works from the latest one. The entry's fields are read into the
    // struct before that, while the handle is certainly still there: a uid that occurs twice in
    // one result would destroy the first handle when the second is stored.
    navo_streaminfo& kept = found_streams[navo_streaminfo_uid(buffer[k])];
    navo_streaminfo_destroy(kept);
    kept = buffer[k];
  }
  out.push_back(s.release());
}

// inlet_create(UID, MAX_BUFFERED, RECOVER): a stream find gave, by its uid.
void inlet_create(const arguments& in, results& out) {
  need(in, 3, "inlet_create(UID, MAX_BUFFERED, RECOVER)");
  const std::string uid = text_argument(in[0], "the uid");
  const auto it = found_streams.find(uid);
  // The uid alone is not enough to connect, so a stream must have come through find() since the
  // MEX file was loaded. Clearing the MEX file empties the map, and the search has to be repeated.
  if (it == found_streams.end())
    argument_error("no stream with uid " + uid +
                   " was found in this session: pass a stream "
                   "that navo.find_streams returned");
  navo_inlet inlet = nullptr;
  check(navo_inlet_create(it->second, static_cast<int32_t>(number_argument(in[1], "max_buffered")),
                          number_argument(in[2], "recover") != 0, &inlet),
        "navo_inlet_create");
  // The handle enters the table only after check() has accepted the result, so a failed creation
  // leaves no id behind.
  out.push_back(number_value(inlets.add(inlet)));
}

navo_inlet inlet_of(const arguments& in) {
  // Tests for an argument before reading in[0]. Callers have usually checked the count with need()
  // already, but this keeps the function usable without that.
  if (in.empty()) argument_error("no inlet given");
  return inlets.get(number_argument(in[0], "the inlet"), "inlet");
}

void inlet_info(const arguments& in, results& out) {
  need(in, 2, "inlet_info(INLET, TIMEOUT)");
  info_holder info;
  check(navo_inlet_info(inlet_of(in), number_argument(in[1], "the timeout"), &info.info),
        "navo_inlet_info");
  // The declaration is turned into a struct here, before info's destructor releases it at the end
  // of the function.
  out.push_back(declaration(info.info));
}

void inlet_open(const arguments& in, results&) {
  need(in, 2, "inlet_open(INLET, TIMEOUT)");
  check(navo_inlet_open_stream(inlet_of(in), number_argument(in[1], "the timeout")),
        "navo_inlet_open_stream");
}

void inlet_close(const arguments& in, results&) {
  need(in, 1, "inlet_close(INLET)");
  check(navo_inlet_close_stream(inlet_of(in)), "navo_inlet_close_stream");
}

void inlet_time_correction(const arguments& in, results& out) {
  need(in, 2, "inlet_time_correction(INLET, TIMEOUT)");
  double offset = 0;
  check(navo_inlet_time_correction(inlet_of(in), number_argument(in[1], "the timeout"), &offset),
        "navo_inlet_time_correction");
  out.push_back(number_value(offset));
}

// The pull of one numeric type, into a channels x samples matrix of its class.
template <class T>
using pull_chunk_fn = int32_t (*)(navo_inlet, T*, size_t, double*, size_t, double);

// T must be the C type that matches the class given in type, since the samples are copied as raw
// bytes. The stamps vector sets the limit: its length is the largest number of samples pulled, and
// its first n entries are valid afterwards.
template <class T>
int32_t pull_numbers(pull_chunk_fn<T> pull, navo_inlet inlet, mxArray*& values,
                     std::vector<double>& stamps, int32_t channels, mxClassID type,
                     double timeout) {
  // Room for the largest pull: 500 samples of 8 channels take 4000 values.
  std::vector<T> buffer(stamps.size() * static_cast<std::size_t>(channels));
  const int32_t n =
      check(pull(inlet, buffer.data(), buffer.size(), stamps.data(), stamps.size(), timeout),
            "pull_chunk");
  // Made after the pull, when n is known, so the result is exactly n columns wide. When nothing
  // arrived it is a channels x 0 matrix.
  values =
      mxCreateNumericMatrix(static_cast<mwSize>(channels), static_cast<mwSize>(n), type, mxREAL);
  // The interpreter stores matrices column by column, and a column is one sample, so the samples
  // as they lie in the buffer already have the right layout and need no transposing.
  if (n > 0)
    std::memcpy(mxGetData(values), buffer.data(),
                sizeof(T) * static_cast<std::size_t>(n) * static_cast<std::size_t>(channels));
  return n;
}

// inlet_pull_chunk(INLET, TIMEOUT, MAX_SAMPLES): [VALUES (channels x n), STAMPS (1 x n)]. The
// timeout is for the first sample; what waits then comes along, up to MAX_SAMPLES.
void inlet_pull_chunk(const arguments& in, results& out) {
  need(in, 4, "inlet_pull_chunk(INLET, FORMAT, TIMEOUT, MAX_SAMPLES)");
  navo_inlet inlet = inlet_of(in);
  const int32_t format = format_of(text_argument(in[1], "the format"));
  const double timeout = number_argument(in[2], "the timeout");
  const double max_samples = number_argument(in[3], "max_samples");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well. The upper bound also limits the buffers, which are allocated in full before the pull.
  if (!(max_samples >= 1 && max_samples <= 1e7)) argument_error("max_samples must be 1 to 1e7");
  const int32_t channels = navo_inlet_channel_count(inlet);
  // A fractional limit is cut down to a whole number: 2.5 gives room for 2 samples.
  std::vector<double> stamps(static_cast<std::size_t>(max_samples));
  mxArray* values = nullptr;
  int32_t n = 0;
  const mxClassID type = class_of(format);
  switch (format) {
    case NAVO_FLOAT32:
      n = pull_numbers<float>(navo_inlet_pull_chunk_f, inlet, values, stamps, channels, type,
                              timeout);
      break;
    case NAVO_DOUBLE64:
      n = pull_numbers<double>(navo_inlet_pull_chunk_d, inlet, values, stamps, channels, type,
                               timeout);
      break;
    case NAVO_INT32:
      n = pull_numbers<int32_t>(navo_inlet_pull_chunk_i32, inlet, values, stamps, channels, type,
                                timeout);
      break;
    case NAVO_INT16:
      n = pull_numbers<int16_t>(navo_inlet_pull_chunk_i16, inlet, values, stamps, channels, type,
                                timeout);
      break;
    case NAVO_INT8:
      n = pull_numbers<int8_t>(navo_inlet_pull_chunk_i8, inlet, values, stamps, channels, type,
                               timeout);
      break;
    case NAVO_INT64:
      n = pull_numbers<int64_t>(navo_inlet_pull_chunk_i64, inlet, values, stamps, channels, type,
                                timeout);
      break;
    default: {
      // The library fills this with strings that the caller has to free. It starts out as null
      // pointers, and only the first n * channels entries are read afterwards.
      std::vector<char*> buffer(stamps.size() * static_cast<std::size_t>(channels), nullptr);
      n = check(navo_inlet_pull_chunk_str(inlet, buffer.data(), buffer.size(), stamps.data(),
                                          stamps.size(), timeout),
                "pull_chunk");
      values = mxCreateCellMatrix(static_cast<mwSize>(channels), static_cast<mwSize>(n));
      for (std::size_t k = 0; k < static_cast<std::size_t>(n) * channels; ++k) {
        // mxCreateString() copies the text, so the library's string can be freed directly after
        // it.
        mxSetCell(values, k, mxCreateString(buffer[k]));
        navo_free(buffer[k]);
      }
    }
  }
  // The stamps vector is as long as the limit, so only its first n entries go into the row. With
  // 500 allowed and 20 received, the row has 20 columns.
  mxArray* stamp_row = mxCreateDoubleMatrix(1, static_cast<mwSize>(n), mxREAL);
  if (n > 0) std::memcpy(mxGetPr(stamp_row), stamps.data(), sizeof(double) * n);
  // The order of the results is the order of the caller's outputs: values first, then stamps.
  out.push_back(values);
  out.push_back(stamp_row);
}

void inlet_counts(const arguments& in, results& out) {
  need(in, 1, "inlet_counts(INLET)");
  navo_inlet inlet = inlet_of(in);
  struct_builder s({"samples_available", "lost_samples", "recoveries", "ended"});
  // The counters are converted to double, the interpreter's usual number type, which holds whole
  // numbers exactly up to 2^53.
  s.set(0, "samples_available",
        number_value(static_cast<double>(navo_inlet_samples_available(inlet))))
      .set(0, "lost_samples", number_value(static_cast<double>(navo_inlet_lost_samples(inlet))))
      .set(0, "recoveries", number_value(static_cast<double>(navo_inlet_recoveries(inlet))))
      .set(0, "ended", mxCreateLogicalScalar(navo_inlet_ended(inlet) == 1));
  out.push_back(s.release());
}

void inlet_destroy(const arguments& in, results&) {
  need(in, 1, "inlet_destroy(INLET)");
  // Goes through remove(), not inlet_of(), so an inlet that is already closed is no error here,
  // unlike in the other inlet commands.
  inlets.remove(number_argument(in[0], "the inlet"));
}

// outlet_create(NAME, TYPE, CHANNELS, RATE, FORMAT, SOURCE_ID, DESC, CHUNK_SIZE, MAX_BUFFERED)
void outlet_create(const arguments& in, results& out) {
  need(in, 9,
       "outlet_create(NAME, TYPE, CHANNELS, RATE, FORMAT, SOURCE_ID, DESC, CHUNK_SIZE, "
       "MAX_BUFFERED)");
  const std::string name = text_argument(in[0], "the name");
  const std::string type = text_argument(in[1], "the type");
  const double channels = number_argument(in[2], "the channel count");
  // Checked before the cast to int32_t below, because converting a double outside that type's
  // range is undefined. NaN fails the comparisons and 2.5 fails the floor test, so both are
  // refused.
  if (!(channels >= 1 && channels <= INT32_MAX && channels == std::floor(channels)))
    argument_error("the channel count must be a whole number from 1");
  const double rate = number_argument(in[3], "the rate");
  const int32_t format = format_of(text_argument(in[4], "the format"));
  const std::string source_id = text_argument(in[5], "the source id");
  info_holder info;
  check(navo_streaminfo_create(name.c_str(), type.c_str(), static_cast<int32_t>(channels), rate,
                               format, source_id.c_str(), &info.info),
        "navo_streaminfo_create");
  // Any empty value, [] included, means no description. Otherwise it has to be a single struct,
  // since the document has one root for the fields to go under.
  if (!mxIsEmpty(in[6])) {
    if (!mxIsStruct(in[6]) || mxGetNumberOfElements(in[6]) != 1)
      argument_error("the description must be a struct");
    // The fields go directly under the declaration's desc element. This has to happen before
    // navo_outlet_create() below, which is given the finished declaration.
    append_struct(navo_streaminfo_desc(info.info), in[6], 0);
  }
  navo_outlet outlet = nullptr;
  check(navo_outlet_create(info.info, static_cast<int32_t>(number_argument(in[7], "chunk_size")),
                           static_cast<int32_t>(number_argument(in[8], "max_buffered")), &outlet),
        "navo_outlet_create");
  // Only the outlet's id is returned. The declaration it was made from is released when info goes
  // out of scope.
  out.push_back(number_value(outlets.add(outlet)));
}

navo_outlet outlet_of(const arguments& in) {
  if (in.empty()) argument_error("no outlet given");
  return outlets.get(number_argument(in[0], "the outlet"), "outlet");
}

template <class T>
using push_chunk_fn = int32_t (*)(navo_outlet, const T*, size_t, const double*, double, int32_t);

// Pushes a numeric matrix converted to T (as MATLAB's own conversion does: rounded and
// saturated for the integer types).
template <class T>
void push_numbers(push_chunk_fn<T> push, int32_t format, navo_outlet outlet, const mxArray* values,
                  const double* stamps, double stamp) {
  const std::size_t n = mxGetNumberOfElements(values);
  std::vector<T> buffer(n);
  const mxClassID given = mxGetClassID(values);
  const void* data = mxGetData(values);
  // Values already in the stream's class are copied byte for byte. For int64 this matters: a
  // detour through double would lose exactness above 2^53.
  if (given == class_of(format)) {
    if (n > 0) std::memcpy(buffer.data(), data, n * sizeof(T));
  } else if (given == mxDOUBLE_CLASS || given == mxSINGLE_CLASS || mxIsLogical(values)) {
    for (std::size_t k = 0; k < n; ++k) {
      // Single and logical values convert to double without loss, so one path serves all three
      // classes.
      const double v = given == mxDOUBLE_CLASS   ? static_cast<const double*>(data)[k]
                       : given == mxSINGLE_CLASS ? static_cast<const float*>(data)[k]
                                                 : static_cast<const mxLogical*>(data)[k];
      // An ordinary if, so both branches are compiled for every T. For floating types the value is
      // only cast: NaN and infinities are allowed in such streams.
      if (std::is_floating_point<T>::value) {
        buffer[k] = static_cast<T>(v);
      } else {
        // NaN compares false with both limits, so it would get past the saturation below and reach
        // the integer cast, where the result is undefined.
        if (std::isnan(v)) argument_error("NaN cannot be pushed into an integer stream");
        const double lo = static_cast<double>(std::numeric_limits<T>::min());
        const double hi = static_cast<double>(std::numeric_limits<T>::max());
        // std::round() takes halves away from zero: 2.5 gives 3 and -2.5 gives -3. For int8, 127.6
        // rounds to 128 and is held at 127.
        const double r = std::round(v);
        // Comparing with >= matters for int64, whose largest value has no exact double: hi becomes
        // 2^63, one more than the type holds. A value of 2^63 is caught here and never reaches the
        // cast.
        buffer[k] = r <= lo   ? std::numeric_limits<T>::min()
                    : r >= hi ? std::numeric_limits<T>::max()
                              : static_cast<T>(r);
      }
    }
  } else {
    // A different integer class is refused instead of converted, for example int16 values for an
    // int32 stream.
    argument_error(std::string("values of class ") + mxGetClassName(values) +
                   " cannot be "
                   "pushed into a " +
                   navo_format_name(format) +
                   " stream: give double, "
                   "single, logical or the stream's own class");
  }
  check(push(outlet, buffer.data(), n, stamps, stamp, 1), "push_chunk");
}

// outlet_push(OUTLET, FORMAT, VALUES, STAMPS): VALUES is channels x n (a cell array of text for
// a text stream); STAMPS one per sample (0: now), or one for the last sample, or [] for now.
void outlet_push(const arguments& in, results&) {
  need(in, 4, "outlet_push(OUTLET, FORMAT, VALUES, STAMPS)");
  navo_outlet outlet = outlet_of(in);
  const int32_t format = format_of(text_argument(in[1], "the format"));
  const mxArray* values = in[2];
  const std::size_t channels = static_cast<std::size_t>(navo_outlet_channel_count(outlet));
  // Rows are channels, so a single sample of 4 channels has to be 4 x 1. A 1 x 4 row is refused
  // for that stream, and taken as 4 samples for a stream of one channel.
  if (mxGetNumberOfDimensions(values) != 2 || mxGetM(values) != channels)
    argument_error("the values must be a matrix of " + std::to_string(channels) +
                   " rows (channels) and one column per sample");
  const std::size_t samples = mxGetN(values);
  // A matrix without columns is a push of nothing and returns before the stamps are looked at.
  if (samples == 0) return;
  const mxArray* stamp_array = in[3];
  // Only a non-empty array has to be real double, because mxGetPr() below reads it directly as
  // doubles. An empty one of any class means no stamps.
  if (!mxIsEmpty(stamp_array) && (!mxIsDouble(stamp_array) || mxIsComplex(stamp_array)))
    argument_error("the stamps must be real doubles");
  const std::size_t stamp_count = mxGetNumberOfElements(stamp_array);
  // With 100 samples, 0, 1 or 100 stamps are accepted, and 2 or 99 are not.
  if (stamp_count > 1 && stamp_count != samples)
    argument_error("give one stamp per sample (" + std::to_string(samples) +
                   "), one for the "
                   "last sample, or none");
  // Exactly one of the two carries the stamps: the pointer when there are several, the single
  // value otherwise. A push of one sample with one stamp uses the single value.
  const double* stamps = stamp_count > 1 ? mxGetPr(stamp_array) : nullptr;
  const double stamp = stamp_count == 1 ? mxGetScalar(stamp_array) : 0.0;
  switch (format) {
    case NAVO_FLOAT32:
      push_numbers<float>(navo_outlet_push_chunk_f, format, outlet, values, stamps, stamp);
      break;
    case NAVO_DOUBLE64:
      push_numbers<double>(navo_outlet_push_chunk_d, format, outlet, values, stamps, stamp);
      break;
    case NAVO_INT32:
      push_numbers<int32_t>(navo_outlet_push_chunk_i32, format, outlet, values, stamps, stamp);
      break;
    case NAVO_INT16:
      push_numbers<int16_t>(navo_outlet_push_chunk_i16, format, outlet, values, stamps, stamp);
      break;
    case NAVO_INT8:
      push_numbers<int8_t>(navo_outlet_push_chunk_i8, format, outlet, values, stamps, stamp);
      break;
    case NAVO_INT64:
      push_numbers<int64_t>(navo_outlet_push_chunk_i64, format, outlet, values, stamps, stamp);
      break;
    default: {
      if (!mxIsCell(values)) argument_error("a text stream takes a cell array of text");
      // Sized once and not resized afterwards. The pointers lead into these strings, so growing
      // the vector later could leave them dangling.
      std::vector<std::string> texts(channels * samples);
      std::vector<const char*> pointers(texts.size());
      // Cells are numbered column by column, so k runs through all channels of one sample before
      // the next sample, the same order as in the numeric pushes.
      for (std::size_t k = 0; k < texts.size(); ++k) {
        const mxArray* cell = mxGetCell(values, k);
        // A cell that was never assigned comes back as null and is sent as empty text. Any other
        // content has to be text.
        texts[k] = cell ? text_argument(cell, "each value of a text stream") : std::string();
        pointers[k] = texts[k].c_str();
      }
      check(navo_outlet_push_chunk_str(outlet, pointers.data(), pointers.size(), stamps, stamp, 1),
            "push_chunk");
    }
  }
}

void outlet_wait_for_consumers(const arguments& in, results& out) {
  need(in, 2, "outlet_wait_for_consumers(OUTLET, TIMEOUT)");
  // A failure throws inside check(), so what remains is the answer itself, of which 1 is turned
  // into true.
  const int32_t got =
      check(navo_outlet_wait_for_consumers(outlet_of(in), number_argument(in[1], "the timeout")),
            "navo_outlet_wait_for_consumers");
  out.push_back(mxCreateLogicalScalar(got == 1));
}

void outlet_have_consumers(const arguments& in, results& out) {
  need(in, 1, "outlet_have_consumers(OUTLET)");
  out.push_back(mxCreateLogicalScalar(navo_outlet_have_consumers(outlet_of(in)) == 1));
}

void outlet_info(const arguments& in, results& out) {
  need(in, 1, "outlet_info(OUTLET)");
  info_holder info;
  check(navo_outlet_info(outlet_of(in), &info.info), "navo_outlet_info");
  out.push_back(declaration(info.info));
}

void outlet_destroy(const arguments& in, results&) {
  need(in, 1, "outlet_destroy(OUTLET)");
  outlets.remove(number_argument(in[0], "the outlet"));
}

void local_clock(const arguments& in, results& out) {
  need(in, 0, "local_clock()");
  out.push_back(number_value(navo_local_clock()));
}

void library_version(const arguments& in, results& out) {
  need(in, 0, "library_version()");
  out.push_back(text_value(navo_library_version()));
}

// ---- recordings --------------------------------------------------------------------------

// One recorded stream's samples as a channels x samples matrix of its class (a cell array for
// text), with positions and stamps as rows.
void read_samples(const recording::reader& file, const recording::stream_record& stream,
                  mxArray*& values, mxArray*& positions, mxArray*& stamps) {
  const auto n = static_cast<mwSize>(stream.sample_count);
  const auto channels = static_cast<std::size_t>(stream.channel_count);
  const int width = recording::value_width(stream.channel_format);
  const bool text = stream.channel_format == "string";
  // Checked before anything is allocated, and reported as a problem of the recording. Otherwise
  // format_of() below would raise it as a wrong argument of the caller.
  if (width < 0)
    throw mex_error("navo:recording",
                    "stream " + stream.name + ": unknown format " + stream.channel_format);
  // All three arrays are allocated at the size the stream's record states, before a sample is
  // read. The checks on k below keep that size and the actual samples in agreement.
  values =
      text ? mxCreateCellMatrix(channels, n)
           : mxCreateNumericMatrix(channels, n, class_of(format_of(stream.channel_format)), mxREAL);
  positions = mxCreateDoubleMatrix(1, n, mxREAL);
  stamps = mxCreateDoubleMatrix(1, n, mxREAL);
  // Cell arrays have no block of numbers to copy into, so text streams leave this null and go
  // through mxSetCell() instead.
  auto* bytes = static_cast<char*>(text ? nullptr : mxGetData(values));
  std::vector<std::string> texts;
  mwSize k = 0;
  file.for_each_sample(stream.id, [&](const recording::sample_row& row) {
    // Stops before a write past the end of the arrays, which hold exactly n samples.
    if (k >= n)
      throw mex_error("navo:recording", "stream " + stream.name + ": more samples than counted");
    mxGetPr(positions)[k] = static_cast<double>(row.position);
    mxGetPr(stamps)[k] = row.stamp;
    if (text) {
      // texts is declared outside the callback, so its storage can be used again from one sample
      // to the next.
      if (!recording::unpack_text(row.values, stream.channel_count, texts))
        throw mex_error("navo:recording", "stream " + stream.name +
                                              ": a damaged sample at position " +
                                              std::to_string(row.position));
      // Sample k fills column k: with 3 channels, sample 2 goes into cells 6, 7 and 8.
      for (std::size_t c = 0; c < channels; ++c)
        mxSetCell(values, k * channels + c, mxCreateString(texts[c].c_str()));
    } else {
      // A sample's block must have exactly this size, since the copy below reads that many bytes
      // from it: 8 channels of a 4-byte format make 32 bytes.
      const std::size_t size = channels * static_cast<std::size_t>(width);
      if (row.values.size() != size)
        throw mex_error("navo:recording", "stream " + stream.name +
                                              ": a damaged sample at position " +
                                              std::to_string(row.position));
      // The file keeps little-endian values, as this machine holds them.
      std::memcpy(bytes + k * size, row.values.data(), size);
    }
    ++k;
  });
  // Without this check the columns that received no sample would remain zeros, or empty cells, and
  // look like recorded data.
  if (k != n)
    throw mex_error("navo:recording", "stream " + stream.name + ": fewer samples than counted");
}

// recording_read(PATH): the session, and every stream with its samples, on both clocks.
void recording_read(const arguments& in, results& out) {
  need(in, 1, "recording_read(PATH)");
  const std::string path = text_argument(in[0], "the path");
  std::unique_ptr<recording::reader> file;
  try {
    // Reader errors are translated here so that they reach the interpreter as "navo:recording". In
    // run() they would be caught as ordinary exceptions and become "navo:failure".
    file = std::make_unique<recording::reader>(path);
  } catch (const recording::error& e) {
    throw mex_error("navo:recording", e.what());
  }
  // A reference into the reader, as is records below, so file has to stay open until the function
  // is done with both.
  const auto& s = file->session();
  struct_builder session({"started_utc", "ended_utc", "recorder_clock_start", "host",
                          "library_version", "command_line"});
  session.set(0, "started_utc", text_value(s.started_utc))
      .set(0, "ended_utc", text_value(s.ended_utc))
      .set(0, "recorder_clock_start", number_value(s.recorder_clock_start))
      .set(0, "host", text_value(s.host))
      .set(0, "library_version", text_value(s.library_version))
      .set(0, "command_line", text_value(s.command_line));

  const auto& records = file->streams();
  // One entry per recorded stream. A recording without streams gives a 1 x 0 struct array with the
  // same fields.
  struct_builder streams({"name", "type", "channel_count", "nominal_srate", "channel_format",
                          "source_id", "uid", "hostname", "declaration", "desc", "values", "stamps",
                          "recorder_stamps", "positions", "lost", "clock_offsets", "events"},
                         records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    const recording::stream_record& r = records[k];
    mxArray *values = nullptr, *positions = nullptr, *stamps = nullptr;
    try {
      // Fills all three arrays or throws, so the code below can take their sizes as given.
      read_samples(*file, r, values, positions, stamps);
    } catch (const recording::error& e) {
      throw mex_error("navo:recording", e.what());
    }
    const std::vector<recording::clock_offset> offsets = file->clock_offsets(r.id);
    // Maps a stream's own stamps to the recorder's clock, using the offsets measured during the
    // recording.
    const recording::clock_map to_recorder(offsets);
    mxArray* recorder_stamps = mxCreateDoubleMatrix(1, mxGetN(stamps), mxREAL);
    // The original stamps stay as they are, and the mapped ones go into a second row of the same
    // length. Entry i of stamps, recorder_stamps and positions belongs to column i of values.
    for (std::size_t i = 0; i < mxGetN(stamps); ++i)
      mxGetPr(recorder_stamps)[i] = to_recorder.to_recorder(mxGetPr(stamps)[i]);

    // A single struct holding three rows of equal length, where entry i of each belongs to
    // measurement i. The events below are laid out the other way, as a struct array with one entry
    // per event.
    struct_builder clock({"measured_at", "correction", "round_trip"});
    mxArray* measured = mxCreateDoubleMatrix(1, offsets.size(), mxREAL);
    mxArray* correction = mxCreateDoubleMatrix(1, offsets.size(), mxREAL);
    mxArray* round_trip = mxCreateDoubleMatrix(1, offsets.size(), mxREAL);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      mxGetPr(measured)[i] = offsets[i].measured_at;
      mxGetPr(correction)[i] = offsets[i].correction;
      mxGetPr(round_trip)[i] = offsets[i].round_trip;
    }
    clock.set(0, "measured_at", measured)
        .set(0, "correction", correction)
        .set(0, "round_trip", round_trip);

    const std::vector<recording::event_record> happened = file->events(r.id);
    struct_builder events({"at", "kind", "position", "count", "detail"}, happened.size());
    for (std::size_t i = 0; i < happened.size(); ++i)
      events.set(i, "at", number_value(happened[i].at))
          .set(i, "kind", text_value(happened[i].kind))
          .set(i, "position", number_value(static_cast<double>(happened[i].position)))
          .set(i, "count", number_value(static_cast<double>(happened[i].count)))
          .set(i, "detail", text_value(happened[i].detail));

    // The description, read from the declaration the recorder kept.
    info_holder info;
    // A declaration that cannot be parsed does not fail the read: desc becomes a struct without
    // fields, and the raw XML is still available in the declaration field.
    mxArray* desc = navo_streaminfo_from_xml(r.declaration_xml.c_str(), &info.info) == NAVO_OK
                        ? element_struct(navo_streaminfo_desc(info.info))
                        : mxCreateStructMatrix(1, 1, 0, nullptr);

    // The streams array takes over each value made above, so none of them is destroyed or used
    // again in this loop.
    streams.set(k, "name", text_value(r.name))
        .set(k, "type", text_value(r.type))
        .set(k, "channel_count", number_value(r.channel_count))
        .set(k, "nominal_srate", number_value(r.nominal_srate))
        .set(k, "channel_format", text_value(r.channel_format))
        .set(k, "source_id", text_value(r.source_id))
        .set(k, "uid", text_value(r.uid))
        .set(k, "hostname", text_value(r.hostname))
        .set(k, "declaration", text_value(r.declaration_xml))
        .set(k, "desc", desc)
        .set(k, "values", values)
        .set(k, "stamps", stamps)
        .set(k, "recorder_stamps", recorder_stamps)
        .set(k, "positions", positions)
        .set(k, "lost", number_value(static_cast<double>(r.lost)))
        .set(k, "clock_offsets", clock.release())
        .set(k, "events", events.release());
  }
  struct_builder result({"path", "session", "streams"});
  // Nests the finished structs, so one result carries the whole recording and owns everything
  // below it.
  result.set(0, "path", text_value(path))
      .set(0, "session", session.release())
      .set(0, "streams", streams.release());
  out.push_back(result.release());
}

using command = void (*)(const arguments&, results&);
// The first argument of navo_mex() is looked up here by exact text, case included. A new command
// needs a function of this signature and an entry in this table.
const std::map<std::string, command> commands = {
    {"find", find},
    {"inlet_create", inlet_create},
    {"inlet_info", inlet_info},
    {"inlet_open", inlet_open},
    {"inlet_close", inlet_close},
    {"inlet_time_correction", inlet_time_correction},
    {"inlet_pull_chunk", inlet_pull_chunk},
    {"inlet_counts", inlet_counts},
    {"inlet_destroy", inlet_destroy},
    {"outlet_create", outlet_create},
    {"outlet_push", outlet_push},
    {"outlet_wait_for_consumers", outlet_wait_for_consumers},
    {"outlet_have_consumers", outlet_have_consumers},
    {"outlet_info", outlet_info},
    {"outlet_destroy", outlet_destroy},
    {"local_clock", local_clock},
    {"library_version", library_version},
    {"recording_read", recording_read},
};

// Runs one command; returns false with id and message set when it failed.
bool run(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], std::string& id,
         std::string& message) {
  // Declared outside the try block so that the arrays a command had already delivered can still be
  // destroyed after a failure.
  results out;
  try {
    if (nrhs < 1 || !mxIsChar(prhs[0])) argument_error("usage: navo_mex(COMMAND, ...)");
    const std::string name = text_argument(prhs[0], "the command");
    const auto it = commands.find(name);
    if (it == commands.end()) argument_error("navo_mex: unknown command '" + name + "'");
    // The command's name is left out, so in[0] is the first argument after it.
    it->second(arguments(prhs + 1, prhs + nrhs), out);
    // The count is only known once the command has run, so its effects have happened by the time
    // this fails. Asking find for two outputs is an error. One output is let through for a command
    // that gives none, and plhs[0] is then left unset.
    if (static_cast<std::size_t>(nlhs) > out.size() && !(nlhs == 1 && out.empty()))
      argument_error("navo_mex: " + name + " gives " + std::to_string(out.size()) + " results");
    for (std::size_t k = 0; k < out.size(); ++k) {
      // With no output requested the first result is still handed over, since the interpreter
      // shows it as ans. Results beyond the request are destroyed: inlet_pull_chunk called with
      // one output keeps the values and drops the stamps.
      if (k < static_cast<std::size_t>(std::max(nlhs, 1))) {
        plhs[k] = out[k];
      } else {
        mxDestroyArray(out[k]);
      }
    }
    return true;
  } catch (const mex_error& e) {
    id = e.id;
    message = e.what();
  } catch (const std::bad_alloc&) {
    id = "navo:nomem";
    message = "out of memory";
  } catch (const std::exception& e) {
    id = "navo:failure";
    message = e.what();
  }
  // Reached only after an exception. Nothing has been stored in plhs at that point, because the
  // loop that does so runs after the last check that can throw.
  for (mxArray* a : out) mxDestroyArray(a);
  return false;
}

}  // namespace

// The one entry point the interpreter calls. It leaves all work to run(), so by the time an error
// is raised every C++ object of the command has been destroyed.
extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  // The static flag makes the exit function register on the first call only. It has to be in place
  // before any command can open a handle.
  static bool registered = false;
  if (!registered) {
    mexAtExit(release_everything);
    registered = true;
  }
  // Kept outside run()'s frames, which are gone when the error is raised.
  static std::string id, message;
  if (run(nlhs, plhs, nrhs, prhs, id, message)) return;
  // The message is passed as an argument to "%s", so a percent sign in it, from a stream's name
  // for example, is not read as a format.
  mexErrMsgIdAndTxt(id.c_str(), "%s", message.c_str());
}
