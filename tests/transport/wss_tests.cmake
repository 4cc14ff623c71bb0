# yamux, WebSocket and WSS tests, run against the Go reference implementations (peers/*.go, one Go program) and,
# when VELTO_DEVRELAY names it, the dev relay.
file(GLOB transport_peer_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/peers/*.go ${CMAKE_SOURCE_DIR}/devrelay/wsstream/*.go)
set(transport_peer ${CMAKE_BINARY_DIR}/transportpeer)
add_custom_command(OUTPUT ${transport_peer}
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/peers/build.sh ${transport_peer} ${CMAKE_BINARY_DIR}/transportpeer-go
  DEPENDS ${transport_peer_sources} ${CMAKE_CURRENT_LIST_DIR}/peers/build.sh ${CMAKE_SOURCE_DIR}/scripts/devrelay-env.sh
  COMMENT "Building the Go transport peer"
  VERBATIM)
add_custom_target(transport_peer ALL DEPENDS ${transport_peer})

# Running the Go peer and talking its stream commands.
add_library(velto_transport_peers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/peers/peer_process.cpp ${CMAKE_CURRENT_LIST_DIR}/peers/pattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peers/stream_commands.cpp)
target_include_directories(velto_transport_peers PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(velto_transport_peers PUBLIC VELTO_TRANSPORT_PEER="${transport_peer}")
target_link_libraries(velto_transport_peers PUBLIC velto_test_support velto_tls velto_base Threads::Threads)
add_dependencies(velto_transport_peers transport_peer)

# The Go WSS endpoint as a fixture: the transport benchmark runs against it too.
add_library(velto_wss_peer STATIC ${CMAKE_CURRENT_LIST_DIR}/wss_fixture.cpp)
target_link_libraries(velto_wss_peer PUBLIC velto_transport_peers velto_tls_testkit velto_tls)

velto_test(yamux_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/yamux_interop_test.cpp ${CMAKE_CURRENT_LIST_DIR}/yamux_session_test.cpp
  DEPS velto_transport velto_transport_peers velto_test_support)
velto_test(websocket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_test.cpp
  DEPS velto_transport velto_transport_peers)
velto_test(wss_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wss_test.cpp ${CMAKE_CURRENT_LIST_DIR}/wss_devrelay_test.cpp
  DEPS velto_transport velto_wss_peer velto_relay velto_devrelay_fixture velto_test_support)
