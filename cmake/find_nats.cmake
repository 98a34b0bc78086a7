# The NATS C client (Debian's libnats-dev), for the receiver fleet's tools and
# benchmark: tv_nats_lib names it, or is false when it is not installed.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(TV_NATS QUIET IMPORTED_TARGET GLOBAL libnats)
endif()
if(TARGET PkgConfig::TV_NATS)
  set(tv_nats_lib PkgConfig::TV_NATS)
else()
  find_library(tv_nats_lib NAMES nats)
endif()
