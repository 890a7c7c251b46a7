// The extension module navo._navo: the C++ library's consumer and producer side in Python's
// habits. Waiting calls release the GIL and wait in short slices, checking for signals between
// them, so Ctrl-C ends them promptly; samples move between numpy arrays and the library
// without a Python loop per sample.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "find.hpp"
#include "navo/navo.hpp"
#include "recorder.hpp"
#include "streams.hpp"
#include "values.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using navo_python::inlet;
using navo_python::outlet;
using navo_python::to_format;

namespace {

// Exception types, made when the module loads.
PyObject* error_type = nullptr;
// Set from a class with two bases, Error and Python's own TimeoutError, unlike the two below,
// which derive from Error alone. The exception translator reads it, and since pybind11 keeps a
// translator as a plain function pointer that can capture nothing, these pointers have to live at
// namespace scope.
PyObject* timeout_error_type = nullptr;
// Null until the module body has run make_exception() for it. The translator is registered after
// that, so it does not meet a null here.
PyObject* lost_error_type = nullptr;
// Reaches callers of find_streams() too: an exception thrown on the search thread is stored in the
// shared state, rethrown on the calling thread and translated there to this type.
PyObject* config_error_type = nullptr;

// ---- description documents ----------------------------------------------------------------

// An element and the declaration that owns its document, kept alive as long as the element.
struct element {
  // A handle into a document that it does not own. Equality in Python compares this handle and
  // leaves the owner out, so two wrappers obtained by separate calls for one element compare by
  // what they point at.
  navo::xml_element node;
  // The Python StreamInfo object that desc() was called on. Copying or destroying an element
  // changes its reference count, so elements must be handled with the GIL held.
  py::object owner;

  // The navigation and append methods of XmlElement pass their result through here. Each step
  // hands the same owner on, so after info.desc().child("a").parent() the declaration is still
  // held, even if the caller kept no reference to info or to the elements in between. An empty
  // result carries the owner as well, which costs a reference and does no harm.
  element wrap(const navo::xml_element& other) const { return {other, owner}; }
};

// Refuses an unknown property at once, with the library's message, before any waiting.
void check_property(const std::string& prop) {
  // The same five names are spelled out in the error message below and in the docstrings of
  // matches() and find_streams(); a property added here has to be added there too.
  static const char* const properties[] = {"name", "type", "source_id", "hostname", "uid"};
  for (const char* p : properties) {
    // Compares the text, not the pointers, and exactly: "name" passes, while "Name" or an empty
    // string falls through to the exception.
    if (prop == p) return;
  }
  // pybind11 itself turns py::value_error into Python's ValueError, so this does not depend on the
  // module's own translator and is not caught by code that handles navo.Error.
  throw py::value_error("navo: find_streams: cannot search by \"" + prop +
                        "\"; use name, type, source_id, hostname or uid");
}

// Creates an exception class, publishes it as an attribute of the module and returns it for the
// translator to raise. bases may be a single class or a tuple of classes, as the Python C API
// accepts both. It must not be null by accident: with null bases Python would quietly derive the
// class from Exception.
PyObject* make_exception(py::module_& m, const char* name, PyObject* bases, const char* doc) {
  // Python splits this dotted name into the class's module and its name, so "navo." plus
  // "LostError" shows in tracebacks as navo.LostError. The temporary string lives until the call
  // has ended, which is as long as its pointer is needed.
  PyObject* type =
      PyErr_NewExceptionWithDoc((std::string("navo.") + name).c_str(), doc, bases, nullptr);
  // A null result means that a Python error is already pending. error_already_set picks it up and
  // carries it out of the module body, so the import fails instead of going on with a null class.
  if (type == nullptr) throw py::error_already_set();
  // add_object takes a reference of its own for the module, and py::handle does not touch the
  // count, so the reference from the creation above is still ours afterwards.
  m.add_object(name, py::handle(type));
  // The caller receives that remaining reference and keeps it in a global pointer for the life of
  // the process. The translator can therefore still raise the class after somebody deletes the
  // attribute from the module.
  return type;
}

}  // namespace

// Runs when the module is imported, and its order matters. The exception classes come before the
// translator that raises them. ChannelFormat and XmlElement are registered before StreamInfo, and
// StreamInfo before the functions and classes that use it, because pybind11 writes a signature at
// the time of the def() and would show a raw C++ name for a type it does not know yet.
PYBIND11_MODULE(_navo, m) {
  m.doc() = "The compiled core of the navo package; import navo instead.";
  // Types and signatures read navo.StreamInfo, as users import them, not navo._navo.StreamInfo;
  // the module gets its own name back at the end.
  m.attr("__name__") = "navo";

  // ---- errors ----
  error_type =
      make_exception(m, "Error", PyExc_RuntimeError, "Base of the library's own failures.");
  {
    // With both bases, "except navo.Error" and "except TimeoutError" each catch a timeout.
    // Python's TimeoutError is an OSError, so a handler for OSError catches it as well. Error has
    // to exist by now, since it is the first entry of the tuple.
    py::tuple bases = py::make_tuple(py::handle(error_type), py::handle(PyExc_TimeoutError));
    // ptr() lends the tuple without giving it away. The new class holds its bases by itself, so
    // the tuple may go at the end of this block.
    timeout_error_type = make_exception(m, "TimeoutError", bases.ptr(),
                                        "An operation with a timeout found no answer in time.");
  }
  // Here the base is passed as a single class, not a tuple. This has to follow the assignment of
  // error_type, because a null base would leave LostError outside the Error family.
  lost_error_type =
      make_exception(m, "LostError", error_type, "The stream has ended and cannot be recovered.");
  // Also derived from Error alone, so a bad setting is a RuntimeError to Python and not a
  // ValueError, which is what a bad argument raises.
  config_error_type = make_exception(
      m, "ConfigError", error_type,
      "A setting (environment variable or settings file) holds a value the library cannot use.");
  // pybind11 asks the translators registered last first. An exception that none of these handlers
  // matches leaves the lambda again and goes on to the next translator, so standard C++ exceptions
  // and py::value_error keep their usual Python types.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Rethrowing is the way to learn the type behind an exception_ptr. The test is needed
      // because rethrowing a null pointer is undefined; with null, nothing is thrown and no Python
      // error is set.
      if (p) std::rethrow_exception(p);
    } catch (const navo::timeout_error& e) {
      // Handlers are tried from top to bottom, so the specific types must stay above navo::error.
      // If that handler came first, it would take every exception derived from navo::error and
      // Python would see the plain base class.
      PyErr_SetString(timeout_error_type, e.what());
    } catch (const navo::lost_error& e) {
      PyErr_SetString(lost_error_type, e.what());
    } catch (const navo::config_error& e) {
      PyErr_SetString(config_error_type, e.what());
    } catch (const navo::error& e) {
      // The fallback for a navo::error that none of the handlers above took. A new library
      // exception derived from it arrives in Python as navo.Error until it gets a class and a
      // handler of its own, placed above this one.
      PyErr_SetString(error_type, e.what());
    }
  });

  // ---- constants and the clock ----
  m.attr("FOREVER") = navo::forever;
  // Also the default of StreamInfo's nominal_srate, so a declaration that gives no rate is an
  // irregular stream.
  m.attr("IRREGULAR_RATE") = navo::irregular_rate;
  m.attr("PROTOCOL_VERSION") = navo::protocol_version;
  m.def("local_clock", &navo::local_clock,
        "local_clock() -> float\n\nThis process's monotonic clock in seconds; every time stamp "
        "the library makes is on this clock.");
  m.def("library_version", &navo::library_version,
        "library_version() -> str\n\nThe library's release version, \"MAJOR.MINOR.PATCH\".");

  // The values are not exported into the module: Python code writes ChannelFormat.float32, not
  // navo.float32. StreamInfo takes its format as a general Python object and converts it with
  // to_format(), which is why the plain name "float32" can serve as its default.
  py::enum_<navo::channel_format_t>(m, "ChannelFormat",
                                    "The value format of every channel of a stream.")
      .value("float32", navo::channel_format_t::float32, "32-bit float (numpy.float32)")
      .value("double64", navo::channel_format_t::double64, "64-bit float (numpy.float64)")
      .value("string", navo::channel_format_t::string, "UTF-8 text (str)")
      .value("int32", navo::channel_format_t::int32, "numpy.int32")
      .value("int16", navo::channel_format_t::int16, "numpy.int16")
      .value("int8", navo::channel_format_t::int8, "numpy.int8")
      .value("int64", navo::channel_format_t::int64, "numpy.int64");

  // ---- description documents ----
  py::class_<element>(m, "XmlElement",
                      "One element of a stream's description document.\n\n"
                      "An empty element is valid and false: reads on it give \"\", appends on it "
                      "do nothing and give an empty element.")
      .def(
          "empty", [](const element& e) { return e.node.empty(); },
          "True when the handle names no element.")
      .def("__bool__", [](const element& e) { return !e.node.empty(); })
      .def("__eq__", [](const element& a, const element& b) { return a.node == b.node; })
      .def(
          "name", [](const element& e) { return e.node.name(); },
          "The element's name, or \"\" for an empty element.")
      .def(
          "value", [](const element& e) { return e.node.value(); },
          "The text the element holds, or \"\".")
      .def(
          "child_value",
          [](const element& e, const std::string& n) { return e.node.child_value(n); }, "name"_a,
          "The text held by the first child of that name, or \"\".")
      .def(
          "child", [](const element& e, const std::string& n) { return e.wrap(e.node.child(n)); },
          "name"_a, "The first child element of that name, or an empty element.")
      .def(
          "first_child", [](const element& e) { return e.wrap(e.node.first_child()); },
          "The first child element, or an empty element.")
      .def(
          "last_child", [](const element& e) { return e.wrap(e.node.last_child()); },
          "The last child element, or an empty element.")
      .def(
          "next_sibling",
          [](const element& e, std::optional<std::string> n) {
            // None selects the search without a name. An empty string is not None, so
            // next_sibling("") goes to the overload that takes a name, with an empty one.
            return e.wrap(n ? e.node.next_sibling(*n) : e.node.next_sibling());
          },
          "name"_a = py::none(),
          "The next sibling element (of that name, when given), or an empty element.")
      .def(
          "previous_sibling", [](const element& e) { return e.wrap(e.node.previous_sibling()); },
          "The previous sibling element, or an empty element.")
      .def(
          "parent", [](const element& e) { return e.wrap(e.node.parent()); },
          "The parent element, or an empty element at the root.")
      .def(
          "append_child",
          [](element& e, const std::string& n) { return e.wrap(e.node.append_child(n)); }, "name"_a,
          "Appends an empty child element and returns it.")
      .def(
          "append_child_value",
          [](element& e, const std::string& n, const std::string& v) {
            // The result differs from append_child(), which moves on to the new child. Called on
            // an element, append_child_value("a", "1").append_child_value("b", "2") puts a and b
            // side by side under it, whereas two chained append_child() calls nest the second
            // inside the first.
            return e.wrap(e.node.append_child_value(n, v));
          },
          "name"_a, "value"_a,
          "Appends a child holding a text value and returns this element, so chained calls add "
          "siblings.")
      .def(
          "set_value", [](element& e, const std::string& v) { return e.node.set_value(v); },
          "value"_a, "Replaces the text the element holds; False on an empty element.")
      .def("__repr__", [](const element& e) {
        return e.node.empty() ? std::string("<navo.XmlElement empty>")
                              : "<navo.XmlElement " + e.node.name() + ">";
      });

  // ---- declarations ----
  py::class_<navo::stream_info>(
      m, "StreamInfo",
      "The declaration of a stream: what it is, how its samples look, where it comes from, and "
      "a description document (desc()). Copies are deep and independent.")
      .def(py::init([](const std::string& name, const std::string& type, std::int32_t channels,
                       double rate, const py::object& format, const std::string& source_id) {
             // The format is converted while the arguments are evaluated, before the constructor
             // of stream_info starts. A call with both an unknown format and an empty name
             // therefore reports the format.
             return navo::stream_info(name, type, channels, rate, to_format(format), source_id);
           }),
           "name"_a, "type"_a, "channel_count"_a = 1, "nominal_srate"_a = navo::irregular_rate,
           "channel_format"_a = "float32", "source_id"_a = "",
           "Declares a stream. channel_format is a ChannelFormat or its name (\"float32\", "
           "\"double64\", \"string\", \"int32\", \"int16\", \"int8\", \"int64\"); a nominal_srate "
           "of 0 declares an irregular stream.\n\nRaises ValueError naming the field for an empty "
           "name, a channel count below 1, a negative or non-finite rate or an unknown format.")
      .def("name", &navo::stream_info::name, "The stream's name.")
      .def("type", &navo::stream_info::type, "The content type, such as \"Mocap\" or \"EEG\".")
      .def("channel_count", &navo::stream_info::channel_count, "Values per sample.")
      .def("nominal_srate", &navo::stream_info::nominal_srate,
           "The declared rate in samples per second, or 0 for an irregular stream.")
      .def("channel_format", &navo::stream_info::channel_format,
           "The ChannelFormat of every channel.")
      .def("source_id", &navo::stream_info::source_id,
           "The producer's stable identity (\"\" when it gave none).")
      .def("uid", &navo::stream_info::uid,
           "The id that tells this stream apart from every other; each outlet gets a fresh one.")
      .def("hostname", &navo::stream_info::hostname, "The host the stream was declared on.")
      .def("created_at", &navo::stream_info::created_at,
           "When the stream was declared, on the producer's local_clock().")
      .def("version", &navo::stream_info::version, "The protocol version the producer speaks.")
      .def("channel_bytes", &navo::stream_info::channel_bytes,
           "The width in bytes of one value (0 for text).")
      .def(
          "desc",
          [](py::object self) {
            // Takes self as a Python object, not as a stream_info, so that the element can hold a
            // reference to it; this keeps find_streams()[0].desc() usable after the list is gone.
            // The cast is to a reference on purpose: a cast to a value would make a deep copy, and
            // children appended to that copy's document would not show up in this declaration.
            return element{self.cast<navo::stream_info&>().desc(), self};
          },
          "The root XmlElement of the description document, to walk or to build.")
      .def("as_xml", &navo::stream_info::as_xml,
           "The whole declaration, description included, as one XML document.")
      .def_static("from_xml", &navo::stream_info::from_xml, "xml"_a,
                  "Parses a document made by as_xml(); ValueError says what is wrong.")
      .def("matches", &navo::stream_info::matches, "property"_a, "value"_a,
           "True when the property (\"name\", \"type\", \"source_id\", \"hostname\" or \"uid\") "
           "equals value.")
      .def("__copy__", [](const navo::stream_info& i) { return navo::stream_info(i); })
      .def("__deepcopy__",
           [](const navo::stream_info& i, py::dict) { return navo::stream_info(i); })
      .def("__repr__", [](const navo::stream_info& i) {
        // A stream named Arm of type Mocap with 3 channels reads "navo.StreamInfo Arm (Mocap, 3 x
        // " followed by its format's name. The uid is left out, so two outlets with equal
        // declarations print alike.
        return "<navo.StreamInfo " + i.name() + " (" + i.type() + ", " +
               std::to_string(i.channel_count()) + " x " + navo::format_name(i.channel_format()) +
               ")>";
      });

  // ---- finding streams ----
  m.def(
      "find_streams",
      [](double wait_time) { return navo_python::find_streams(std::nullopt, 0, wait_time); },
      "wait_time"_a = 1.0);
  // pybind11 tries overloads in the order of their registration. find_streams(2.0) fits the first
  // form; find_streams("type", "EEG") does not, and lands here. The first form passes a minimum of
  // 0, which switches off the stop by count, so it listens for its full wait_time. The docstring
  // for both forms is attached to this one.
  m.def(
      "find_streams",
      [](const std::string& prop, const std::string& value, std::int32_t minimum, double timeout) {
        // Done on the calling thread before the search thread exists, so a misspelt property
        // leaves nothing running behind it.
        check_property(prop);
        // The pair is copied into the search thread, which may outlive this call after Ctrl-C. The
        // search asks in slices of at most 1 s: a timeout of 2.5 takes about 1, 1 and 0.5. Results
        // are counted once per uid, so with minimum 2, a slice that finds A and a next one that
        // finds A and B end the search with two. A slice may bring more than the minimum, and they
        // are all returned. With a minimum of 0 or less, the timeout, a signal or an error ends
        // the wait.
        return navo_python::find_streams(std::make_pair(prop, value), minimum, timeout);
      },
      "prop"_a, "value"_a, "minimum"_a = 1, "timeout"_a = navo::forever,
      "find_streams(wait_time=1.0) -> list[StreamInfo]\n"
      "find_streams(prop, value, minimum=1, timeout=FOREVER) -> list[StreamInfo]\n\n"
      "The first form lists every visible stream, asking for wait_time seconds. The second "
      "gives the streams whose prop (\"name\", \"type\", \"source_id\", \"hostname\" or "
      "\"uid\") equals value, as soon as `minimum` are found or when the timeout passes "
      "(possibly none). The declarations carry no description; StreamInlet.info() fetches "
      "it. Raises ConfigError for invalid discovery settings, ValueError for another prop.");

  // ---- producing ----
  py::class_<outlet>(m, "StreamOutlet",
                     "Publishes one stream; closing it (or leaving its with-block) ends the stream "
                     "for its consumers. A push never blocks on consumers.")
      .def(py::init<const navo::stream_info&, std::int32_t, std::int32_t, const py::object&,
                    const py::object&>(),
           "info"_a, "chunk_size"_a = 0, "max_buffered"_a = 360, "history_seconds"_a = py::none(),
           "history_bytes"_a = py::none(),
           "Opens the stream. chunk_size: how many samples may wait for a push without "
           "pushthrough (0: one sample per message); max_buffered: seconds of samples kept for "
           "each consumer that falls behind. history_seconds, history_bytes: how much of its "
           "recent past the outlet keeps for consumers that connect later (None: the settings', "
           "10 s and 16 MiB by default; 0 keeps nothing). ValueError for a negative chunk_size, "
           "a max_buffered below 1 or a negative history bound.")
      .def("push_sample", &outlet::push_sample, "values"_a, "timestamp"_a = 0.0,
           "pushthrough"_a = true,
           "Pushes one sample: a list or a 1-D array of channel_count() values (str for a text "
           "stream). timestamp 0.0 stamps local_clock() now. ValueError, sending nothing, for a "
           "wrong length or text meeting numbers.")
      .def("push_chunk", &outlet::push_chunk, "samples"_a, "timestamp"_a = 0.0,
           "pushthrough"_a = true,
           "Pushes several samples: a 2-D array, samples x channels (a list of lists of str for "
           "a text stream). timestamp is either the last sample's stamp (earlier ones spaced back "
           "by 1 / nominal rate; 0.0: now) or a sequence of one stamp per sample.")
      .def(
          "have_consumers", [](const outlet& o) { return o.get()->have_consumers(); },
          "True while at least one consumer is connected.")
      .def("wait_for_consumers", &outlet::wait_for_consumers, "timeout"_a,
           "Waits until a consumer is connected and subscribed, so that it receives the next "
           "push; False when the timeout passes first.")
      .def(
          "info", [](const outlet& o) { return o.get()->info(); },
          "The declaration as published, with its uid, host and creation time.")
      .def(
          "channel_count", [](const outlet& o) { return o.get()->channel_count(); },
          "Values per sample.")
      .def("close", &outlet::close, "Ends the stream; later calls raise ValueError.")
      .def_property_readonly("closed", &outlet::closed, "True once close() was called.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](outlet& o, py::args) { o.close(); });

  // ---- consuming ----
  py::class_<inlet>(m, "StreamInlet",
                    "Receives one stream found by find_streams(). Samples arrive in order with the "
                    "outlet's stamps; time_correction() maps them onto local_clock(). Closing it "
                    "(or leaving its with-block) disconnects.")
      .def(py::init<const navo::stream_info&, std::int32_t, bool, const py::object&>(), "info"_a,
           "max_buffered"_a = 360, "recover"_a = true, "history"_a = py::none(),
           "max_buffered: seconds of samples kept that have not been pulled (older ones are "
           "dropped and counted in lost_samples()). recover: reconnect by itself to a restarted "
           "producer with the same source id. history: what to ask the outlet for from before "
           "the inlet connected: None nothing, \"all\" everything it still keeps, or a time "
           "stamp on the outlet's clock for the kept samples stamped from then on; they arrive "
           "before the live ones, in order, without a repeat or a gap. ValueError for a "
           "max_buffered below 1 or another history.")
      .def("info", &inlet::info, "timeout"_a = navo::forever,
           "The full declaration with its description document. TimeoutError when no answer "
           "came in time, LostError when the stream is lost.")
      .def("open_stream", &inlet::open_stream, "timeout"_a = navo::forever,
           "Subscribes and waits until every sample pushed from now on will reach this inlet "
           "(a pull opens the stream by itself). TimeoutError or LostError.")
      .def(
          "close_stream", [](const inlet& i) { i.get()->close_stream(); },
          "Unsubscribes; samples not yet pulled are dropped. A later pull opens it again.")
      .def("pull_sample", &inlet::pull_sample, "timeout"_a = navo::forever,
           "Returns (values, timestamp) for the next sample: a 1-D array of the stream's dtype "
           "(a list of str for text) and its stamp on the outlet's clock; (None, None) when the "
           "timeout passed first. LostError once the stream has ended, every sample was pulled, "
           "and it cannot be recovered.")
      .def("pull_chunk", &inlet::pull_chunk, "timeout"_a = 0.0, "max_samples"_a = 1024,
           "Returns (samples, timestamps) for the samples waiting, at most max_samples: a 2-D "
           "array, samples x channels, of the stream's dtype (a list of lists of str for text) "
           "and a 1-D float64 array of stamps; both empty when none came. Waits up to timeout "
           "for the first sample only. LostError as pull_sample().")
      .def(
          "samples_available", [](const inlet& i) { return i.get()->samples_available(); },
          "How many received samples wait to be pulled.")
      .def("time_correction", &inlet::time_correction, "timeout"_a = navo::forever,
           "The offset that, added to the outlet's stamps, gives local_clock(). TimeoutError "
           "when no estimate could be made in time, LostError when lost.")
      .def(
          "lost_samples", [](const inlet& i) { return i.get()->lost_samples(); },
          "How many samples this inlet missed since it was made.")
      .def(
          "missed_before_first", [](const inlet& i) { return i.get()->missed_before_first(); },
          "How many of the lost samples the outlet had numbered before the first one this inlet "
          "received from it, and no longer kept when asked for its history (0 without history).")
      .def(
          "ended", [](const inlet& i) { return i.get()->ended(); },
          "True when the outlet ended the stream and no replacement has been found yet.")
      .def(
          "recoveries", [](const inlet& i) { return i.get()->recoveries(); },
          "How many times the inlet reconnected to a restarted producer.")
      .def(
          "outlet_uid", [](const inlet& i) { return i.get()->outlet_uid(); },
          "The uid of the outlet the inlet follows now: after a recovery, the new outlet's.")
      .def(
          "channel_count", [](const inlet& i) { return i.get()->channel_count(); },
          "Values per sample.")
      .def("close", &inlet::close, "Disconnects; later calls raise ValueError.")
      .def_property_readonly("closed", &inlet::closed, "True once close() was called.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](inlet& i, py::args) { i.close(); });

  // Has to come after error_type is set, since the pointer is passed by value, and before the
  // module's name is put back below, so that what it registers on m is also shown under navo.
  navo_python::bind_recorder(m, error_type);

  // A search an interrupted find_streams() left running ends before the interpreter does.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    // A join can last until the search's current slice of up to 1 s is over. Releasing the GIL
    // lets other Python threads run in the meantime; the search itself does not need it.
    py::gil_scoped_release release;
    // Destroying a std::thread that is still joinable terminates the process, and the abandoned
    // threads sit in a global vector, so they must be joined before it is destroyed. The function
    // swaps that vector out under its mutex and joins outside the lock; with no interrupted search
    // it finds an empty list and returns at once.
    navo_python::join_abandoned_searches();
  }));

  // Must stay the last step: pybind11 reads the module's name when a class or function is
  // registered, so a binding added below this line would present itself as navo._navo.
  m.attr("__name__") = "navo._navo";
}
