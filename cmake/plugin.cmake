# kov_add_plugin(<folder> [TEST_ONLY])
#
# Turns a component folder into a plug-in named after the folder: <name>.so in the plug-in
# directory (<name>.dll on Windows), exporting kovFunction alone, linked against the host's libraries only as far as
# the component uses them, and against no C++ runtime. A TEST_ONLY plug-in goes to the tests'
# own plug-in directory and is no deliverable.
function(kov_add_plugin folder)
    cmake_parse_arguments(PARSE_ARGV 1 arg "TEST_ONLY" "" "")
    set(output ${KOV_PLUGIN_DIR})
    set(runpath "$ORIGIN/../lib")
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
    target_link_libraries(${name} PRIVATE kov_frame lor_api vanta_base_util)
    target_compile_options(${name} PRIVATE
        -ffp-contract=off -fno-fast-math -fno-exceptions -fno-rtti)
    set(map ${PROJECT_SOURCE_DIR}/cmake/plugin.map)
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
        INSTALL_RPATH "${runpath}")
    if(NOT arg_TEST_ONLY)
        set_property(GLOBAL APPEND PROPERTY KOV_PLUGINS ${name})
    endif()
endfunction()
