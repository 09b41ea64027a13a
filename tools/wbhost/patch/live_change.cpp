#include "patch/fields.h"
#include "patch/patch_file.h"

#include <algorithm>
#include <cstdlib>

namespace wb::cli {

namespace {

// The whole text is one number as strtod reads it.
bool NumberText(const std::string &text, double *v) {
    char *end = nullptr;
    *v = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size();
}

} // namespace

std::string PortName(std::string name) {
    std::replace(name.begin(), name.end(), ':', '_');
    return name;
}

namespace {

// The input "instance.pin" names ("in:" before the pin's name allowed).
LiveChange LiveInput(const wb::host::Patch &patch, const std::string &label,
                     const wb::host::PinDecl **decl) {
    const size_t dot = label.find('.');
    if (dot == std::string::npos) throw PatchError(Quote(label) + " is no \"instance.pin\"");
    const std::string inst_name = label.substr(0, dot);
    std::string pin_name = label.substr(dot + 1);
    if (pin_name.rfind("in:", 0) == 0) pin_name = pin_name.substr(3);
    const int inst = patch.Find(inst_name);
    if (inst < 0) throw PatchError("no instance " + Quote(inst_name));
    auto &instance = const_cast<wb::host::Patch &>(patch).instance(inst);
    const wb::host::PinDecl *d = nullptr;
    for (const auto &decl : instance.declarations())
        if (decl.direction == DR_IN && decl.name == pin_name) d = &decl;
    if (!d) throw PatchError(Quote(inst_name) + " has no input " + Quote(pin_name));
    *decl = d;
    LiveChange c;
    c.inst = inst;
    c.pin = d->index;
    return c;
}

// Volts for a sample input.  Words JSON has no number for ("nan", "inf",
// "1e999") are numbers here, so that they meet the bounds and their
// message.
double LiveVolts(const std::string &label, const nlohmann::json &value) {
    double volts = 0;
    if (value.is_number())
        volts = value.get<double>();
    else if (!value.is_string() || !NumberText(value.get<std::string>(), &volts))
        throw PatchError(Quote(label) + " takes volts (a number)");
    // The bounds a patch's volts keep (Field::Number): no NaN, no infinity.
    if (!(volts >= -1e30 && volts <= 1e30))
        throw PatchError(Quote(label) + ": " + Field::Text(volts) +
                         " V is outside -1e+30 to 1e+30 (a finite number of volts)");
    return volts;
}

} // namespace

LiveChange ResolveLiveChange(const wb::host::Patch &patch, const std::string &label,
                             const nlohmann::json &value) {
    const wb::host::PinDecl *d = nullptr;
    LiveChange c = LiveInput(patch, label, &d);
    if (d->datatype == DT_FSAMPLE) {
        c.sample = true;
        c.stream = Stream(LiveVolts(label, value));
        return c;
    }
    if (d->datatype != DT_ENUM && d->datatype != DT_BOOL && d->datatype != DT_INT)
        throw PatchError(Quote(label) + " cannot change while playing");
    c.value = ItemValue(value, *d, value.dump(), [&label](const std::string &m) {
        throw PatchError(Quote(label) + ": " + m);
    });
    return c;
}

} // namespace wb::cli
