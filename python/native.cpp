// wbpack._native: the project's host library and patch loader for Python.
// The patch language, its checks and its messages are the CLI's own
// (patch_file.h); a render runs with the GIL released, so threads render
// in parallel.  A library is loaded here only once it has described itself
// in a child process, as wbhost does (common/describe.h): one that crashes, hangs
// or exits there raises LibraryError and leaves this process alone.
#include "common/describe.h"
#include "common/plugin_info.h"
#include "patch/patch_file.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using wb::cli::LoadedPatch;
using wb::cli::LoadOptions;

namespace {

std::vector<std::string> SearchPath(const std::vector<std::string> &user,
                                    const std::vector<std::string> &package) {
    std::vector<std::string> dirs = wb::cli::PluginSearchPath(user);
    dirs.insert(dirs.end(), package.begin(), package.end());
    return dirs;
}

// Samples from Python by name (stream values, float32): the inputs of a
// render and the audio-rate automation of a patch.
using Arrays = std::map<std::string, std::shared_ptr<const std::vector<float>>>;

// A library that did not describe itself in its child: the message names
// it and what happened; `path` is the library's file.
struct LibraryFailure : wb::cli::PatchError {
    LibraryFailure(const std::string &what, std::string file)
        : PatchError(what), path(std::move(file)) {}
    std::string path;
};

// An input a stream is fed chunk by chunk: the samples from frame `base` on
// (those of the blocks not yet run).
struct Feed {
    std::vector<float> samples;
    int64_t base = 0;
};
using Feeds = std::map<std::string, std::shared_ptr<Feed>>;

// Where a patch comes from and how it is loaded.
struct Source {
    std::string text, name, base_dir;
    std::vector<std::string> plugin_dirs; // the whole search path
    bool allow_plugin_paths = false;

    LoadedPatch Load(double seconds = 0, float rate = 0, int32_t block = 0,
                     const Arrays &arrays = {}, const Feeds &feeds = {}) const {
        LoadOptions o;
        o.plugin_dirs = plugin_dirs;
        o.allow_plugin_paths = allow_plugin_paths;
        std::string refused; // the library that did not describe itself, if any
        o.vet = [&refused](const std::string &file) {
            std::string why = wb::cli::VetLibrary(file);
            if (!why.empty()) refused = file;
            return why;
        };
        o.seconds = seconds;
        o.rate = rate;
        o.block = block;
        o.array_input = [&arrays, &feeds](const std::string &name) -> wb::host::SignalFn {
            if (const auto it = arrays.find(name); it != arrays.end()) {
                std::shared_ptr<const std::vector<float>> a = it->second;
                return [a](float *b, int32_t n, uint32_t clock) {
                    const size_t size = a->size();
                    for (int32_t k = 0; k < n; ++k) {
                        const size_t at = static_cast<size_t>(clock) + static_cast<size_t>(k);
                        b[k] = at < size ? (*a)[at] : 0.0f;
                    }
                };
            }
            if (const auto it = feeds.find(name); it != feeds.end()) {
                std::shared_ptr<Feed> f = it->second;
                return [f](float *b, int32_t n, uint32_t clock) {
                    const int64_t from = static_cast<int64_t>(clock) - f->base;
                    const auto size = static_cast<int64_t>(f->samples.size());
                    for (int32_t k = 0; k < n; ++k) {
                        const int64_t at = from + k;
                        b[k] = at >= 0 && at < size ? f->samples[static_cast<size_t>(at)] : 0.0f;
                    }
                };
            }
            return {};
        };
        try {
            return wb::cli::LoadPatchText(text, name, base_dir, o);
        } catch (const wb::cli::PatchError &e) {
            if (refused.empty()) throw;
            throw LibraryFailure(e.what(), refused);
        }
    }
};

Arrays ToArrays(const std::map<std::string,
                               py::array_t<float, py::array::c_style | py::array::forcecast>> &in) {
    Arrays out;
    for (const auto &[name, a] : in) {
        if (a.ndim() != 1)
            throw std::invalid_argument(name + ": a one-dimensional array of samples");
        out[name] = std::make_shared<const std::vector<float>>(a.data(), a.data() + a.shape(0));
    }
    return out;
}

// A checked patch: its shape, and its libraries kept loaded so that later
// renders load nothing again.
struct Checked {
    Checked() = default;
    Checked(Checked &&) = default;
    Checked &operator=(Checked &&) = default;
    Checked(const Checked &) = delete;
    float rate = 0;
    int32_t block = 0;
    int64_t frames = 0;
    std::vector<std::string> outputs;
    std::vector<std::string> files; // every file the patch reads and every plug-in it loads
    std::vector<std::unique_ptr<wb::host::Library>> keep;
};

Checked Check(const Source &s, const Arrays &arrays) {
    LoadedPatch lp = s.Load(0, 0, 0, arrays);
    Checked c;
    c.rate = lp.rate;
    c.block = lp.block;
    c.frames = lp.frames;
    for (const auto &o : lp.outputs) c.outputs.push_back(o.label);
    c.files = lp.input_files;
    for (const auto &lib : lp.libraries) c.files.push_back(lib->path());
    lp.patch.reset(); // instances closed; the libraries stay
    c.keep = std::move(lp.libraries);
    return c;
}

struct Rendered {
    std::vector<float> samples; // channel after channel
    int64_t channels = 0, frames = 0;
    float rate = 0;
    double seconds = 0;
};

// Runs the patch's next block and appends its recorded outputs, one vector
// a channel: the block loop of wbhost render, shared by whole and chunked
// renders so that both give the same samples.
void RunBlock(LoadedPatch &lp, int64_t done, std::vector<std::vector<float>> &channels) {
    auto &patch = *lp.patch;
    patch.Run(std::min<int64_t>(lp.frames - done, lp.block), [&](int32_t n) {
        for (size_t c = 0; c < lp.outputs.size(); ++c) {
            const float *b = patch.instance(lp.outputs[c].instance).buffer(lp.outputs[c].pin);
            channels[c].insert(channels[c].end(), b, b + n);
        }
    });
}

// What wbhost render writes, as floats: the recorded outputs after every
// block, from a fresh set of instances.
Rendered Render(const Source &s, double seconds, float rate, int32_t block, const Arrays &arrays) {
    LoadedPatch lp = s.Load(seconds, rate, block, arrays);
    Rendered r;
    r.channels = static_cast<int64_t>(lp.outputs.size());
    r.frames = lp.frames;
    r.rate = lp.rate;
    r.samples.resize(static_cast<size_t>(r.channels * r.frames));
    auto &patch = *lp.patch;
    const auto t0 = std::chrono::steady_clock::now();
    patch.Open();
    int64_t done = 0;
    auto after_block = [&](int32_t n) {
        for (size_t c = 0; c < lp.outputs.size(); ++c) {
            const float *b = patch.instance(lp.outputs[c].instance).buffer(lp.outputs[c].pin);
            std::copy(b, b + n,
                      r.samples.begin() +
                          static_cast<std::ptrdiff_t>(c * static_cast<size_t>(r.frames) +
                                                      static_cast<size_t>(done)));
        }
        done += n;
    };
    for (int64_t left = lp.frames; left > 0; left -= lp.block)
        patch.Run(std::min<int64_t>(left, lp.block), after_block);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

py::array_t<float> ToArray(Rendered &&r) {
    auto *owner = new std::vector<float>(std::move(r.samples));
    py::capsule free_it(owner, [](void *p) { delete static_cast<std::vector<float> *>(p); });
    return py::array_t<float>({r.channels, r.frames},
                              {static_cast<py::ssize_t>(r.frames * 4), py::ssize_t{4}},
                              owner->data(), free_it);
}

// A render in chunks: one set of instances run block by block on the
// render's own block grid, so that the chunks, joined, are the samples of
// one whole render.  Frames of a block beyond the chunk asked for wait for
// the next call.  Inputs fed chunk by chunk must reach the end of a block
// (or of the stream) at every call, since a block runs only once all its
// input samples are in.
class Stream {
public:
    Stream(const Source &s, double seconds, float rate, int32_t block, Arrays arrays,
           const std::vector<std::string> &feed)
        : m_arrays(std::move(arrays)) {
        for (const auto &name : feed) m_feeds[name] = std::make_shared<Feed>();
        m_lp = s.Load(seconds, rate, block, m_arrays, m_feeds);
        m_ready.resize(m_lp.outputs.size());
        m_lp.patch->Open();
    }

    py::array_t<float> Process(
        std::optional<int64_t> frames,
        const std::map<std::string, py::array_t<float, py::array::c_style | py::array::forcecast>>
            &chunks) {
        int64_t n = frames.value_or(-1);
        if (!m_feeds.empty()) {
            int64_t given = -1;
            for (const auto &[name, feed] : m_feeds) {
                const auto it = chunks.find(name);
                if (it == chunks.end())
                    throw wb::cli::PatchError("process: the stream is fed \"" + name +
                                              "\" at every call; its chunk is missing");
                if (it->second.ndim() != 1)
                    throw wb::cli::PatchError("process: \"" + name +
                                              "\": a one-dimensional array of samples");
                const int64_t len = it->second.shape(0);
                if (given >= 0 && len != given)
                    throw wb::cli::PatchError("process: the fed chunks differ in length (" +
                                              std::to_string(given) + " and " +
                                              std::to_string(len) + " frames)");
                given = len;
            }
            for (const auto &[name, a] : chunks)
                if (!m_feeds.count(name))
                    throw wb::cli::PatchError("process: \"" + name +
                                              "\" is not fed (open(feed=[...]) names the inputs)");
            if (n >= 0 && n != given)
                throw wb::cli::PatchError("process: " + std::to_string(n) +
                                          " frames asked, chunks of " + std::to_string(given));
            n = given;
        } else if (!chunks.empty()) {
            throw wb::cli::PatchError(
                "process: this stream is fed no inputs (open(feed=[...]) names them)");
        }
        if (n < 0) throw wb::cli::PatchError("process: how many frames (a whole number from 0)");
        const int64_t left = m_lp.frames - m_given;
        if (n > left)
            throw wb::cli::PatchError("process: " + std::to_string(n) +
                                      " frames asked; the stream has " + std::to_string(left) +
                                      " left of " + std::to_string(m_lp.frames));
        const int64_t until = m_given + n;
        if (!m_feeds.empty() && until % m_lp.block != 0 && until != m_lp.frames)
            throw wb::cli::PatchError(
                "process: fed chunks must end on a block boundary (a multiple of " +
                std::to_string(m_lp.block) + " frames from the start) or at the stream's end (" +
                std::to_string(m_lp.frames) + "); this one would end at " + std::to_string(until));
        // The GIL is released while blocks run: a second thread's call would
        // run the same instances at once.  The flag is read and set under the GIL.
        if (m_busy) throw wb::cli::PatchError("process: the stream is busy in another thread");
        struct Busy {
            bool &flag;
            explicit Busy(bool &f) : flag(f) { flag = true; }
            ~Busy() { flag = false; }
        } busy(m_busy);
        for (const auto &[name, feed] : m_feeds) {
            const auto &a = chunks.at(name);
            feed->samples.assign(a.data(), a.data() + a.shape(0));
            feed->base = m_given;
        }
        const auto channels = static_cast<int64_t>(m_lp.outputs.size());
        auto *owner = new std::vector<float>(static_cast<size_t>(channels * n));
        {
            py::gil_scoped_release free;
            while (m_run < until) {
                RunBlock(m_lp, m_run, m_ready);
                m_run = std::min<int64_t>(m_lp.frames, m_run + m_lp.block);
            }
            for (size_t c = 0; c < m_ready.size(); ++c) {
                auto &ready = m_ready[c];
                std::copy(ready.begin(), ready.begin() + n,
                          owner->begin() + static_cast<std::ptrdiff_t>(c * static_cast<size_t>(n)));
                ready.erase(ready.begin(), ready.begin() + n);
            }
        }
        m_given = until;
        py::capsule free_it(owner, [](void *p) { delete static_cast<std::vector<float> *>(p); });
        return py::array_t<float>({channels, n}, {static_cast<py::ssize_t>(n * 4), py::ssize_t{4}},
                                  owner->data(), free_it);
    }

    int64_t position() const { return m_given; }
    const LoadedPatch &patch() const { return m_lp; }

private:
    Arrays m_arrays;
    Feeds m_feeds;
    LoadedPatch m_lp;
    std::vector<std::vector<float>> m_ready; // rendered, not yet given, per channel
    int64_t m_given = 0, m_run = 0;
    bool m_busy = false;
};

} // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "The pack's host library: patches checked and rendered as wbhost render does.";
    static py::exception<wb::cli::PatchError> patch_error(m, "PatchError", PyExc_ValueError);
    static py::exception<LibraryFailure> library_error(m, "LibraryError", patch_error.ptr());
    library_error.doc() = "A plug-in library crashed, hung, exited or answered nonsense while it "
                          "described itself in a child process; path is its file.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const LibraryFailure &e) {
            py::object error = py::handle(library_error.ptr())(e.what());
            error.attr("path") = e.path;
            PyErr_SetObject(library_error.ptr(), error.ptr());
        } catch (const wb::cli::PatchError &e) {
            patch_error(e.what());
        }
    });

    m.def("search_path", &SearchPath, py::arg("user"), py::arg("package"));
    m.def(
        "plugins",
        [](const std::vector<std::string> &dirs) {
            py::gil_scoped_release free; // children may take their time
            return wb::cli::ListJson(dirs, wb::cli::VetLibrary).dump();
        },
        py::arg("dirs"));
    m.def(
        "info",
        [](const std::string &name, const std::vector<std::string> &dirs) {
            const std::string path = wb::cli::ResolvePluginArgument(name, dirs);
            if (path.empty())
                throw wb::cli::PatchError("no plug-in \"" + name + "\" on the plug-in path");
            py::gil_scoped_release free;
            if (std::string why = wb::cli::VetLibrary(path); !why.empty())
                throw LibraryFailure(why, path);
            nlohmann::ordered_json j;
            std::string error;
            if (!wb::cli::PluginJson(path, &j, &error)) throw wb::cli::PatchError(error);
            return j.dump();
        },
        py::arg("name"), py::arg("dirs"));
    m.def(
        "read_patch",
        [](const std::string &path) {
            const wb::cli::PatchSource s = wb::cli::ReadPatch(path);
            return py::make_tuple(py::bytes(s.text), s.name, s.base_dir);
        },
        py::arg("path"));

    py::class_<Source>(m, "Source")
        .def(py::init([](const std::string &text, const std::string &name,
                         const std::string &base_dir, const std::vector<std::string> &dirs,
                         bool allow) {
                 return Source{text, name, base_dir, dirs, allow};
             }),
             py::arg("text"), py::arg("name"), py::arg("base_dir"), py::arg("plugin_dirs"),
             py::arg("allow_plugin_paths"));

    py::class_<Checked>(m, "Checked")
        .def_readonly("rate", &Checked::rate)
        .def_readonly("block", &Checked::block)
        .def_readonly("frames", &Checked::frames)
        .def_readonly("outputs", &Checked::outputs)
        .def_readonly("files", &Checked::files);
    using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
    m.def(
        "check",
        [](const Source &s, const std::map<std::string, FloatArray> &arrays) {
            const Arrays a = ToArrays(arrays);
            py::gil_scoped_release free;
            return Check(s, a);
        },
        py::arg("source"), py::arg("arrays") = std::map<std::string, FloatArray>{},
        "Loads the patch as wbhost render does (raises PatchError with its message) and keeps its "
        "plug-ins loaded.");
    m.def(
        "render",
        [](const Source &s, double seconds, float rate, int32_t block,
           const std::map<std::string, FloatArray> &arrays) {
            Rendered r;
            const Arrays a = ToArrays(arrays);
            {
                py::gil_scoped_release free;
                r = Render(s, seconds, rate, block, a);
            }
            const double took = r.seconds;
            return py::make_tuple(ToArray(std::move(r)), took);
        },
        py::arg("source"), py::arg("seconds") = 0.0, py::arg("rate") = 0.0f, py::arg("block") = 0,
        py::arg("arrays") = std::map<std::string, FloatArray>{},
        "(array of shape (channels, frames), float32; seconds the render took)");
    py::class_<Stream>(m, "Stream")
        .def(py::init([](const Source &s, double seconds, float rate, int32_t block,
                         const std::map<std::string, FloatArray> &arrays,
                         const std::vector<std::string> &feed) {
                 Arrays a = ToArrays(arrays);
                 py::gil_scoped_release free;
                 return std::make_unique<Stream>(s, seconds, rate, block, std::move(a), feed);
             }),
             py::arg("source"), py::arg("seconds"), py::arg("rate"), py::arg("block"),
             py::arg("arrays"), py::arg("feed"))
        .def("process", &Stream::Process, py::arg("frames"), py::arg("chunks"))
        .def_property_readonly("position", &Stream::position)
        .def_property_readonly("frames", [](const Stream &s) { return s.patch().frames; })
        .def_property_readonly("rate", [](const Stream &s) { return s.patch().rate; })
        .def_property_readonly("block", [](const Stream &s) { return s.patch().block; })
        .def_property_readonly("outputs", [](const Stream &s) {
            std::vector<std::string> out;
            for (const auto &o : s.patch().outputs) out.push_back(o.label);
            return out;
        });
    m.def(
        "write_wav",
        [](const std::string &path, py::array_t<float, py::array::c_style | py::array::forcecast> a,
           int rate) {
            if (a.ndim() != 2) throw std::invalid_argument("a (channels, frames) array");
            const auto channels = static_cast<int>(a.shape(0));
            const auto frames = static_cast<sf_count_t>(a.shape(1));
            std::vector<float> interleaved(static_cast<size_t>(channels) *
                                           static_cast<size_t>(frames));
            const float *d = a.data();
            for (int c = 0; c < channels; ++c)
                for (sf_count_t k = 0; k < frames; ++k)
                    interleaved[static_cast<size_t>(k) * static_cast<size_t>(channels) +
                                static_cast<size_t>(c)] =
                        d[static_cast<size_t>(c) * static_cast<size_t>(frames) +
                          static_cast<size_t>(k)];
            SF_INFO info{};
            info.samplerate = rate;
            info.channels = channels;
            info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
            py::gil_scoped_release free;
            SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
            if (!f) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
            // No PEAK chunk: it carries the time of writing, and a sweep's files are
            // byte-reproducible.
            sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
            const bool ok = sf_writef_float(f, interleaved.data(), frames) == frames;
            sf_close(f);
            if (!ok) throw std::runtime_error("writing " + path + " failed");
        },
        py::arg("path"), py::arg("samples"), py::arg("rate"),
        "A 32-bit float WAV, one channel a row.");
}
