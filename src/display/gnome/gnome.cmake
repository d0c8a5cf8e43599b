# The GNOME backend, part of rk_display: monitors from the X server or from
# mutter's DisplayConfig, profiles handed to mutter through colord. Both over
# D-Bus with sd-bus (libsystemd), whose connections are descriptors the
# loop's poll() can wait on.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET GLOBAL libsystemd)
target_sources(rk_display PRIVATE
    gnome/gnomedisplay.cpp gnome/gnomedisplay.h
    gnome/colordclient.cpp gnome/colordclient.h gnome/colordrecord.cpp
    gnome/muttermonitors.cpp gnome/muttermonitors.h
    gnome/sdbus.cpp gnome/sdbus.h)
target_link_libraries(rk_display PRIVATE PkgConfig::LIBSYSTEMD)
