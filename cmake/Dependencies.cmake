# Host libraries of the simulator, tools and tests, with a clear message
# naming the Debian package when one is missing.
find_package(PkgConfig REQUIRED)

function(kestrel_require_pkg target module package)
  pkg_check_modules(${target} IMPORTED_TARGET GLOBAL ${module})
  if(NOT ${target}_FOUND)
    message(FATAL_ERROR "${module} not found: install the Debian package ${package} (scripts/install-deps.sh does)")
  endif()
endfunction()

kestrel_require_pkg(UNICORN unicorn libunicorn-dev)
kestrel_require_pkg(CAPSTONE capstone libcapstone-dev)
kestrel_require_pkg(PNG libpng libpng-dev)
kestrel_require_pkg(YAMLCPP yaml-cpp libyaml-cpp-dev)
kestrel_require_pkg(DW libdw libdw-dev)
kestrel_require_pkg(ELF libelf libelf-dev)
kestrel_require_pkg(HTTPLIB cpp-httplib libcpp-httplib-dev)
# The x86 assembler of the engine's translation tier (header only), on x86-64 hosts.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  kestrel_require_pkg(XBYAK xbyak libxbyak-dev)
endif()

find_package(CLI11 CONFIG QUIET)
if(NOT CLI11_FOUND)
  message(FATAL_ERROR "CLI11 not found: install the Debian package libcli11-dev")
endif()
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
