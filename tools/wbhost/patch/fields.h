// Reading a patch's JSON: every value through a Field, which checks its
// type and range and names where it stands in every message.
#pragma once

#include "patch/patch_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace wb::cli {

using json = nlohmann::ordered_json;

// " (did you mean "x"?)" when a candidate is close, else "".
std::string Suggest(const std::string &word, const std::vector<std::string> &candidates);
std::string Quote(const std::string &s);

// One value of the patch with where it stands ("instances.tape.pins.Mode"),
// so that every message names its field.
class Field {
public:
    Field(const json &value, std::string where, const std::string &file)
        : m_v(&value), m_where(std::move(where)), m_file(&file) {}

    [[noreturn]] void Fail(const std::string &what) const {
        throw PatchError(*m_file + ": " + (m_where.empty() ? "" : m_where + ": ") + what);
    }
    const json &value() const { return *m_v; }
    const std::string &where() const { return m_where; }

    void RequireObject() const {
        if (!m_v->is_object()) Fail("must be an object, not " + Kind());
    }
    // An object whose keys are all in `known`.
    void Keys(const std::vector<std::string> &known) const {
        RequireObject();
        for (auto it = m_v->begin(); it != m_v->end(); ++it) {
            if (std::find(known.begin(), known.end(), it.key()) == known.end())
                Fail("unknown key " + Quote(it.key()) + Suggest(it.key(), known));
            // A note for people, but a patch that says otherwise is mistaken.
            if (it.key() == "description") Member(it.key()).String();
        }
    }
    bool Has(const char *key) const { return m_v->is_object() && m_v->contains(key); }
    // A missing key or index is the patch's mistake, never an unchecked read.
    Field operator[](const char *key) const { return Member(key); }
    Field Member(const std::string &key) const {
        RequireObject();
        const auto it = m_v->find(key);
        if (it == m_v->end()) Fail("needs " + Quote(key));
        return Field(*it, m_where.empty() ? key : m_where + "." + key, *m_file);
    }
    Field At(size_t i) const {
        if (!m_v->is_array() || i >= m_v->size())
            Fail("needs an entry " + std::to_string(i) + " in an array");
        return Field((*m_v)[i], m_where + "[" + std::to_string(i) + "]", *m_file);
    }

    size_t ArraySize(size_t min = 0) const {
        if (!m_v->is_array()) Fail("must be an array, not " + Kind());
        if (m_v->size() < min)
            Fail("must hold at least " + std::to_string(min) + " entr" + (min == 1 ? "y" : "ies"));
        return m_v->size();
    }
    double Number(double lo, double hi) const {
        if (!m_v->is_number()) Fail("must be a number, not " + Kind());
        const double v = m_v->get<double>();
        if (!(v >= lo && v <= hi)) Fail(Text(v) + " is outside " + Text(lo) + " to " + Text(hi));
        return v;
    }
    int64_t Whole(int64_t lo, int64_t hi) const {
        if (!m_v->is_number()) Fail("must be a whole number, not " + Kind());
        const double v = m_v->get<double>();
        if (!(v >= static_cast<double>(lo) && v <= static_cast<double>(hi)) || v != std::floor(v))
            Fail("must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        return static_cast<int64_t>(v);
    }
    std::string String() const {
        if (!m_v->is_string()) Fail("must be a string, not " + Kind());
        return m_v->get<std::string>();
    }
    bool Bool() const {
        if (!m_v->is_boolean()) Fail("must be true or false, not " + Kind());
        return m_v->get<bool>();
    }
    std::string Kind() const {
        switch (m_v->type()) {
        case json::value_t::null: return "null";
        case json::value_t::object: return "an object";
        case json::value_t::array: return "an array";
        case json::value_t::string: return "the string " + m_v->dump();
        case json::value_t::boolean: return m_v->dump();
        default: return "the number " + m_v->dump();
        }
    }
    static std::string Text(double v) {
        std::ostringstream s;
        s << v;
        return s.str();
    }

private:
    const json *m_v;
    std::string m_where;
    const std::string *m_file;
};

double NumberOr(const Field &f, const char *key, double fallback, double lo, double hi);
// Nesting is bounded before parsing, so no parser recursion can run deep.
void CheckDepth(const std::string &text, const std::string &name);
// `p` as it stands, or relative to `base_dir`.
std::string Resolve(const std::string &base_dir, const std::string &p);
// "a.b" with the instance before the first dot (instance names hold none).
std::pair<std::string, std::string> SplitRef(const Field &f);
// An enum, bool or int value: an item's text or value.  `fail` throws.
int32_t ItemValue(const json &v, const wb::host::PinDecl &d, const std::string &kind,
                  const std::function<void(const std::string &)> &fail);

// Volts to a stream value; beyond the float range it is an infinity, not
// an undefined conversion.
inline float Stream(double volts) {
    const double v = volts / 10.0;
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

} // namespace wb::cli
