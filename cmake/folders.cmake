# The subsystem folders, lowest first. A folder links (and may include) only
# the folders before it; scripts/check_layers.sh reads this same list and fails
# the tests when an include runs up or two folders include each other.
# gpucore sits beside app and is built by cmake/gpucore.cmake.
set(CLIENT_FOLDERS runtime crypto pos plotformat gpu plotter lookup pool farm app)

find_library(GMP_LIBRARY gmp REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBTORRENT REQUIRED IMPORTED_TARGET libtorrent-rasterbar)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

# What a folder links beyond the folders below it.
set(CLIENT_EXTERNAL_runtime OpenSSL::Crypto)
set(CLIENT_EXTERNAL_crypto OpenSSL::Crypto ${GMP_LIBRARY})
set(CLIENT_EXTERNAL_pool OpenSSL::Crypto PkgConfig::LIBTORRENT PkgConfig::LIBARCHIVE)

set(CLIENT_TOP_LIBS "")
set(_below "")
foreach(_folder IN LISTS CLIENT_FOLDERS)
  client_library_sources(_any ${_folder})
  if(_any)
    client_library(${_folder} ${_below} ${CLIENT_EXTERNAL_${_folder}})
    list(PREPEND CLIENT_TOP_LIBS ${_folder})
    list(PREPEND _below ${_folder})
  endif()
endforeach()
include(${CMAKE_SOURCE_DIR}/cmake/gpu.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/gpucore.cmake)
