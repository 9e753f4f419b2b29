# The distribution's hardening flags (dpkg-buildflags with hardening=+all:
# fortify, stack protector, read-only relocations with immediate binding; gcc
# builds PIE by default) for the builds that the Debian packages are made from.
# Sanitizer and fuzzing builds keep their own flags. Off with
# -DVEXLON_DEB_BUILDFLAGS=OFF.
find_program(VEXLON_DPKG_BUILDFLAGS dpkg-buildflags)
set(_vexlon_hardening_default OFF)
if(VEXLON_DPKG_BUILDFLAGS AND NOT VEXLON_SANITIZE AND NOT VEXLON_FUZZ)
  set(_vexlon_hardening_default ON)
endif()
option(VEXLON_DEB_BUILDFLAGS "Compile and link with dpkg-buildflags' hardening flags"
  ${_vexlon_hardening_default})

if(VEXLON_DEB_BUILDFLAGS AND VEXLON_DPKG_BUILDFLAGS)
  # The flags of the architecture built for, not of this machine.
  set(_vexlon_host_arch "")
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(_vexlon_host_arch DEB_HOST_ARCH=arm64)
  endif()
  foreach(_kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${_vexlon_host_arch}
              ${VEXLON_DPKG_BUILDFLAGS} --get ${_kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE _vexlon_flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _vexlon_rc)
    if(NOT _vexlon_rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${_kind} failed")
    endif()
    set(VEXLON_DEB_${_kind} "${_vexlon_flags}")
  endforeach()
  # The optimisation level and debug information stay the build type's.
  foreach(_kind CFLAGS CXXFLAGS)
    string(REGEX REPLACE "(^| )-(O[0-9s]?|g)( |$)" " " VEXLON_DEB_${_kind} "${VEXLON_DEB_${_kind}}")
  endforeach()
  # Debian 12's dpkg-buildflags leaves out stack-clash and control-flow
  # protection, which later releases add to hardening=+all; both are added
  # here where the compiler has them and dpkg-buildflags did not give them.
  include(CheckCCompilerFlag)
  set(_vexlon_extra -fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    list(APPEND _vexlon_extra -fcf-protection=full)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    list(APPEND _vexlon_extra -mbranch-protection=standard)
  endif()
  foreach(_flag ${_vexlon_extra})
    string(REGEX REPLACE "[^A-Za-z0-9]" "_" _var "VEXLON_HAS${_flag}")
    check_c_compiler_flag(${_flag} ${_var})
    string(REGEX REPLACE "=.*" "" _stem "${_flag}")
    if(${_var} AND NOT VEXLON_DEB_CFLAGS MATCHES "${_stem}")
      foreach(_kind CFLAGS CXXFLAGS)
        string(APPEND VEXLON_DEB_${_kind} " ${_flag}")
      endforeach()
    endif()
  endforeach()
  string(APPEND CMAKE_C_FLAGS " ${VEXLON_DEB_CPPFLAGS} ${VEXLON_DEB_CFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${VEXLON_DEB_CPPFLAGS} ${VEXLON_DEB_CXXFLAGS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${VEXLON_DEB_LDFLAGS}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${VEXLON_DEB_LDFLAGS}")
  message(STATUS "Hardening flags from dpkg-buildflags: ${VEXLON_DEB_CPPFLAGS} ${VEXLON_DEB_CXXFLAGS} ${VEXLON_DEB_LDFLAGS}")
endif()
