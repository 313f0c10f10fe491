# The GPU backend's device code and slot bodies (gpu/*.cu, gpu/plotter/*.cu,
# gpu/prover/*.cu) are written once in CUDA C++ and built two ways:
#   gpu_device      by nvcc for sm_75 and newer (machine code plus PTX), with the
#                   static CUDA runtime; linked into the client. Without nvcc it
#                   is built against a runtime that reports no device.
#   gpu_device_emu  by the host compiler against the CPU emulation in gpu/emu/;
#                   linked into the tests, never together with gpu_device.
# The host-only part of the backend is the folder library `gpu`.

find_package(Boost 1.74 REQUIRED COMPONENTS context)

# The sanitizer configuration tests the host code only and leaves nvcc out.
option(CLIENT_BUILD_CUDA "Build the device code with nvcc when it is installed" ON)
if(CLIENT_BUILD_CUDA AND NOT DEFINED CMAKE_CUDA_COMPILER AND NOT DEFINED ENV{CUDACXX} AND EXISTS /usr/local/cuda/bin/nvcc)
  set(CMAKE_CUDA_COMPILER /usr/local/cuda/bin/nvcc CACHE FILEPATH "CUDA compiler")
endif()
if(CLIENT_BUILD_CUDA)
  include(CheckLanguage)
  check_language(CUDA)
endif()
if(CLIENT_BUILD_CUDA AND CMAKE_CUDA_COMPILER)
  if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
    set(CMAKE_CUDA_ARCHITECTURES 75)  # sm_75 machine code and compute_75 PTX
  endif()
  set(CMAKE_CUDA_HOST_COMPILER ${CMAKE_CXX_COMPILER})
  enable_language(CUDA)
  find_package(CUDAToolkit REQUIRED)
  set(CLIENT_CUDA ON)
else()
  if(CLIENT_BUILD_CUDA)
    message(WARNING "nvcc not found: the client is built without CUDA support "
                    "(it reports no GPU), and the device code is only built for the emulation")
  endif()
  set(CLIENT_CUDA OFF)
endif()

file(GLOB GPU_CUDA_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/gpu/*.cu ${CMAKE_SOURCE_DIR}/gpu/plotter/*.cu ${CMAKE_SOURCE_DIR}/gpu/prover/*.cu)

# The host compiler sees a .cu unit through a generated one-line .cpp, so the
# same source can be CUDA in one target and C++ in another.
function(gpu_emu_units out_var)
  set(units "")
  foreach(cu IN LISTS ARGN)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${cu})
    set(unit ${CMAKE_BINARY_DIR}/gpu_emu_units/${rel}.cpp)
    file(GENERATE OUTPUT ${unit} CONTENT "#include \"${rel}\"\n")
    list(APPEND units ${unit})
  endforeach()
  set(${out_var} ${units} PARENT_SCOPE)
endfunction()

# Settings shared by every nvcc-built target: the directory's host-compiler
# options (warnings, sanitizers) do not reach nvcc.
function(gpu_cuda_target target)
  set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS "")
  set_target_properties(${target} PROPERTIES CUDA_ARCHITECTURES "${CMAKE_CUDA_ARCHITECTURES}"
                                             CUDA_STANDARD 17 CUDA_STANDARD_REQUIRED ON
                                             CUDA_RUNTIME_LIBRARY Static)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CUDA>:--expt-relaxed-constexpr -Xcompiler=-Wall,-Wextra>)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC gpu CUDA::cudart_static)
endfunction()

# The CPU emulation of the CUDA runtime (tests only).
add_library(gpu_emu STATIC ${CMAKE_SOURCE_DIR}/gpu/emu/emu_runtime.cpp ${CMAKE_SOURCE_DIR}/gpu/emu/emu_launcher.cpp
                           ${CMAKE_SOURCE_DIR}/gpu/emu/emu_shared_memory.cpp)
target_include_directories(gpu_emu PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(gpu_emu PUBLIC CLIENT_CUDA_EMU=1)
target_link_libraries(gpu_emu PUBLIC Boost::context Threads::Threads)

gpu_emu_units(GPU_EMU_UNITS ${GPU_CUDA_SOURCES})
add_library(gpu_device_emu STATIC ${GPU_EMU_UNITS})
target_link_libraries(gpu_device_emu PUBLIC gpu gpu_emu)

if(CLIENT_CUDA)
  add_library(gpu_device STATIC ${GPU_CUDA_SOURCES})
  gpu_cuda_target(gpu_device)
else()
  add_library(gpu_device STATIC ${GPU_EMU_UNITS} ${CMAKE_SOURCE_DIR}/gpu/emu/no_device_runtime.cpp)
  target_compile_definitions(gpu_device PRIVATE CLIENT_CUDA_EMU=1)
  target_link_libraries(gpu_device PUBLIC gpu)
endif()

# The client, the tests and the benchmarks are declared after the folders, so
# the runtimes are linked once the whole directory is read.
function(gpu_link_runtimes)
  target_link_libraries(client PRIVATE gpu_device)
  foreach(f IN LISTS CLIENT_FOLDERS)
    if(TARGET ${f}_tests)
      target_link_libraries(${f}_tests PRIVATE gpu_device_emu)
    endif()
  endforeach()
  if(TARGET gpu_tests)
    # Test kernels are CUDA units too: the emulated build runs them here.
    file(GLOB kernels CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/gpu/kernels/*.cu)
    gpu_emu_units(kernel_units ${kernels})
    target_sources(gpu_tests PRIVATE ${kernel_units})
    # The device tests run once more with the threads of each block in reverse
    # order; the first run takes the seeded random order (GPU_EMU_SEED). The
    # sanitizer configuration checks the host code and runs one order only.
    if(NOT CLIENT_SANITIZE)
      gtest_discover_tests(gpu_tests TEST_PREFIX "reverse/" DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 600 ENVIRONMENT GPU_EMU_SCHEDULE=reverse)
    endif()
  endif()
  file(GLOB bsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
  foreach(b IN LISTS bsrcs)
    get_filename_component(bn "${b}" NAME_WE)
    if(TARGET ${bn})
      if(bn MATCHES "^gpu_emu")
        target_link_libraries(${bn} PRIVATE gpu_device_emu)
      else()
        target_link_libraries(${bn} PRIVATE gpu_device)
      endif()
    endif()
  endforeach()

  # The nvcc build of the test kernels, and a test program on the real runtime.
  if(CLIENT_CUDA)
    file(GLOB kernels CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/gpu/kernels/*.cu)
    add_library(gpu_test_kernels_cuda STATIC ${kernels})
    gpu_cuda_target(gpu_test_kernels_cuda)
    file(GLOB real_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/gpu/real/*.cpp)
    if(real_tests)
      add_executable(gpu_cuda_tests ${real_tests})
      target_link_libraries(gpu_cuda_tests PRIVATE "$<LINK_GROUP:RESCAN,${CLIENT_GROUP}>" product_identity gpu_test_kernels_cuda
                                                   gpu_device GTest::gtest GTest::gtest_main)
      gtest_discover_tests(gpu_cuda_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
    endif()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL gpu_link_runtimes)
