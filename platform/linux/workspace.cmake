# The running applications of an X11 display (libX11 and the X-Resource extension).
# The libraries are opened at the first listing, so only their headers are used here.
add_library(vantrel_linux_workspace STATIC
  ${CMAKE_CURRENT_LIST_DIR}/x11_workspace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_linux.cpp)
target_include_directories(vantrel_linux_workspace PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantrel_linux_workspace
  PUBLIC vantrel_platform
  PRIVATE ${CMAKE_DL_LIBS} vantrel_warnings)
target_include_directories(vantrel_linux_workspace
  PRIVATE $<TARGET_PROPERTY:PkgConfig::X11,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(vantrel_linux_workspace
  PRIVATE $<TARGET_PROPERTY:PkgConfig::X11,INTERFACE_COMPILE_OPTIONS>)
# What platform/desktop.h's make_workspace comes from on this platform.
add_library(vantrel_workspace ALIAS vantrel_linux_workspace)
