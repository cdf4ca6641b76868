# The running applications of an X11 display (libX11 and the X-Resource extension,
# opened on first use: the headers come from pkg-config, the libraries are not linked).
add_library(vantrel_linux_workspace STATIC
  ${CMAKE_CURRENT_LIST_DIR}/x11_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_workspace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_linux.cpp)
target_include_directories(vantrel_linux_workspace PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(vantrel_linux_workspace SYSTEM PRIVATE ${X11_INCLUDE_DIRS})
target_compile_options(vantrel_linux_workspace PRIVATE ${X11_CFLAGS_OTHER})
target_link_libraries(vantrel_linux_workspace
  PUBLIC vantrel_platform
  PRIVATE ${CMAKE_DL_LIBS} vantrel_warnings)
# What platform/desktop.h's make_workspace comes from on this platform.
add_library(vantrel_workspace ALIAS vantrel_linux_workspace)
