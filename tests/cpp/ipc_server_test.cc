/*
 * Runs a real Server over an Engine in a temporary data directory and talks to it through
 * vesk.sock and the loopback TCP port written to vesk.port. SetUp opens storage, registers timer
 * "t" every 3600 seconds, starts the scheduler and the server, then reads the token from
 * vesk.token. authed wraps each request in an auth envelope carrying that token. The tests compare
 * replies byte for byte and cover concurrent clients, how a stopped engine is reported, file
 * removal on stop, host checks, and TCP clients that stay idle or never finish a line.
 */
#include "ipc/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "storage/data_dir.h"
#include "temp_dir.h"

namespace vesk::ipc {
namespace {

using namespace std::chrono_literals;

// A handler whose call always succeeds; its name "job" shows up as fn_name in status and list
// replies.
class Handler final : public TimerHandler {
 public:
  std::string name() const override { return "job"; }
  std::expected<void, std::string> call(const std::string&, const std::string&) override { return {}; }
};

class IpcServerTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto storage = open_engine(path("data"));
    ASSERT_TRUE(storage) << storage.error().message();
    engine_ = Engine::create(std::move(*storage));
    ASSERT_TRUE(engine_->register_timer("t", EverySchedule{3600}, std::nullopt, std::nullopt,
                                        std::make_shared<Handler>()));
    ASSERT_TRUE(engine_->start_scheduler());
    auto server = Server::start(engine_);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // The file holds the token followed by a line feed, which is dropped so the token can be
    // spliced into JSON. This requires a non-empty file.
    token_ = testing::read_file(path("data/vesk.token"));
    token_.pop_back();  // the line feed
  }
  // Both members are checked because an ASSERT in SetUp returns early and can leave either one
  // empty. The server is stopped before the engine is shut down.
  void TearDown() override {
    if (server_) server_->stop();
    if (engine_) (void)engine_->shutdown(5s);
    TempDirTest::TearDown();
  }

  // One exchange over vesk.sock: everything the server sends back.
  std::string exchange(const std::string& line) {
    // Sends the line, then half-closes the write side and reads until the server closes. The
    // result is everything the server sent: empty when it answers nothing, "<no connection>" when
    // connect fails.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock = path("data/vesk.sock");
    // address is zero-initialised, so copying the path without its terminator still leaves
    // sun_path NUL-terminated, as long as the path fits.
    sock.copy(address.sun_path, sock.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return "<no connection>";
    }
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
  }

  std::string authed(const std::string& inner) {
    return exchange(R"({"cmd":"auth","token":")" + token_ + R"(","inner":)" + inner + "}\n");
  }

  // Asks the engine to stop over the channel and waits until it has.
  void stop_over_the_channel() {
    // The reply arrives before the engine has stopped, so stop_reason is polled every 10 ms for up
    // to 10 seconds.
    ASSERT_EQ(authed(R"({"cmd":"shutdown"})"), "{\"status\":\"ok\",\"data\":{\"shutdown\":\"requested\"}}\n");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!engine_->stop_reason()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(10ms);
    }
  }

  std::shared_ptr<Engine> engine_;
  std::unique_ptr<Server> server_;
  std::string token_;
};

TEST_F(IpcServerTest, AnswersOverTheUnixSocket) {
  // A request without the auth envelope is answered with an error. Status of an unknown timer is
  // ok with null data. A line that does not parse gets no reply at all, hence the empty string.
  EXPECT_EQ(exchange("{\"cmd\":\"list\"}\n"), "{\"status\":\"error\",\"message\":\"missing IPC token\"}\n");
  EXPECT_EQ(authed(R"({"cmd":"status","name":"nope"})"), "{\"status\":\"ok\",\"data\":null}\n");
  EXPECT_TRUE(authed(R"({"cmd":"list"})").starts_with("{\"status\":\"ok\",\"data\":[{\"fn_name\":\"job\",\"id\":\"t\""));
  EXPECT_EQ(authed(R"({"cmd":"doctor"})"), authed(R"({"cmd":"runtime_status"})"));
  EXPECT_EQ(exchange("garbage\n"), "");
}

TEST_F(IpcServerTest, ConcurrentClientsAndAShutdownRequest) {
  std::vector<std::thread> clients;
  std::atomic<int> answered = 0;
  // Eight threads with twenty requests each must produce 160 ok replies.
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 20; ++j) answered += authed(R"({"cmd":"status","name":"t"})").starts_with("{\"status\":\"ok\"");
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), 160);
  EXPECT_EQ(authed(R"({"cmd":"shutdown"})"), "{\"status\":\"ok\",\"data\":{\"shutdown\":\"requested\"}}\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // register_timer serves as a probe: once it fails, the engine has stopped. The server must still
  // answer afterwards.
  while (engine_->register_timer("u", EverySchedule{1}, std::nullopt, std::nullopt, std::make_shared<Handler>())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(authed(R"({"cmd":"list"})").starts_with("{\"status\":\"ok\""));  // the server keeps running
}

TEST_F(IpcServerTest, DoctorTellsWhetherTheEngineRunsAndWhyItStopped) {
  const std::string dir = path("data");
  // The doctor reply carries data_dir, an engine object with running and stopped, lock_path,
  // socket_path and the timer count. After a stop, the reason appears inside engine and again as
  // the top-level "stopped" key added to every reply.
  const std::string before = R"({"status":"ok","data":{"data_dir":")" + dir + R"(","engine":)";
  const std::string after =
      R"(,"lock_path":")" + dir + R"(/vesk.lock","socket_path":")" + dir + R"(/vesk.sock","timers":1})";
  EXPECT_EQ(authed(R"({"cmd":"doctor"})"), before + R"({"running":true,"stopped":null})" + after + "}\n");
  EXPECT_EQ(authed(R"({"cmd":"doctor"})"), authed(R"({"cmd":"runtime_status"})"));

  stop_over_the_channel();
  const std::string reason = R"("shutdown requested over the control channel")";
  EXPECT_EQ(authed(R"({"cmd":"doctor"})"),
            before + R"({"running":false,"stopped":)" + reason + "}" + after + R"(,"stopped":)" + reason + "}\n");
  EXPECT_EQ(authed(R"({"cmd":"doctor"})"), authed(R"({"cmd":"runtime_status"})"));
}

TEST_F(IpcServerTest, EveryAnswerOfAStoppedEngineCarriesTheReason) {
  stop_over_the_channel();
  const std::string stopped = R"(,"stopped":"shutdown requested over the control channel"})" "\n";
  struct Case {
    const char* request;
    std::string answer;  // the reply up to the reason
  };
  // After a stop, reads and shutdown still answer ok, while pause, resume, cancel, trigger and
  // compact fail. Every reply ends with the reason.
  const Case cases[] = {
      {R"({"cmd":"status","name":"t"})", R"({"status":"ok","data":{"fn_name":"job","id":"t",)"},
      {R"({"cmd":"status","name":"nope"})", R"({"status":"ok","data":null)"},
      {R"({"cmd":"list"})", R"({"status":"ok","data":[{"fn_name":"job","id":"t",)"},
      {R"({"cmd":"history","name":"t"})", R"({"status":"ok","data":[{"event":{)"},
      {R"({"cmd":"pause","name":"t"})", R"({"status":"error","message":"engine has already been shut down")"},
      {R"({"cmd":"resume","name":"t"})", R"({"status":"error","message":"engine has already been shut down")"},
      {R"({"cmd":"cancel","name":"t"})", R"({"status":"error","message":"engine has already been shut down")"},
      {R"({"cmd":"trigger","name":"t"})", R"({"status":"error","message":"engine has already been shut down")"},
      {R"({"cmd":"compact"})", R"({"status":"error","message":"engine has already been shut down")"},
      {R"({"cmd":"shutdown"})", R"({"status":"ok","data":{"shutdown":"requested"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string reply = authed(c.request);
    EXPECT_TRUE(reply.starts_with(c.answer)) << reply;
    EXPECT_TRUE(reply.ends_with(stopped)) << reply;
  }
  // Only to those who know the token.
  EXPECT_EQ(exchange("{\"cmd\":\"list\"}\n"), "{\"status\":\"error\",\"message\":\"missing IPC token\"}\n");
}

TEST_F(IpcServerTest, StopRemovesTheFilesAndKeepsTheToken) {
  // Stopping removes the socket and the port file but leaves the token, so later connects to
  // vesk.sock fail.
  server_->stop();
  EXPECT_FALSE(std::filesystem::exists(path("data/vesk.sock")));
  EXPECT_FALSE(std::filesystem::exists(path("data/vesk.port")));
  EXPECT_TRUE(std::filesystem::exists(path("data/vesk.token")));
  EXPECT_EQ(exchange("{\"cmd\":\"list\"}\n"), "<no connection>");
}

TEST(IpcHostTest, OnlyLoopbackUnlessAllowed) {
  for (const char* host : {"127.0.0.1", "localhost", "::1"}) EXPECT_TRUE(check_host(host, false)) << host;
  for (const char* host : {"0.0.0.0", "127.0.0.2", "LOCALHOST", "::", ""}) {
    const auto refused = check_host(host, false);
    ASSERT_FALSE(refused) << host;
    EXPECT_EQ(refused.error().message(), std::string("IPC unavailable: refusing to bind IPC to non-loopback host ") +
                                             host + "; set VESK_UNSAFE_ALLOW_REMOTE_IPC=1 only if you understand the risk");
  }
  EXPECT_TRUE(check_host("0.0.0.0", true));
}

TEST_F(IpcServerTest, OperatorRequestsAnswerWithTheStatusOrTheError) {
  // Returns the text after "state":", which is 9 characters long, up to the next quote. If the key
  // is absent it returns the whole reply, so a failure shows what came back.
  const auto state_of = [](const std::string& reply) {
    const auto at = reply.find("\"state\":\"");
    if (at == std::string::npos) return reply;
    return reply.substr(at + 9, reply.find('"', at + 9) - at - 9);
  };
  // Walks one timer through paused, refused trigger, scheduled, successful trigger and cancelled.
  // The same four commands on an unknown name must each report timer not found.
  EXPECT_EQ(state_of(authed(R"({"cmd":"pause","name":"t"})")), "Paused");
  EXPECT_EQ(authed(R"({"cmd":"trigger","name":"t"})"),
            "{\"status\":\"error\",\"message\":\"cannot trigger a paused timer: t\"}\n");
  EXPECT_EQ(state_of(authed(R"({"cmd":"resume","name":"t"})")), "Scheduled");
  EXPECT_TRUE(authed(R"({"cmd":"trigger","name":"t"})").starts_with("{\"status\":\"ok\",\"data\":{\"fn_name\":\"job\""));
  EXPECT_EQ(state_of(authed(R"({"cmd":"cancel","name":"t"})")), "Cancelled");
  for (const char* cmd : {"pause", "resume", "cancel", "trigger"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(authed(std::string(R"({"cmd":")") + cmd + R"(","name":"nope"})"),
              "{\"status\":\"error\",\"message\":\"timer not found: nope\"}\n");
  }
  EXPECT_EQ(exchange("{\"cmd\":\"pause\",\"name\":\"t\"}\n"), "{\"status\":\"error\",\"message\":\"missing IPC token\"}\n");
}

// A TCP connection to the server's loopback port, or -1.
int connect_tcp(const std::string& port_file) {
  std::string address = testing::read_file(port_file);
  const auto colon = address.rfind(':');
  const int port = std::stoi(address.substr(colon + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(IpcServerTest, IdleTcpConnectionsLeaveTheUnixSocketAnswering) {
  // Anyone on the machine may connect to the port and say nothing; the
  // owner's socket has its own budget.
  std::vector<int> idle;
  // A hundred TCP connections that never send anything stay open while the Unix socket must keep
  // answering.
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_tcp(path("data/vesk.port"));
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(authed(R"({"cmd":"status","name":"t"})").starts_with("{\"status\":\"ok\",\"data\":{")) << i;
  }
  for (const int fd : idle) ::close(fd);
}

TEST_F(IpcServerTest, AConnectionThatNeverEndsItsLineIsDropped) {
  const int fd = connect_tcp(path("data/vesk.port"));
  ASSERT_GE(fd, 0);
  // The 30-second receive time-out is far beyond the server's own deadline, so a failure here
  // means a hang.
  const timeval patience{30, 0};  // far beyond the server's deadline: only a hang fails
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // A byte now and then keeps no connection alive past the deadline.
  std::thread dribble([fd] {
    for (int i = 0; i < 8; ++i) {
      if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(500ms);
    }
  });
  char byte;
  const ssize_t got = ::recv(fd, &byte, 1, 0);
  // errno is captured right after recv, before any other call can change it.
  const int error = errno;
  // Closed by the server (a byte sent after its close may turn the end into
  // a reset), not ended by our own time-out.
  EXPECT_TRUE(got == 0 || (got < 0 && error == ECONNRESET)) << got << " " << error;
  dribble.join();
  ::close(fd);
}

}  // namespace
}  // namespace vesk::ipc
