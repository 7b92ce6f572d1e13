# kov_add_plugin(<folder> [TEST_ONLY])
#
# Turns a component folder into a plug-in named after the folder: <name>.so in KOV_PLUGIN_DIR
# (<name>.dll on Windows; by default the build folder's plugins/), exporting kovFunction alone,
# linked against the host's libraries only as far as the component uses them, and against no
# C++ runtime. The same in this tree and, through find_package(kov_standin), in a project of
# its own. A TEST_ONLY plug-in goes to the tests' own plug-in folder and is no deliverable.
set_property(GLOBAL PROPERTY KOV_PLUGIN_MAP ${CMAKE_CURRENT_LIST_DIR}/plugin.map)

function(kov_add_plugin folder)
    cmake_parse_arguments(PARSE_ARGV 1 arg "TEST_ONLY" "" "")
    set(output ${KOV_PLUGIN_DIR})
    if(NOT output)
        set(output ${CMAKE_BINARY_DIR}/plugins)
    endif()
    # Found relative to the plug-in: the stand-in host in ../lib beside a build's plugins/, or in
    # .. from an installed <libdir>/kov_plugins/.
    set(runpath "$ORIGIN/../lib" "$ORIGIN/..")
    if(arg_TEST_ONLY)
        set(output ${KOV_TEST_PLUGIN_DIR})
        set(runpath "$ORIGIN/../../lib")
    endif()
    get_filename_component(name ${folder} NAME)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    if(NOT sources)
        message(FATAL_ERROR "plug-in ${name}: no .cpp file in ${folder}")
    endif()

    add_library(${name} MODULE ${sources})
    target_link_libraries(${name} PRIVATE kov::frame kov::plugin_flags kov::lor_api
        kov::vanta_base_util)
    get_property(map GLOBAL PROPERTY KOV_PLUGIN_MAP)
    if(WIN32)
        # The export table holds only what is marked dllexport, kovFunction. No start files,
        # no runtime and no entry point, so nothing runs when the DLL is loaded; a host DLL is
        # imported only for the symbols used, and the C runtime only where memcpy is called.
        target_link_options(${name} PRIVATE -nostdlib -nostartfiles LINKER:--entry=0
            LINKER:--no-insert-timestamp)
        target_link_libraries(${name} PRIVATE msvcrt)
    else()
        # --as-needed keeps vanta_base_util out of the plug-ins that never allocate; no start
        # files, so that nothing runs when the plug-in is loaded or unloaded.
        target_link_options(${name} PRIVATE
            LINKER:--as-needed LINKER:--version-script=${map} -nostartfiles)
        # A sanitizer runtime that lives in the executable leaves its symbols undefined here.
        if(NOT KOV_SANITIZER_IN_EXECUTABLE)
            target_link_options(${name} PRIVATE LINKER:--no-undefined)
        endif()
    endif()
    set_target_properties(${name} PROPERTIES
        PREFIX ""
        LIBRARY_OUTPUT_DIRECTORY ${output}
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        # Linked as C: the plug-ins use nothing of the C++ runtime and must not depend on it.
        LINKER_LANGUAGE C
        LINK_DEPENDS ${map}
        BUILD_WITH_INSTALL_RPATH ON
        INSTALL_RPATH "${runpath}")
    if(NOT arg_TEST_ONLY)
        set_property(GLOBAL APPEND PROPERTY KOV_PLUGINS ${name})
    endif()
endfunction()
