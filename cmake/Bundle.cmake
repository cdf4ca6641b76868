# vantrel_add_bundle(<target> EXECUTABLE <exe target> DIR <bundle dir>)
# Lays out an application bundle after every build of the executable:
#   <dir>/Contents/Info.plist
#   <dir>/Contents/MacOS/vantrel        (the executable, whatever its target's name)
#   <dir>/Contents/MacOS/vantrel-open
#   <dir>/Contents/MacOS/vantrel-fetch
#   <dir>/Contents/MacOS/icons/red-button-icon.png
# Files the bundle held before and the build no longer makes are removed, so the
# bundle holds exactly what a release archive of it carries.
set(_vantrel_bundle_plist_in ${CMAKE_CURRENT_LIST_DIR}/../app/Info.plist.in)

function(vantrel_add_bundle target)
  cmake_parse_arguments(B "" "EXECUTABLE;DIR" "" ${ARGN})
  set(plist ${CMAKE_CURRENT_BINARY_DIR}/${target}-Info.plist)
  configure_file(${_vantrel_bundle_plist_in} ${plist} @ONLY)
  set(macos ${B_DIR}/Contents/MacOS)
  add_custom_target(${target} ALL
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${B_DIR}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${macos}/icons
    COMMAND ${CMAKE_COMMAND} -E copy ${plist} ${B_DIR}/Contents/Info.plist
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${B_EXECUTABLE}> ${macos}/vantrel
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vantrel-open> ${macos}/vantrel-open
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vantrel-fetch> ${macos}/vantrel-fetch
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/icons/red-button-icon.png
            ${macos}/icons/red-button-icon.png
    DEPENDS ${B_EXECUTABLE} vantrel-open vantrel-fetch ${plist}
    COMMENT "Laying out ${B_DIR}"
    VERBATIM)
endfunction()
