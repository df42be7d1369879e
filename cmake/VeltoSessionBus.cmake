# velto_session_bus_test(<name> SOURCES ... DEPS ...)
#
# As velto_test, but the test binary (the listing of its tests as well as each test) runs under
# `dbus-run-session`: every run gets a private session bus daemon of its own, started before the
# binary and stopped after it, so tests that own names on the bus never meet each other.
function(velto_session_bus_test name)
  find_program(VELTO_DBUS_RUN_SESSION dbus-run-session REQUIRED)
  # The emulator of a target prefixes each of its CTest commands; gtest_discover_tests reads it
  # when the target is made.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELTO_DBUS_RUN_SESSION} --)
  velto_test(${name} ${ARGN})
endfunction()
