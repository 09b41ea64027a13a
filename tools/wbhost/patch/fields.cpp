#include "patch/fields.h"
#include "common/os.h"

namespace wb::cli {

namespace {

size_t EditDistance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

} // namespace

std::string Suggest(const std::string &word, const std::vector<std::string> &candidates) {
    std::string best;
    size_t best_d = std::numeric_limits<size_t>::max();
    for (const auto &c : candidates) {
        const size_t d = EditDistance(word, c);
        if (d < best_d) best_d = d, best = c;
    }
    if (best.empty() || best_d > std::max<size_t>(2, word.size() / 3)) return "";
    return " (did you mean \"" + best + "\"?)";
}

std::string Quote(const std::string &s) { return "\"" + s + "\""; }

double NumberOr(const Field &f, const char *key, double fallback, double lo, double hi) {
    return f.Has(key) ? f[key].Number(lo, hi) : fallback;
}

void CheckDepth(const std::string &text, const std::string &name) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '{' || c == '[') {
            if (++depth > kMaxPatchDepth)
                throw PatchError(name + ": nested deeper than " + std::to_string(kMaxPatchDepth) +
                                 " levels");
        } else if (c == '}' || c == ']')
            --depth;
    }
}

std::string Resolve(const std::string &base_dir, const std::string &p) {
    return os::IsAbsolute(p) ? p : base_dir + "/" + p;
}

std::pair<std::string, std::string> SplitRef(const Field &f) {
    const std::string ref = f.String();
    const size_t dot = ref.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == ref.size())
        f.Fail(Quote(ref) + " is not of the form \"instance.pin\"");
    return {ref.substr(0, dot), ref.substr(dot + 1)};
}

namespace {

using Items = std::vector<std::pair<int32_t, std::string>>;
using FailFn = std::function<void(const std::string &)>;

// A number for an enum, bool or int input.
int32_t NumberItem(const json &v, const wb::host::PinDecl &d, const Items &items,
                   const std::string &names, const FailFn &fail) {
    const double x = v.get<double>();
    if (x != std::floor(x) || !(x >= INT32_MIN && x <= INT32_MAX))
        fail(v.dump() + " is not a whole number");
    const auto n = static_cast<int32_t>(x);
    if (d.datatype == DT_INT) return n;
    if (d.datatype == DT_BOOL) {
        if (n != 0 && n != 1) fail(v.dump() + " is not 0 or 1");
        return n;
    }
    for (const auto &[value, text] : items)
        if (value == n) return n;
    fail(v.dump() + " is no item of " + Quote(d.name) + " (" + names + ")");
    return 0;
}

// An item's text.
int32_t TextItem(const json &v, const wb::host::PinDecl &d, const Items &items,
                 const std::string &names, const FailFn &fail) {
    for (const auto &[value, text] : items)
        if (text == v.get<std::string>()) return value;
    std::vector<std::string> texts;
    for (const auto &it : items) texts.push_back(it.second);
    fail(v.dump() + " is not an item of " + Quote(d.name) + Suggest(v.get<std::string>(), texts) +
         " (" + names + ")");
    return 0;
}

} // namespace

int32_t ItemValue(const json &v, const wb::host::PinDecl &d, const std::string &kind,
                  const std::function<void(const std::string &)> &fail) {
    const auto items = wb::host::EnumItems(d.list_text);
    std::string names;
    for (const auto &[value, text] : items) names += (names.empty() ? "" : ", ") + text;
    if (d.datatype == DT_BOOL && v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number()) return NumberItem(v, d, items, names, fail);
    if (v.is_string()) return TextItem(v, d, items, names, fail);
    fail("must be an item of " + Quote(d.name) + " (" + names + "), by text or value, not " + kind);
    return 0;
}

} // namespace wb::cli
