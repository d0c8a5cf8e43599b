# The Wayland backend, part of rk_display (included from its folder, so
# that the generated files belong to rk_display's directory): outputs through
# wl_output and xdg-output, serial numbers through wlr-output-management,
# gamma through wlr-gamma-control-unstable-v1. The protocols'
# C code is generated from their XML at build time by wayland-scanner. The
# wlr protocols' XML in protocol/ is our own: only the interfaces and
# messages Rampkeeper uses, in wlroots' order (Debian ships the originals
# only inside a Rust crate); xdg-output's comes from wayland-protocols.
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET GLOBAL wayland-client)
pkg_check_modules(WAYLAND_PROTOCOLS REQUIRED wayland-protocols)
pkg_get_variable(RK_WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
find_program(RK_WAYLAND_SCANNER wayland-scanner REQUIRED)
set(RK_WLR_GAMMA_XML ${CMAKE_CURRENT_LIST_DIR}/protocol/wlr-gamma-control-unstable-v1.xml CACHE INTERNAL "")

# rk_wayland_protocol(target xml client|server [HEADER_ONLY]): generates the
# protocol's header for that side and its code, adds both to target, and puts
# the header's folder on target's include path. HEADER_ONLY for a target that
# links the code from another library (two copies would clash).
function(rk_wayland_protocol target xml side)
    get_filename_component(base ${xml} NAME_WE)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/protocol)
    set(header ${dir}/${base}-${side}-protocol.h)
    set(code ${dir}/${base}-protocol.c)
    add_custom_command(OUTPUT ${header}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${RK_WAYLAND_SCANNER} ${side}-header ${xml} ${header}
        DEPENDS ${xml} VERBATIM)
    add_custom_command(OUTPUT ${code}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${RK_WAYLAND_SCANNER} private-code ${xml} ${code}
        DEPENDS ${xml} VERBATIM)
    if("HEADER_ONLY" IN_LIST ARGN)
        target_sources(${target} PRIVATE ${header})
    else()
        target_sources(${target} PRIVATE ${header} ${code})
    endif()
    target_include_directories(${target} PRIVATE ${dir})
endfunction()

target_sources(rk_display PRIVATE
    wayland/waylanddisplay.cpp wayland/waylanddisplay.h wayland/waylandinternal.h
    wayland/waylandoutputs.cpp wayland/waylandgamma.cpp wayland/waylandwatch.cpp
    wayland/waylandclient.cpp wayland/waylandclient.h wayland/outputrecords.cpp wayland/outputrecords.h)
set(RK_WLR_OUTPUT_XML ${CMAKE_CURRENT_LIST_DIR}/protocol/wlr-output-management-unstable-v1.xml CACHE INTERNAL "")
rk_wayland_protocol(rk_display ${RK_WLR_GAMMA_XML} client)
rk_wayland_protocol(rk_display ${RK_WLR_OUTPUT_XML} client)
rk_wayland_protocol(rk_display ${RK_WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml client)
target_link_libraries(rk_display PRIVATE PkgConfig::WAYLAND_CLIENT)
