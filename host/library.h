// One loaded plug-in library and what it says about its module.
//
//  Library   one loaded shared library (dlopen), its entry points and kind.
//  PinDecl   a pin as the module declares it; ModuleInfo a module's
//            description (Describe, in instance.h, reads it).
#pragma once

#include "wb_abi.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wb::host {

enum class Interface { TwoEntry, MainEntry };

struct PinDecl {
    int32_t index = 0; // host index
    std::string name;
    int32_t direction = DR_IN;
    int32_t datatype = DT_FSAMPLE;
    bool has_default = false, has_list = false;
    std::string default_value; // as declared, e.g. "10.00"
    std::string list_text;
    uint32_t flags = 0;
    void *variable = nullptr;
};

struct ModuleInfo {
    std::string name, id, about;
    int64_t sdk_version = 0;
    std::vector<PinDecl> pins;
};

class Library {
public:
    // Answers null and sets *error when the file cannot be loaded or exports
    // neither interface.
    static std::unique_ptr<Library> Load(const std::string &path, std::string *error);
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    Interface kind() const { return m_kind; }
    const std::string &path() const { return m_path; }
    WBGetModulePropertiesFn get_module_properties = nullptr;
    WBMakeModuleFn make_module = nullptr;
    WBMainFn main_entry = nullptr;

private:
    Library() = default;
    void *m_handle = nullptr;
    Interface m_kind = Interface::TwoEntry;
    std::string m_path;
};

// The items of an enum pin's list text: "A,B,C" numbers them 0, 1, 2; a
// first item "N=text" numbers them from N.
std::vector<std::pair<int32_t, std::string>> EnumItems(const std::string &list_text);

// Reads the declarations through MD_GET_PIN_PROPERTIES (stops at the first
// index answered 0, or after `limit`).
std::vector<PinDecl> ReadPinTable(WBDispatcher dispatcher, void *record, int limit = 4096);

} // namespace wb::host
