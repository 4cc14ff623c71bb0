# QUIC tests, run against quic-go (the transport peer's "quic" command). The peer fixture is a
# library of its own: the transport benchmark runs against the same peer.
add_library(velto_quic_peer STATIC ${CMAKE_CURRENT_LIST_DIR}/quic_fixture.cpp)
target_link_libraries(velto_quic_peer PUBLIC velto_transport_peers velto_tls_testkit velto_tls)

velto_test(quic_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/quic_test.cpp DEPS velto_transport velto_quic_peer velto_impairment_proxy
  TIMEOUT 120)
velto_test(quic_buffers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/quic_buffers_test.cpp DEPS velto_transport velto_transport_peers)
velto_test(quic_batching_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/quic_batching_test.cpp
  DEPS velto_transport velto_transport_peers)
