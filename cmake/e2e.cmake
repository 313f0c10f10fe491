# The whole program against a test pool on loopback.
#   test_pool_identity      the test pool's keys and loopback host, linked in
#                           place of product_identity
#   test_client             the client's own entry point with the test pool's
#                           identity, the emulated CUDA runtime (one GPU) and
#                           the stand-ins for what the tests' small plot
#                           cannot give its mining code
#   e2e_tests               the scenarios: they start test_client against the
#                           test pool of tests/support/
#   make_test_pool_identity prints tests/support/identity/test_pool_identity.cpp from
#                           the test pool's secrets
#   find_hello_seconds      prints tests/support/find_hello_seconds/listed_hello_seconds.inc
#                           from the proof file

add_library(test_pool_identity OBJECT ${CMAKE_SOURCE_DIR}/tests/support/identity/test_pool_identity.cpp)
target_include_directories(test_pool_identity PUBLIC ${CMAKE_SOURCE_DIR})

add_executable(make_test_pool_identity ${CMAKE_SOURCE_DIR}/tests/support/identity/make_test_pool_identity.cpp)
target_link_libraries(make_test_pool_identity PRIVATE "$<LINK_GROUP:RESCAN,${CLIENT_GROUP}>" product_identity)

add_executable(find_hello_seconds ${CMAKE_SOURCE_DIR}/tests/support/find_hello_seconds/find_hello_seconds.cpp)
target_include_directories(find_hello_seconds PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(find_hello_seconds PRIVATE "$<LINK_GROUP:RESCAN,${CLIENT_GROUP}>" product_identity GTest::gtest
                                                 Threads::Threads)
client_test_data(find_hello_seconds)

add_library(hello_plot_stand_ins OBJECT ${CMAKE_SOURCE_DIR}/tests/support/client_stand_ins/hello_plot_stand_ins.cpp)
target_include_directories(hello_plot_stand_ins PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(hello_plot_stand_ins PUBLIC gpu_device_emu GTest::gtest)
client_test_data(hello_plot_stand_ins)

add_executable(test_client ${CMAKE_SOURCE_DIR}/app/main.cpp)
target_link_libraries(test_client PRIVATE "$<LINK_GROUP:RESCAN,${CLIENT_GROUP}>" test_pool_identity gpu_device_emu
                                          hello_plot_stand_ins)
# The program's backend comes from gpu::client_backend_table; in the test
# client that call reaches the stand-ins' backend.
target_link_options(test_client PRIVATE -Wl,--wrap=_ZN3gpu20client_backend_tableEv)

# Preloaded into test_client by the scenarios: the pool thread's wall clock
# stands still. Built without the sanitizers, whose runtime must stay first in
# the process.
add_library(frozen_clock SHARED ${CMAKE_SOURCE_DIR}/tests/support/frozen_clock/frozen_clock.cpp)
set_property(TARGET frozen_clock PROPERTY COMPILE_OPTIONS "")
set_property(TARGET frozen_clock PROPERTY LINK_OPTIONS "")
target_compile_options(frozen_clock PRIVATE -fno-sanitize=all)
target_link_libraries(frozen_clock PRIVATE ${CMAKE_DL_LIBS})

# The end-to-end tests link the test pool's identity, unlike the folders'.
file(GLOB_RECURSE e2e_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.cpp)
if(e2e_sources)
  add_executable(e2e_tests ${e2e_sources})
  target_link_libraries(e2e_tests PRIVATE test_support "$<LINK_GROUP:RESCAN,${CLIENT_GROUP}>" test_pool_identity
                                          gpu_device_emu GTest::gtest GTest::gmock GTest::gtest_main)
  client_test_data(e2e_tests)
  target_compile_definitions(e2e_tests PRIVATE TEST_CLIENT_BINARY="$<TARGET_FILE:test_client>"
                                               FROZEN_CLOCK_LIBRARY="$<TARGET_FILE:frozen_clock>")
  add_dependencies(e2e_tests test_client frozen_clock)
  # One scenario at a time: each runs a whole client, and an update listens on
  # the client's fixed BitTorrent port.
  # A scenario proves up to four hellos on the emulator, each a proving run
  # of tens of seconds; more under the sanitizers.
  if(CLIENT_SANITIZE)
    set(e2e_timeout 2400)
  else()
    set(e2e_timeout 1200)
  endif()
  gtest_discover_tests(e2e_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${e2e_timeout} RESOURCE_LOCK test_pool)
endif()

