# The self-updater: manifests and archives over HTTPS (platform/http.h), minisign
# verification (vantrel_signing), unpacking with libarchive, bundle replacement.
#
# libarchive is linked statically where the static library exists: the updater
# needs only its gzip and tar readers (zlib), and the shared library would map
# libxml2, ICU, bzip2, lz4 and libacl into every start of an otherwise idle utility.
find_package(LibArchive REQUIRED)
find_package(ZLIB REQUIRED)
find_library(VANTREL_LIBARCHIVE_STATIC NAMES libarchive.a)
add_library(vantrel_libarchive INTERFACE)
if(VANTREL_LIBARCHIVE_STATIC)
  target_include_directories(vantrel_libarchive INTERFACE ${LibArchive_INCLUDE_DIRS})
  target_link_libraries(vantrel_libarchive INTERFACE ${VANTREL_LIBARCHIVE_STATIC} ZLIB::ZLIB)
else()
  target_link_libraries(vantrel_libarchive INTERFACE LibArchive::LibArchive)
endif()

add_library(vantrel_linux_updater STATIC
  ${CMAKE_CURRENT_LIST_DIR}/updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bundle_install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runnable_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater_backend.cpp)
target_include_directories(vantrel_linux_updater PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantrel_linux_updater
  PUBLIC vantrel_platform
  PRIVATE vantrel_signing vantrel_libarchive nlohmann_json::nlohmann_json
          vantrel_warnings)
if(VANTREL_FUZZ)
  target_compile_options(vantrel_linux_updater PRIVATE -fsanitize=fuzzer-no-link)
endif()
# What platform/updater.h's make_updater_backend comes from on this platform.
add_library(vantrel_updater_backend ALIAS vantrel_linux_updater)
