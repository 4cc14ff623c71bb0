# The HTTP proxy of the WSS fallback: its URL and its CONNECT exchange.
velto_test(proxy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cpp DEPS velto_transport velto_test_support)
