// A yamux session whose peer is the input, in either role (the first byte chooses it and how the
// input is cut into reads). Every stream the peer opens is read until it ends; every read must
// end once the input has, since the session ends with it.
#include "byte_stream.h"
#include "transport/yamux/session.h"

using namespace velto;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto role =
      (data[0] & 1) != 0 ? transport::yamux::Role::Server : transport::yamux::Role::Client;
  auto conn =
      std::make_unique<fuzz::ByteStream>(fuzz::AsText(data + 1, size - 1), (data[0] >> 1) + 1);
  transport::yamux::Config config;
  config.keep_alive = false;
  auto session = transport::yamux::Session::Start(std::move(conn), role, config);
  if (!session) return 0;
  if (auto ours = (*session)->OpenStream(10ms)) (void)(*ours)->Write("hello");
  char buffer[4096];
  for (int streams = 0; streams < 64; ++streams) {
    auto stream = (*session)->AcceptStream();
    if (!stream) break;
    while ((*stream)->Read(buffer)) {
    }
  }
  return 0;
}
