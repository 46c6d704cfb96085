/*
 * Runs a real Engine and control Server on a temporary data directory and checks the client call()
 * end to end. Replies are compared with what the Engine reports directly, and error replies with
 * the engine's own messages. Later tests remove or fake the server's socket and port files. They
 * check the fallback to the port, the no-owner error when nothing answers, and the errors from a
 * peer that accepts but stays silent or sends a line that is no reply.
 */
#include "ipc/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/server.h"
#include "storage/data_dir.h"
#include "storage/file_io.h"
#include "temp_dir.h"

namespace vesk::ipc {
namespace {

using namespace std::chrono_literals;

// The count is atomic because the test thread reads it while the engine runs the timer.
class CountingHandler final : public TimerHandler {
 public:
  std::string name() const override { return "job"; }
  std::expected<void, std::string> call(const std::string&, const std::string&) override {
    ++calls;
    return {};
  }
  std::atomic<int> calls = 0;
};

// An engine with the hourly timer "t" serving the directory "data".
class IpcClientTest : public testing::TempDirTest {
 protected:
  // The timer is registered and the scheduler started before the server, so every request sees
  // timer "t".
  void SetUp() override {
    TempDirTest::SetUp();
    auto storage = open_engine(path("data"));
    ASSERT_TRUE(storage) << storage.error().message();
    engine_ = Engine::create(std::move(*storage));
    ASSERT_TRUE(engine_->register_timer("t", EverySchedule{3600}, std::nullopt, std::nullopt, handler_));
    ASSERT_TRUE(engine_->start_scheduler());
    auto server = Server::start(engine_);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  // Each member is checked first, because a failed ASSERT in SetUp can leave the server or the
  // engine unset. The result of shutdown is discarded.
  void TearDown() override {
    if (server_) server_->stop();
    if (engine_) (void)engine_->shutdown(5s);
    TempDirTest::TearDown();
  }

  // The data of an ok reply (a failed test otherwise).
  json::Value ok(const IpcRequest& request) {
    auto reply = call(path("data"), request);
    EXPECT_TRUE(reply) << reply.error().message();
    // Gives a null Value after a failed call, so the caller's comparison also fails rather than
    // reading a missing reply.
    if (!reply) return {};
    EXPECT_TRUE(reply->ok) << reply->message;
    return reply->data;
  }

  std::shared_ptr<CountingHandler> handler_ = std::make_shared<CountingHandler>();
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<Server> server_;
};

TEST_F(IpcClientTest, StatusAndListAnswerAsTheEngine) {
  EXPECT_EQ(status_from_json(ok(StatusRequest{"t"})), engine_->status("t"));
  // An unknown timer is an ok reply with null data, not an error.
  EXPECT_EQ(ok(StatusRequest{"nope"}), json::Value());
  const json::Value listed = ok(ListRequest{});
  ASSERT_TRUE(listed.is<json::Array>());
  ASSERT_EQ(listed.as<json::Array>().size(), 1u);
  EXPECT_EQ(status_from_json(listed.as<json::Array>()[0]), engine_->status("t"));
}

TEST_F(IpcClientTest, TriggerRunsInTheEngineAndHistoryShowsIt) {
  const auto triggered = status_from_json(ok(TriggerRequest{"t"}));
  ASSERT_TRUE(triggered);
  EXPECT_EQ(triggered->id, "t");
  // The trigger reply comes back before the run finishes, so the test polls last_status for up to
  // 10 s.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!engine_->status("t")->last_status) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the triggered run never finished";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(handler_->calls.load(), 1);
  const auto history = engine_->history("t", std::nullopt);
  ASSERT_TRUE(history);
  EXPECT_EQ(ok(HistoryRequest{"t", std::nullopt}), *history);
  const json::Value last = ok(HistoryRequest{"t", 1});
  ASSERT_TRUE(last.is<json::Array>());
  ASSERT_EQ(last.as<json::Array>().size(), 1u);
  // With a limit of 1, the history reply holds only the last entry of the full history.
  EXPECT_EQ(last.as<json::Array>()[0], history->as<json::Array>().back());
}

TEST_F(IpcClientTest, ErrorRepliesCarryTheEnginesText) {
  struct Case {
    IpcRequest request;
    std::string message;
  };
  // An empty message stands for an ok reply. The rows run in order on the same timer: pausing it
  // makes the trigger fail, and resuming it afterwards succeeds.
  Case cases[] = {
      {PauseRequest{"nope"}, "timer not found: nope"},
      {PauseRequest{"t"}, ""},
      {TriggerRequest{"t"}, "cannot trigger a paused timer: t"},
      {ResumeRequest{"t"}, ""},
  };
  for (const Case& c : cases) {
    auto reply = call(path("data"), c.request);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->ok, c.message.empty()) << c.message;
    EXPECT_EQ(reply->message, c.message);
  }
}

TEST_F(IpcClientTest, UsesThePortWhenTheSocketIsGone) {
  // Only the socket file is removed. With the port file left in place, the call must still reach
  // the engine.
  ASSERT_TRUE(remove_file(path("data/vesk.sock")));
  EXPECT_EQ(status_from_json(ok(StatusRequest{"t"})), engine_->status("t"));
}

TEST_F(IpcClientTest, NoOwnerWhenNothingTakesTheRequest) {
  // The token and the files of an owner that died stay behind.
  const std::string port = testing::read_file(path("data/vesk.port"));
  // The port is read before stop, which removes both files, so it can be written back later as a
  // stale port file.
  server_->stop();
  ASSERT_FALSE(std::filesystem::exists(path("data/vesk.sock")));
  const auto expect_no_owner = [&](const char* setting, const std::string& dir = {}) {
    SCOPED_TRACE(setting);
    auto reply = call(dir.empty() ? path("data") : dir, ListRequest{});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(no_owner(reply.error())) << reply.error().message();
    EXPECT_EQ(reply.error().message(), "IPC unavailable: no engine owns the data directory right now");
  };
  expect_no_owner("neither file");
  testing::write_file(path("data/vesk.port"), port);  // nothing listens there any more
  expect_no_owner("a stale port file");
  {
    // A socket file nobody accepts on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock = path("data/vesk.sock");
    // No terminator is copied. The zero-initialised address supplies it, provided the path fits in
    // sun_path.
    sock.copy(address.sun_path, sock.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  expect_no_owner("a stale socket file");
  // "elsewhere" was never created, and it still counts as having no owner.
  expect_no_owner("no directory at all", path("elsewhere"));
}

TEST_F(IpcClientTest, ASilentPeerIsATimeoutAndGarbageIsNoReply) {
  // Stand-ins for the owner on vesk.sock: one that never answers, one that
  // answers a line that is no reply.
  server_->stop();
  // An empty answer means the peer sends nothing. "hello\n" is a line that is not a reply.
  for (const std::string& answer : {std::string(), std::string("hello\n")}) {
    SCOPED_TRACE(answer);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock = path("data/vesk.sock");
    ::unlink(sock.c_str());
    sock.copy(address.sun_path, sock.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    std::atomic<bool> done = false;
    std::thread peer([&] {
      UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
      if (!answer.empty()) (void)send_all(connection.get(), answer);
      while (!done) std::this_thread::sleep_for(5ms);  // keeps the connection open
    });
    // With a 200 ms timeout, both failures must not count as no_owner, because a peer did accept
    // the connection.
    auto reply = call(path("data"), ListRequest{}, 200ms);
    done = true;
    peer.join();
    ASSERT_FALSE(reply);
    EXPECT_FALSE(no_owner(reply.error()));
    EXPECT_EQ(reply.error().message(), answer.empty() ? "IPC unavailable: no reply within 200 ms"
                                                      : "IPC unavailable: the reply is not a control channel reply");
  }
}

}  // namespace
}  // namespace vesk::ipc
