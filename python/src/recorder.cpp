/*
 * Binds a recording session of the recorder library to Python as a context manager with start and
 * stop. The constructor turns Python arguments into options and creates the session, which then
 * holds all the state the bound methods read. Ending a recording, by stop or by leaving the with
 * block, releases the GIL during the session's own stop and then takes it back to build a Python
 * error from the session's list of problems. Failures are raised by setting error_type as the
 * current Python error and throwing error_already_set, which carries it to the caller.
 */
#include "recorder.hpp"

#include <pybind11/stl.h>

#include <iostream>
#include <memory>
#include <stdexcept>

#include "recorder/recorder.hpp"

namespace py = pybind11;

namespace navo_python {

namespace {

// A recorder Python owns: one recording, started and stopped once.
class py_recorder {
 public:
  // The session is built last, so an empty filter or a bad meta entry is refused before anything
  // is created at path.
  py_recorder(const std::string& path, std::vector<std::string> names,
              std::vector<std::string> types, std::vector<std::string> source_ids, bool all,
              const py::object& meta, bool overwrite, bool quiet, PyObject* error_type) {
    recorder::options how;
    how.path = path;
    how.filter.names = std::move(names);
    how.filter.types = std::move(types);
    how.filter.source_ids = std::move(source_ids);
    how.filter.all = all;
    if (how.filter.empty())
      throw py::value_error("say what to record: names, types, source_ids or all");
    if (!meta.is_none()) {
      // A dict, or pairs in the order wanted (a key may repeat).
      const py::object items = py::isinstance<py::dict>(meta) ? meta.attr("items")() : meta;
      for (const auto& item : items) {
        // An entry that does not convert to two strings fails this cast and ends construction.
        const auto pair = item.cast<std::pair<std::string, std::string>>();
        if (pair.first.empty()) throw py::value_error("a meta key is empty");
        how.notes.push_back(pair);
      }
    }
    how.overwrite = overwrite;
    // repr adds the quotes and escapes, so the path s01.navo is noted as
    // navo.Recorder('s01.navo').
    how.command_line = "navo.Recorder(" + py::repr(py::str(path)).cast<std::string>() + ")";
    if (!quiet) {
      // The callback captures nothing and touches no Python object, so it does not need the GIL.
      // Keep it that way, because stop() below runs with the GIL released.
      how.on_message = [](const std::string& line) {
        std::cerr << "navo.Recorder: " << line << std::endl;
      };
    }
    try {
      session_ = std::make_unique<recorder::session>(std::move(how));
    } catch (const std::runtime_error& e) {
      // The file cannot be made (it exists, a folder, ...).
      PyErr_SetString(error_type, e.what());
      // error_already_set picks up the error set just before, so the two statements must stay in
      // this order.
      throw py::error_already_set();
    }
  }

  // The constructor either fills session_ or throws, so the pointer is not checked here.
  recorder::session& get() { return *session_; }

 private:
  std::unique_ptr<recorder::session> session_;
};

}  // namespace

// The lambdas keep error_type as a bare pointer and take no reference to it, so the exception type
// has to outlive every use of the class.
void bind_recorder(py::module_& m, PyObject* error_type) {
  py::class_<py_recorder>(
      m, "Recorder",
      "Records every sample of the matching streams into one file, as `navo record` "
      "does, for experiment scripts:\n\n"
      "    with navo.Recorder(\"s01.navo\", names=[\"Orvessa0\"], "
      "meta={\"subject\": \"s01\"}):\n"
      "        run_trial()\n\n"
      "Streams that start later or come back after a restart are recorded too. "
      "What it does (streams found, lost, refused) is written to standard error "
      "unless quiet. The file is navo.Recording's to read.")
      .def(
          py::init([error_type](const std::string& path, std::vector<std::string> names,
                                std::vector<std::string> types, std::vector<std::string> source_ids,
                                bool all, const py::object& meta, bool overwrite, bool quiet) {
            return std::make_unique<py_recorder>(path, std::move(names), std::move(types),
                                                 std::move(source_ids), all, meta, overwrite, quiet,
                                                 error_type);
          }),
          py::arg("path"), py::kw_only(), py::arg("names") = std::vector<std::string>{},
          py::arg("types") = std::vector<std::string>{},
          py::arg("source_ids") = std::vector<std::string>{}, py::arg("all") = false,
          py::arg("meta") = py::none(), py::arg("overwrite") = false, py::arg("quiet") = false,
          "Creates the recording file (navo.Error when it exists and not overwrite, or cannot be "
          "made; ValueError when nothing is asked for). meta: a dict or (key, value) pairs kept "
          "in the file as the session's notes.")
      .def(
          "start", [](py_recorder& r) { r.get().start(); },
          "Starts looking for the streams and recording them; a second call does nothing.")
      .def(
          "stop",
          [error_type](py_recorder& r, bool check) {
            // Declared outside the inner block because the result is needed after the GIL is back.
            bool complete = false;
            {
              // Other Python threads can run while the session finishes. The block ends before any
              // Python error is set, since that needs the GIL again.
              py::gil_scoped_release release;
              complete = r.get().stop();
            }
            if (!complete && check) {
              // Problems are appended one after another: for s01.navo with problems A and B the
              // text is "s01.navo is incomplete; A; B".
              std::string text = r.get().path() + " is incomplete";
              for (const auto& p : r.get().problems()) text += "; " + p;
              PyErr_SetString(error_type, text.c_str());
              throw py::error_already_set();
            }
            return complete;
          },
          py::arg("check") = true,
          "Stops, writes what was received and closes the file; returns True when the recording "
          "is complete. An incomplete one (a requested stream never recorded, samples that could "
          "not be written) raises navo.Error saying why, or returns False with check=False; the "
          "file holds what was recorded either way.")
      .def_property_readonly(
          "problems", [](py_recorder& r) { return r.get().problems(); },
          "What makes the recording incomplete, one line each (final once stopped).")
      .def_property_readonly(
          "path", [](py_recorder& r) { return r.get().path(); }, "The recording file.")
      .def_property_readonly(
          "elapsed", [](py_recorder& r) { return r.get().elapsed(); }, "Seconds since start().")
      .def(
          "streams",
          [](py_recorder& r) {
            // Each call builds a new list with new dicts, so a script may keep or change them
            // without affecting the session.
            py::list out;
            for (const auto& s : r.get().progress()) {
              py::dict d;
              d["name"] = s.name;
              d["host"] = s.host;
              d["uid"] = s.uid;
              d["private"] = s.is_private;
              d["samples"] = s.samples;
              d["lost"] = s.lost;
              d["recoveries"] = s.recoveries;
              d["connected"] = s.connected;
              out.append(d);
            }
            return out;
          },
          "The streams recorded so far, as dicts: name, host, uid, private, samples, lost, "
          "recoveries, connected.")
      .def("__enter__",
           [](py::object self) {
             // self is taken as a Python object so that the with statement gets back the very
             // object it was given, not a new wrapper.
             self.cast<py_recorder&>().get().start();
             return self;
           })
      .def("__exit__", [error_type](py_recorder& r, const py::object& type, const py::object&,
                                    const py::object&) {
        bool complete = false;
        {
          py::gil_scoped_release release;
          complete = r.get().stop();
        }
        // An exception already on its way is not replaced by the account of the recording.
        if (!complete && type.is_none()) {
          // There is no check argument here: a with block whose body ended normally raises
          // whenever the recording is incomplete.
          std::string text = r.get().path() + " is incomplete";
          for (const auto& p : r.get().problems()) text += "; " + p;
          PyErr_SetString(error_type, text.c_str());
          throw py::error_already_set();
        }
        // False tells Python not to swallow an exception raised in the with body.
        return false;
      });
}

}  // namespace navo_python
