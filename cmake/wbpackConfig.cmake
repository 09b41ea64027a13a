# find_package(wbpack): the pack's plug-in frameworks for modules built
# outside the pack.
#   wbpack::wb_sdk2       the two-entry framework (getModuleProperties + makeModule)
#   wbpack::main_sdk_r1   the main-entry framework, revision 1
#   wbpack::main_sdk_r2   the main-entry framework, revision 2
#   wbpack_add_plugin(<name> SDK <framework> SOURCES <files...>)
#                         a plug-in <name>.so exporting only its entry points
#   WBPACK_PLUGIN_DIR     where the pack's own plug-ins are installed
include("${CMAKE_CURRENT_LIST_DIR}/wbpackTargets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/wbpackPlugin.cmake")
get_filename_component(WBPACK_PLUGIN_DIR "${CMAKE_CURRENT_LIST_DIR}/../../wbpack/plugins" ABSOLUTE)
