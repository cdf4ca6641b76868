# The self-updater: manifests and archives over HTTPS (libcurl), minisign
# verification (the feeds library), unpacking with libarchive, bundle replacement.
find_package(LibArchive REQUIRED)
add_library(vantrel_linux_updater STATIC
  ${CMAKE_CURRENT_LIST_DIR}/updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bundle_install.cpp)
target_include_directories(vantrel_linux_updater PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantrel_linux_updater
  PUBLIC vantrel_platform
  PRIVATE vantrel_feeds CURL::libcurl LibArchive::LibArchive nlohmann_json::nlohmann_json
          vantrel_warnings)
