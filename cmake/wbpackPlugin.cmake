# wbpack_add_plugin(<name> SDK <wbpack::wb_sdk2 | wbpack::main_sdk_r1 | wbpack::main_sdk_r2>
#                   SOURCES <files...> [METADATA <file>])
#
# A plug-in as the pack builds its own: a shared library <name>.so with no
# "lib" prefix, every symbol hidden but the interface's entry points, and
# its metadata (METADATA, by default metadata.json in the calling folder)
# beside it as <name>.json.  `cmake --install` puts both into
# lib/wbpack/plugins/, where an installed wbhost looks.
set(_wbpack_dir "${CMAKE_CURRENT_LIST_DIR}")

function(wbpack_add_plugin name)
  cmake_parse_arguments(P "" "SDK;METADATA" "SOURCES" ${ARGN})
  if(NOT P_SDK)
    message(FATAL_ERROR "wbpack_add_plugin(${name}): name the framework with SDK")
  endif()
  if(P_SDK STREQUAL "wbpack::wb_sdk2")
    set(map "${_wbpack_dir}/two_entry.map")
  else()
    set(map "${_wbpack_dir}/main_entry.map")
  endif()
  add_library(${name} MODULE ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_SDK})
  target_compile_features(${name} PRIVATE cxx_std_20)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON
    LINK_DEPENDS ${map})
  target_link_options(${name} PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined)
  install(TARGETS ${name} LIBRARY DESTINATION lib/wbpack/plugins)
  if(NOT P_METADATA)
    set(P_METADATA ${CMAKE_CURRENT_SOURCE_DIR}/metadata.json)
  endif()
  if(EXISTS ${P_METADATA})
    # Beside the library, which lands in this folder's build directory.
    configure_file(${P_METADATA} ${CMAKE_CURRENT_BINARY_DIR}/${name}.json COPYONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.json DESTINATION lib/wbpack/plugins)
  else()
    message(WARNING "wbpack_add_plugin(${name}): no ${P_METADATA}; hosts will assume every "
                    "sample input is read at every sample")
  endif()
endfunction()
