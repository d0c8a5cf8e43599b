# The KWin backend, part of rk_display (included from its folder, after the
# Wayland backend, whose rk_wayland_protocol it uses): output devices and
# output management of KDE Plasma 6. The protocol files are our own
# (protocol/): Debian 12's plasma-wayland-protocols predates the requests for
# colour profiles.
set(RK_KDE_DEVICE_XML ${CMAKE_CURRENT_LIST_DIR}/protocol/kde-output-device-v2.xml CACHE INTERNAL "")
set(RK_KDE_MANAGEMENT_XML ${CMAKE_CURRENT_LIST_DIR}/protocol/kde-output-management-v2.xml CACHE INTERNAL "")
target_sources(rk_display PRIVATE
    kwin/kwindisplay.cpp kwin/kwindisplay.h kwin/kwininternal.h kwin/kwinprofile.cpp
    kwin/kwinrecordfile.cpp kwin/kwinrecords.cpp kwin/kwinrecords.h kwin/kwinsession.cpp kwin/kwinsession.h kwin/kwinwatch.cpp)
rk_wayland_protocol(rk_display ${RK_KDE_DEVICE_XML} client)
rk_wayland_protocol(rk_display ${RK_KDE_MANAGEMENT_XML} client)
target_link_libraries(rk_display PRIVATE rk_edid)
