// wbpack._native: the project's host library and patch loader for Python.
// The patch language, its checks and its messages are the CLI's own
// (patch_file.h); a render runs with the GIL released, so threads render
// in parallel.
#include "patch_file.h"
#include "plugin_info.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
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

// Where a patch comes from and how it is loaded.
struct Source {
    std::string text, name, base_dir;
    std::vector<std::string> plugin_dirs; // the whole search path
    bool allow_plugin_paths = false;

    LoadedPatch Load(double seconds = 0, float rate = 0, int32_t block = 0) const {
        LoadOptions o;
        o.plugin_dirs = plugin_dirs;
        o.allow_plugin_paths = allow_plugin_paths;
        o.seconds = seconds;
        o.rate = rate;
        o.block = block;
        return wb::cli::LoadPatchText(text, name, base_dir, o);
    }
};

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
    std::vector<std::unique_ptr<wb::host::Library>> keep;
};

Checked Check(const Source &s) {
    LoadedPatch lp = s.Load();
    Checked c;
    c.rate = lp.rate;
    c.block = lp.block;
    c.frames = lp.frames;
    for (const auto &o : lp.outputs) c.outputs.push_back(o.label);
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

// What wbhost render writes, as floats: the recorded outputs after every
// block, from a fresh set of instances.
Rendered Render(const Source &s, double seconds, float rate, int32_t block) {
    LoadedPatch lp = s.Load(seconds, rate, block);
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

} // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "The pack's host library: patches checked and rendered as wbhost render does.";
    static py::exception<wb::cli::PatchError> patch_error(m, "PatchError", PyExc_ValueError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const wb::cli::PatchError &e) {
            patch_error(e.what());
        }
    });

    m.def("search_path", &SearchPath, py::arg("user"), py::arg("package"));
    m.def(
        "plugins",
        [](const std::vector<std::string> &dirs) { return wb::cli::ListJson(dirs).dump(); },
        py::arg("dirs"));
    m.def(
        "info",
        [](const std::string &name, const std::vector<std::string> &dirs) {
            const std::string path = wb::cli::ResolvePluginArgument(name, dirs);
            if (path.empty())
                throw wb::cli::PatchError("no plug-in \"" + name + "\" on the plug-in path");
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
        .def_readonly("outputs", &Checked::outputs);
    m.def(
        "check", [](const Source &s) { return Check(s); }, py::arg("source"),
        "Loads the patch as wbhost render does (raises PatchError with its message) and keeps its "
        "plug-ins loaded.");
    m.def(
        "render",
        [](const Source &s, double seconds, float rate, int32_t block) {
            Rendered r;
            {
                py::gil_scoped_release free;
                r = Render(s, seconds, rate, block);
            }
            const double took = r.seconds;
            return py::make_tuple(ToArray(std::move(r)), took);
        },
        py::arg("source"), py::arg("seconds") = 0.0, py::arg("rate") = 0.0f, py::arg("block") = 0,
        "(array of shape (channels, frames), float32; seconds the render took)");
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
            const bool ok = sf_writef_float(f, interleaved.data(), frames) == frames;
            sf_close(f);
            if (!ok) throw std::runtime_error("writing " + path + " failed");
        },
        py::arg("path"), py::arg("samples"), py::arg("rate"),
        "A 32-bit float WAV, one channel a row.");
}
