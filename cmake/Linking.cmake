# How the resident executables (the tray process and its loopback twin) are linked.
# The tray process stays up for the whole session and uses little of the C++ runtime,
# so it carries its own copy of the parts it uses instead of mapping and relocating
# the whole shared library, and the linker drops sections nothing refers to. Nothing
# else it loads is written in C++, so no C++ object crosses a library boundary.
# Sanitizer and fuzzing builds keep the shared runtime their interceptors expect.
include(CheckLinkerFlag)

add_library(vantrel_resident_link INTERFACE)
if(NOT VANTREL_SANITIZE AND NOT VANTREL_FUZZ)
  check_linker_flag(CXX "-static-libstdc++" VANTREL_LINKER_STATIC_LIBSTDCXX)
  check_linker_flag(CXX "-Wl,--gc-sections" VANTREL_LINKER_GC_SECTIONS)
  if(VANTREL_LINKER_STATIC_LIBSTDCXX)
    target_link_options(vantrel_resident_link INTERFACE -static-libstdc++)
  endif()
  if(VANTREL_LINKER_GC_SECTIONS)
    target_link_options(vantrel_resident_link INTERFACE -Wl,--gc-sections)
  endif()
endif()
