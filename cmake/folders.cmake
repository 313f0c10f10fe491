# The subsystem libraries and what each links. A folder depends only on
# folders built before it; a folder joins the build when its first source arrives.
find_library(GMP_LIBRARY gmp REQUIRED)

set(CLIENT_TOP_LIBS "")
macro(client_folder name)
  file(GLOB _any CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*.cpp ${CMAKE_SOURCE_DIR}/${name}/*.c)
  list(FILTER _any EXCLUDE REGEX "/main\\.cpp$")
  if(_any)
    client_library(${name} ${ARGN})
    list(PREPEND CLIENT_TOP_LIBS ${name})
  endif()
endmacro()

client_folder(runtime OpenSSL::Crypto)
client_folder(pos runtime)
client_folder(plotformat pos runtime)
client_folder(pool runtime OpenSSL::Crypto ${GMP_LIBRARY})
client_folder(gpu runtime)
client_folder(lookup gpu plotformat pos runtime)
client_folder(plotter gpu plotformat pos pool runtime)
client_folder(farm lookup plotter gpu plotformat pos pool runtime)
include(${CMAKE_SOURCE_DIR}/cmake/gpu.cmake)
