/*
 * Checks the configuration, builds the shared Core and runs its reader, control and timer loops on
 * three threads, then forwards the session's calls to it. Streams that Core opens or accepts are
 * returned wrapped in handles. The threads and the handles each hold their own reference to Core,
 * so its state stays valid until the last of them lets go.
 */
#include "transport/yamux/session.h"

#include <system_error>

#include "base/text.h"
#include "transport/yamux/core.h"

namespace velto::transport::yamux {

using base::Fail;
using base::Result;
using base::Status;

namespace {

base::Status Validate(const Config& config) {
  if (config.accept_backlog == 0) return Fail("accept backlog must be positive");
  if (config.max_inbound_streams == 0) return Fail("the limit of inbound streams must be positive");
  // The interval is checked only with keep-alive on, so zero passes when it is off.
  if (config.keep_alive && config.keep_alive_interval <= std::chrono::milliseconds::zero()) {
    return Fail("keep-alive interval must be positive");
  }
  if (config.write_timeout <= std::chrono::milliseconds::zero())
    return Fail("write time limit must be positive");
  // A stream starts with a 256 KiB window before any update, so a smaller maximum would already be
  // exceeded: 262143 is refused, 262144 passes.
  if (config.max_stream_window < kInitialWindow) {
    return base::Failf("maximum stream window must be at least {} bytes", kInitialWindow);
  }
  return base::Ok();
}

}  // namespace

Result<std::unique_ptr<Session>> Session::Start(std::unique_ptr<base::Stream> conn, Role role,
                                                const Config& config) {
  // The connection is already ours but no Core owns it yet, so it is closed here.
  if (auto valid = Validate(config); !valid) {
    (void)conn->Close();
    return std::unexpected(valid.error());
  }
  std::unique_ptr<Session> session(
      new Session(std::make_shared<Core>(std::move(conn), role, config)));
  // A system out of threads fails this session, not the process; the destructor ends and joins
  // whichever threads did start.
  try {
    session->reader_ = std::jthread([core = session->core_] { core->ReadLoop(); });
    session->control_writer_ = std::jthread([core = session->core_] { core->ControlLoop(); });
    session->timer_ = std::jthread([core = session->core_] { core->TimerLoop(); });
  } catch (const std::system_error& e) {
    return base::Failf("cannot start the session's threads: {}", e.what());
  }
  return session;
}

Session::Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// The loops take no stop token, so the stop request from jthread's destructor cannot end them;
// Close must come before the members are destroyed and joined.
Session::~Session() { Close(); }

Result<std::unique_ptr<base::Stream>> Session::OpenStream(std::chrono::milliseconds timeout) {
  auto st = core_->Open(timeout);
  if (!st) return std::unexpected(st.error());
  return std::make_unique<StreamHandleOf>(core_, std::move(*st));
}

Result<std::unique_ptr<base::Stream>> Session::AcceptStream() {
  auto st = core_->Accept();
  if (!st) return std::unexpected(st.error());
  return std::make_unique<StreamHandleOf>(core_, std::move(*st));
}

Status Session::GoAway() { return core_->GoAway(); }

Result<std::chrono::nanoseconds> Session::Ping() { return core_->Ping(); }

// The destructor calls this again after an explicit Close, so Shutdown must accept repeated calls.
void Session::Close() {
  core_->Shutdown(ErrSessionShutdown, true);
  core_->done().Wait();  // another thread may be ending it for another reason right now
}

const base::Signal& Session::Done() const { return core_->done(); }

base::Error Session::Error() const { return core_->error(); }

}  // namespace velto::transport::yamux
