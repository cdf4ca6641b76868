# The application shell: the portable builder and async runtime, and their Linux
# backends (GLib main loop, StatusNotifierItem + dbusmenu status item, notifications).
add_library(vantrel_shell STATIC
  ${PROJECT_SOURCE_DIR}/platform/shell_app.cpp
  ${PROJECT_SOURCE_DIR}/platform/runtime.cpp)
target_link_libraries(vantrel_shell PUBLIC vantrel_platform PRIVATE vantrel_warnings)

add_library(vantrel_shell_linux STATIC
  ${CMAKE_CURRENT_LIST_DIR}/main_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sni_tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_app_linux.cpp)
target_link_libraries(vantrel_shell_linux
  PUBLIC vantrel_shell PkgConfig::GLIB
  PRIVATE PkgConfig::DBUSMENU vantrel_warnings)
