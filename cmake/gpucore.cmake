# gpucore: the GPU backend as a loadable module whose only export is the
# entry that returns the backend table. The deliverable is a Windows DLL; here
# the same backend objects the client links (gpu_device: nvcc-built with the
# static CUDA runtime, or the no-device runtime without nvcc) are linked into a
# Linux shared object, so the module can be loaded and tested on this system.
# scripts/build_gpucore_windows.sh covers the Windows side.

# The client and the module share the backend objects, so they are built
# position-independent once for both.
set_property(TARGET gpu_device PROPERTY POSITION_INDEPENDENT_CODE ON)

# The backend reads the start-up tables; the module builds that one unit itself
# rather than linking the runtime folder.
add_library(gpucore_module SHARED ${CMAKE_SOURCE_DIR}/gpucore/module_entry.cpp
                                  ${CMAKE_SOURCE_DIR}/runtime/startup_tables.cpp
                                  $<TARGET_OBJECTS:gpu_device>)
set_target_properties(gpucore_module PROPERTIES OUTPUT_NAME gpucore PREFIX ""
                                                CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                                                LINK_DEPENDS ${CMAKE_SOURCE_DIR}/gpucore/gpucore.map)
target_include_directories(gpucore_module PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(gpucore_module PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/gpucore/gpucore.map
                                           -Wl,--no-undefined)
target_link_libraries(gpucore_module PRIVATE Threads::Threads)
if(CLIENT_CUDA)
  target_link_libraries(gpucore_module PRIVATE CUDA::cudart_static)
endif()

# The module loaded as a host loads it, next to the client's own table: the
# test program links the client's backend (gpu_device), not the emulation.
file(GLOB GPUCORE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/gpucore/*.cpp)
if(GPUCORE_TEST_SOURCES)
  # Context objects are laid out in CUDA headers, so the helper that fills them
  # is a CUDA unit: nvcc-built beside the real runtime, else through the same
  # no-device headers as gpu_device.
  file(GLOB GPUCORE_TEST_CUDA CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/gpucore/*.cu)
  if(CLIENT_CUDA)
    add_library(gpucore_test_objects STATIC ${GPUCORE_TEST_CUDA})
    gpu_cuda_target(gpucore_test_objects)
  else()
    gpu_emu_units(GPUCORE_TEST_UNITS ${GPUCORE_TEST_CUDA})
    add_library(gpucore_test_objects STATIC ${GPUCORE_TEST_UNITS})
    target_compile_definitions(gpucore_test_objects PRIVATE CLIENT_CUDA_EMU=1)
    target_link_libraries(gpucore_test_objects PUBLIC gpu)
  endif()
  add_executable(gpucore_module_tests ${GPUCORE_TEST_SOURCES})
  target_link_libraries(gpucore_module_tests PRIVATE gpucore_test_objects gpu_device GTest::gtest GTest::gtest_main
                                                     ${CMAKE_DL_LIBS})
  target_compile_definitions(gpucore_module_tests PRIVATE GPUCORE_MODULE_FILE="$<TARGET_FILE:gpucore_module>")
  add_dependencies(gpucore_module_tests gpucore_module)
  gtest_discover_tests(gpucore_module_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endif()

# The Windows import list of the CUDA runtime against what the nvcc-built
# backend objects import (only where nvcc built them).
if(CLIENT_CUDA)
  add_test(NAME GpuCore.CudartImportListMatchesTheDeviceObjects
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/gpucore/check_cudart_imports.sh
                   ${CMAKE_SOURCE_DIR}/gpucore/cudart64_102.def ${CMAKE_BINARY_DIR}/CMakeFiles/gpu_device.dir)
endif()
