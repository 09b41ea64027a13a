#include "library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdlib>

namespace wb::host {

namespace {

std::string Text(const char *s) { return s ? std::string(s) : std::string(); }

#ifdef _WIN32
// Paths are UTF-8 here, as on Linux; Windows takes them as UTF-16.
void *OpenLibrary(const std::string &path, std::string *error) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), n);
    HMODULE h = LoadLibraryW(wide.c_str());
    if (!h && error) *error = path + ": cannot load (error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void *>(h);
}
void *Symbol(void *handle, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void CloseLibrary(void *handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
void *OpenLibrary(const std::string &path, std::string *error) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && error) *error = dlerror();
    return handle;
}
void *Symbol(void *handle, const char *name) { return dlsym(handle, name); }
void CloseLibrary(void *handle) { dlclose(handle); }
#endif

} // namespace

std::unique_ptr<Library> Library::Load(const std::string &path, std::string *error) {
    void *handle = OpenLibrary(path, error);
    if (!handle) return nullptr;
    std::unique_ptr<Library> lib(new Library());
    lib->m_handle = handle;
    lib->m_path = path;
    lib->get_module_properties =
        reinterpret_cast<WBGetModulePropertiesFn>(Symbol(handle, "getModuleProperties"));
    lib->make_module = reinterpret_cast<WBMakeModuleFn>(Symbol(handle, "makeModule"));
    lib->main_entry = reinterpret_cast<WBMainFn>(Symbol(handle, "main"));
    if (lib->get_module_properties && lib->make_module) {
        lib->m_kind = Interface::TwoEntry;
    } else if (lib->main_entry) {
        lib->m_kind = Interface::MainEntry;
    } else {
        if (error) *error = path + ": exports neither getModuleProperties/makeModule nor main";
        return nullptr;
    }
    return lib;
}

Library::~Library() {
    if (m_handle) CloseLibrary(m_handle);
}

std::vector<std::pair<int32_t, std::string>> EnumItems(const std::string &list_text) {
    std::vector<std::pair<int32_t, std::string>> items;
    int32_t next = 0;
    size_t at = 0;
    while (at <= list_text.size()) {
        size_t comma = list_text.find(',', at);
        if (comma == std::string::npos) comma = list_text.size();
        std::string item = list_text.substr(at, comma - at);
        if (items.empty()) {
            const size_t eq = item.find('=');
            if (eq != std::string::npos && eq > 0) {
                char *end = nullptr;
                const long v = std::strtol(item.c_str(), &end, 10);
                if (end == item.c_str() + eq) {
                    next = static_cast<int32_t>(v);
                    item = item.substr(eq + 1);
                }
            }
        }
        if (!(item.empty() && comma == list_text.size() && items.empty() && list_text.empty()))
            items.emplace_back(next++, item);
        at = comma + 1;
    }
    return items;
}

std::vector<PinDecl> ReadPinTable(WBDispatcher dispatcher, void *record, int limit) {
    std::vector<PinDecl> pins;
    for (int j = 0; j < limit; ++j) {
        WBPinProperties p{};
        if (dispatcher(record, MD_GET_PIN_PROPERTIES, j, 0, &p, 0.0f) == 0) break;
        // GUI-only declarations get no host pin.
        if ((p.flags & IO_UI_COMMUNICATION) && !(p.flags & IO_UI_PIN_COUNTED)) continue;
        PinDecl d;
        d.index = static_cast<int32_t>(pins.size());
        d.name = Text(p.name);
        d.direction = static_cast<int32_t>(p.direction);
        d.datatype = static_cast<int32_t>(p.datatype);
        d.has_default = p.default_value != nullptr;
        d.default_value = Text(p.default_value);
        d.has_list = p.list_text != nullptr;
        d.list_text = Text(p.list_text);
        d.flags = static_cast<uint32_t>(p.flags);
        d.variable = p.variable_address;
        pins.push_back(std::move(d));
    }
    return pins;
}

} // namespace wb::host
