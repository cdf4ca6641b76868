# The system probes' Linux answers, part of the platform library itself: localisation
# and telemetry ask them through platform/system_probes.h.
target_sources(vantrel_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/system_probes_linux.cpp)
