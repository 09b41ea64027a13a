# wb_add_plugin(<name> SDK <framework target> SOURCES <files...> [OUTPUT_DIR <dir>]
#               [METADATA <file>])
#
# Builds one deliverable: a shared library named <name>.so with no lib
# prefix, in WB_PLUGIN_DIR, exporting only its interface's entry points.
# Its metadata (the module folder's metadata.json, which every shipped
# plug-in has) lands beside it as <name>.json, built and installed.
function(wb_add_plugin name)
  cmake_parse_arguments(P "" "SDK;OUTPUT_DIR;METADATA" "SOURCES" ${ARGN})
  set(shipped OFF)
  if(NOT P_OUTPUT_DIR)
    set(P_OUTPUT_DIR ${WB_PLUGIN_DIR})
    set_property(GLOBAL APPEND PROPERTY WB_PLUGINS ${name})
    set(shipped ON)
    if(NOT P_METADATA)
      set(P_METADATA ${CMAKE_CURRENT_SOURCE_DIR}/metadata.json)
    endif()
    if(NOT EXISTS ${P_METADATA})
      message(FATAL_ERROR "wb_add_plugin(${name}): no ${P_METADATA}")
    endif()
  endif()
  add_library(${name} MODULE ${P_SOURCES})
  if(P_METADATA)
    configure_file(${P_METADATA} ${P_OUTPUT_DIR}/${name}.json COPYONLY)
  endif()
  if(shipped)
    install(TARGETS ${name} LIBRARY DESTINATION ${WB_INSTALL_PLUGIN_DIR} COMPONENT plugins)
    install(FILES ${P_OUTPUT_DIR}/${name}.json DESTINATION ${WB_INSTALL_PLUGIN_DIR} COMPONENT plugins)
  endif()
  target_link_libraries(${name} PRIVATE ${P_SDK})
  get_target_property(map ${P_SDK} WB_EXPORT_MAP)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX "${CMAKE_SHARED_MODULE_SUFFIX}"
    LIBRARY_OUTPUT_DIRECTORY ${P_OUTPUT_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map})
  if(WIN32)
    # Only the dllexport'ed entry points are exported; the C++ runtime is
    # linked in so the DLL needs nothing beyond the system's own.
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    target_link_options(${name} PRIVATE -Wl,--version-script=${map})
    # Every plug-in names the C library it runs on, even one whose own code
    # calls none of it (the linker would drop it as not needed).
    # (libc.so itself is a linker script, which --no-as-needed does not keep.)
    target_link_options(${name} PRIVATE "LINKER:--push-state,--no-as-needed,-l:libc.so.6,--pop-state")
    # Under the sanitizers the runtime comes from the executable that loads
    # the plug-in (clang does not link it into shared libraries).
    if(NOT WB_SANITIZE AND NOT WB_TSAN AND NOT WB_RTSAN)
      target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
  endif()
endfunction()

# Framework object library shared by the plug-ins of one interface.
function(wb_add_framework name map)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC wb_core)
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    WB_EXPORT_MAP ${map})
endfunction()

# The framework as a static library for modules built outside this tree
# (find_package(wbpack) gives wbpack::<name>), from the very objects the
# pack's own plug-ins use.
function(wb_install_framework name)
  add_library(${name}_archive STATIC $<TARGET_OBJECTS:${name}>)
  set_target_properties(${name}_archive PROPERTIES OUTPUT_NAME wbpack_${name} EXPORT_NAME ${name})
  get_target_property(defs ${name} INTERFACE_COMPILE_DEFINITIONS)
  if(defs)
    target_compile_definitions(${name}_archive INTERFACE ${defs})
  endif()
  target_include_directories(${name}_archive INTERFACE $<INSTALL_INTERFACE:include/wbpack>)
  install(TARGETS ${name}_archive EXPORT wbpackTargets ARCHIVE DESTINATION lib COMPONENT sdk)
endfunction()
