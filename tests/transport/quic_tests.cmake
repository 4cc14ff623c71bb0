# QUIC tests, run against quic-go (the transport peer's "quic" command).
velto_test(quic_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quic_test.cpp ${CMAKE_CURRENT_LIST_DIR}/quic_fixture.cpp
  DEPS velto_transport velto_transport_peers velto_tls_testkit
  TIMEOUT 120)
