# The subsystem libraries and what each links. A folder depends only on
# folders built before it; a folder joins the build when its first source arrives.
find_library(GMP_LIBRARY gmp REQUIRED)

set(CLIENT_TOP_LIBS "")
macro(client_folder name)
  file(GLOB _any CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*.cpp ${CMAKE_SOURCE_DIR}/${name}/*.c)
  list(FILTER _any EXCLUDE REGEX "/main\\.cpp$")
  if(_any)
    # Folders that have no sources yet are not libraries yet: leave them out.
    set(_deps "")
    foreach(_d ${ARGN})
      if(NOT _d IN_LIST CLIENT_FOLDERS OR TARGET ${_d})
        list(APPEND _deps ${_d})
      endif()
    endforeach()
    client_library(${name} ${_deps})
    list(PREPEND CLIENT_TOP_LIBS ${name})
  endif()
endmacro()

client_folder(runtime OpenSSL::Crypto)
client_folder(pos runtime)
client_folder(plotformat pos runtime)
client_folder(pool runtime OpenSSL::Crypto ${GMP_LIBRARY})
client_folder(gpu plotformat pos runtime)
client_folder(lookup gpu plotformat pos runtime)
client_folder(plotter gpu plotformat pos pool runtime)
client_folder(farm lookup plotter gpu plotformat pos pool runtime)
