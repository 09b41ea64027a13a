// The control side of wbhost play: commands from standard input and OSC,
// resolved on the main thread and queued for the callback.
#include "play/live.h"

#include <lo/lo.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace wb::cli {

bool ParseCommand(const std::string &line, std::string *pin, nlohmann::json *value,
                  std::string *error) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb.empty()) return false;
    if (verb != "/wb/set") {
        *error = "unknown command \"" + verb + "\" (commands: /wb/set \"instance.pin\" value)";
        return false;
    }
    in >> std::ws;
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        size_t used = 0;
        if (!rest.empty() && rest[0] == '"') {
            const size_t close = rest.find('"', 1);
            if (close == std::string::npos) throw std::runtime_error("");
            *pin = rest.substr(1, close - 1);
            used = close + 1;
        } else {
            used = rest.find(' ');
            if (used == std::string::npos) throw std::runtime_error("");
            *pin = rest.substr(0, used);
        }
        std::string v = rest.substr(used);
        const size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t\r");
        if (a == std::string::npos) throw std::runtime_error("");
        v = v.substr(a, b - a + 1);
        *value = nlohmann::json::parse(v, nullptr, false);
        if (value->is_discarded()) *value = v;
        return true;
    } catch (const std::exception &) {
        *error = "/wb/set takes \"instance.pin\" and a value";
        return false;
    }
}

void Submit(Live &l, const std::string &pin, const nlohmann::json &value) {
    try {
        const LiveChange c = ResolveLiveChange(*l.lp.patch, pin, value);
        if (!l.queue.push(c))
            std::fprintf(stderr, "wbhost play: too many changes at once; \"%s\" dropped\n",
                         Printable(pin).c_str());
        else
            l.changed[{c.inst, c.pin}] = c;
    } catch (const PatchError &e) {
        std::fprintf(stderr, "wbhost play: %s\n", e.what());
    }
}

int OscSet(const char *, const char *types, lo_arg **argv, int argc, lo_message, void *arg) {
    Live &l = *static_cast<Live *>(arg);
    if (argc != 2 || types[0] != 's') {
        std::fprintf(stderr,
                     "wbhost play: /wb/set takes a pin name and a value (got types \"%s\")\n",
                     Printable(types).c_str());
        return 0;
    }
    // Arguments lie 4-byte aligned in the message: read them bytewise.
    const auto *raw = reinterpret_cast<const char *>(argv[1]);
    auto read = [raw](auto v) {
        std::memcpy(&v, raw, sizeof v);
        return v;
    };
    nlohmann::json value;
    switch (types[1]) {
    case 's': value = std::string(raw); break;
    case 'i': value = read(int32_t{}); break;
    case 'h': value = read(int64_t{}); break;
    case 'f': value = read(float{}); break;
    case 'd': value = read(double{}); break;
    case 'T': value = true; break;
    case 'F': value = false; break;
    default:
        std::fprintf(stderr, "wbhost play: /wb/set cannot take a value of type '%s'\n",
                     Printable(std::string(1, types[1])).c_str());
        return 0;
    }
    Submit(l, reinterpret_cast<const char *>(argv[0]), value);
    return 0;
}

int OscOther(const char *path, const char *, lo_arg **, int, lo_message, void *) {
    std::fprintf(stderr, "wbhost play: no OSC method %s (there is /wb/set)\n",
                 Printable(path).c_str());
    return 0;
}

void OscError(int num, const char *msg, const char *where) {
    std::fprintf(stderr, "wbhost play: OSC error %d: %s%s%s\n", num,
                 Printable(msg ? msg : "").c_str(), where ? " at " : "",
                 Printable(where ? where : "").c_str());
}

} // namespace wb::cli
