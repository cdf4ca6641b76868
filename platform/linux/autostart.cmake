# Start at login for XDG sessions: the autostart entry beside the LaunchAgent file.
add_library(vantrel_linux_autostart STATIC ${CMAKE_CURRENT_LIST_DIR}/xdg_autostart.cpp)
target_include_directories(vantrel_linux_autostart PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantrel_linux_autostart PUBLIC vantrel_platform PRIVATE vantrel_warnings)
