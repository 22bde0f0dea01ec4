# What the plug-in tests share: the probe (the test program acting as one
# more plug-in of the family, built from the frame library, so the tests can
# call the frame and bridge functions directly against the real host), its
# probe classes, and the fixtures. Included by every plug-in test folder.
if(NOT TARGET xkt_plugin_test_support)
  set(XKT_PLUGIN_TEST_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR})
  add_library(xkt_plugin_test_support STATIC
    ${XKT_PLUGIN_TEST_SUPPORT_DIR}/probe.cpp
    ${XKT_PLUGIN_TEST_SUPPORT_DIR}/fixtures.cpp)
  target_include_directories(xkt_plugin_test_support PUBLIC ${XKT_PLUGIN_TEST_SUPPORT_DIR})
  target_link_libraries(xkt_plugin_test_support PUBLIC
    xkt_kit xkt_ab_bridge xkt_addressbook xkt_host GTest::gtest GTest::gmock)
  target_compile_definitions(xkt_plugin_test_support PUBLIC
    XKT_PLUGINS_DIR="${XKT_PLUGINS_DIR}"
    XKT_FRAMEWORKS_DIR="${XKT_FRAMEWORKS_DIR}"
    XKT_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(xkt_plugin_test_support AddressBookXKT FoundationXKT)
endif()

# xkt_add_plugin_test(NAME SOURCES...): one plug-in test program.
function(xkt_add_plugin_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE xkt_plugin_test_support GTest::gtest_main)
  # The probe links the framework's constants weakly, as the plug-in does;
  # weak references alone would not keep the framework among the dependencies.
  target_link_options(${name} PRIVATE -Wl,--no-as-needed)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "XKT_FRAMEWORKS_DIR=${XKT_FRAMEWORKS_DIR}")
endfunction()
