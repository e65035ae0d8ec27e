// The sender against real loopback peers: one that reads everything, one
// that is not there, one that stops reading, one that resets the connection,
// and names that do not resolve. The sizes of the pieces the sender hands to
// the system's send are recorded (Loopback.h).
#include "FakeWindow.h"
#include "Loopback.h"

#include "ZevError.h"

#include "KMem.h"
#include "KPlatSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<size_t> Pieces() { return RecordedSendPieces(); }

int OpenDescriptors() { return OpenHandleCount(); }

// A TCP peer on 127.0.0.1 at a free port, run on its own thread.
class Peer {
 public:
  enum Behaviour { kReadAll, kReadWhenReleased, kResetAfterSome, kResetAtOnce, kCloseAtOnce };

  explicit Peer(Behaviour behaviour) : behaviour_(behaviour) {
    // A small receive buffer fills the sender's side sooner.
    listener_ = OpenLoopbackListener(&port_, behaviour != kReadAll ? 4096 : 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    released_ = true;
    stopping_ = true;
    Join();
    CloseTestSocket(listener_);
  }
  uint16_t port() const { return port_; }
  void Release() { released_ = true; }
  // Waits for the peer to finish with its connection.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string &received() const { return received_; }
  bool orderlyClose() const { return orderlyClose_; }
  bool reset() const { return reset_; }

 private:
  void Serve() {
    TestSocket connection = kNoTestSocket;
    while (!stopping_ && (connection = AcceptWithin(listener_, 50)) == kNoTestSocket) {
    }
    if (connection == kNoTestSocket) return;
    while (behaviour_ == kReadWhenReleased && !released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<char> buffer(65536);
    bool resetting = behaviour_ == kResetAtOnce;
    while (behaviour_ != kCloseAtOnce && !resetting) {
      bool reset = false;
      long got = ReceiveSome(connection, buffer.data(), buffer.size(), &reset);
      if (got <= 0) {
        orderlyClose_ = got == 0;
        reset_ = reset;
        break;
      }
      received_.append(buffer.data(), static_cast<size_t>(got));
      resetting = behaviour_ == kResetAfterSome && received_.size() >= 65536;
    }
    if (resetting) CloseTestSocketWithReset(connection);
    else CloseTestSocket(connection);
  }

  Behaviour behaviour_;
  TestSocket listener_ = kNoTestSocket;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> released_{false};
  std::atomic<bool> stopping_{false};
  std::string received_;
  bool orderlyClose_ = false;
  bool reset_ = false;
};

uint16_t PortWithNoListener() {
  uint16_t port = 0;
  CloseTestSocket(OpenLoopbackListener(&port));
  return port;
}

bool Settled() { return SendState == SEND_CLOSED || SendState == SEND_CONNECT_FAILED || SendState == SEND_FAILED; }

// The message loop's idle step, polled until the sender settles.
void PollUntilSettled() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Settled() && std::chrono::steady_clock::now() < deadline) {
    PollSender();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(Settled()) << "state " << SendState;
}

std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('A' + (i * 7 + i / 1024) % 26);
  return text;
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KMemInitialize();  // as the application's entry does first
    ResetFakeWindow();
    ZevRegisterResources();
    SendState = SEND_IDLE;
    ClearRecordedSendPieces();
  }
  void TearDown() override {
    EXPECT_FALSE(ZevSenderHasSocket());
    KMemFree(ReportText, __FILE__, __LINE__, 0);
    ReportText = nullptr;
    ReportLength = 0;
  }
  void SetReport(const std::string &bytes) {
    KMemFree(ReportText, __FILE__, __LINE__, 0);
    ReportText = static_cast<char *>(KMemAlloc(bytes.size() + 1, __FILE__, __LINE__, 0));
    memcpy(ReportText, bytes.data(), bytes.size());
    ReportText[bytes.size()] = '\0';
    ReportLength = static_cast<uint32_t>(bytes.size());
  }
  void ExpectSucceeded() {
    EXPECT_EQ(SendState, SEND_CLOSED);
    EXPECT_EQ(g_fakeWindow.statusText, "Send successful");
    EXPECT_EQ(g_fakeWindow.cancelText, "Done");
    EXPECT_FALSE(g_fakeWindow.sendEnabled);
  }
};

TEST_F(SenderTest, ReadingPeerGetsExactlyTheBytesInPiecesOf1024ThenAnOrderlyClose) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;  // empty: only checked to be at most 1024 each
  } cases[] = {{1, {1}}, {1024, {1024}}, {1025, {1024, 1}}, {3000, {1024, 1024, 952}}, {600000, {}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    SetUp();
    std::string report = Pattern(c.size);
    SetReport(report);
    Peer peer(Peer::kReadAll);
    StartSendTo("127.0.0.1", peer.port());
    PollUntilSettled();
    peer.Join();
    ExpectSucceeded();
    EXPECT_TRUE(peer.orderlyClose());
    EXPECT_EQ(peer.received().size(), report.size());
    EXPECT_TRUE(peer.received() == report);
    std::vector<size_t> pieces = Pieces();
    if (!c.pieces.empty()) {
      EXPECT_EQ(pieces, c.pieces);
    }
    size_t total = 0;
    for (size_t piece : pieces) {
      EXPECT_LE(piece, 1024u);
      total += piece;
    }
    EXPECT_GE(total, report.size());  // a piece the socket refused is offered again
    EXPECT_FALSE(ZevSenderHasSocket());
  }
}

TEST_F(SenderTest, PeerThatStopsReadingKeepsTheSenderSendingUntilItReadsAgain) {
  std::string report = Pattern(16u << 20);
  SetReport(report);
  Peer peer(Peer::kReadWhenReleased);
  StartSendTo("127.0.0.1", peer.port());
  for (int i = 0; i < 2000 && SendState == SEND_CONNECTING; ++i) {
    PollSender();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(SendState, SEND_SENDING);
  // The socket is full: several passes of the loop change nothing.
  for (int pass = 0; pass < 8; ++pass) {
    PollSender();
    EXPECT_EQ(SendState, SEND_SENDING);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(g_fakeWindow.statusText, "Sending");
  EXPECT_EQ(g_fakeWindow.cancelText, "Cancel");
  EXPECT_FALSE(g_fakeWindow.sendEnabled);
  peer.Release();
  PollUntilSettled();
  peer.Join();
  ExpectSucceeded();
  EXPECT_TRUE(peer.orderlyClose());
  EXPECT_TRUE(peer.received() == report);
}

TEST_F(SenderTest, ResetDuringTheSendFailsWithoutASignalAndSendTriesAgain) {
  std::string report = Pattern(16u << 20);
  SetReport(report);
  int before = OpenDescriptors();
  {
    Peer peer(Peer::kResetAfterSome);
    StartSendTo("127.0.0.1", peer.port());
    PollUntilSettled();
  }
  EXPECT_EQ(SendState, SEND_FAILED);
  EXPECT_EQ(g_fakeWindow.statusText, "Error sending data");
  EXPECT_EQ(g_fakeWindow.cancelText, "Done");
  EXPECT_TRUE(g_fakeWindow.sendEnabled);
  EXPECT_FALSE(ZevSenderHasSocket());
  EXPECT_EQ(OpenDescriptors(), before);

  // Send is enabled again, and a press starts a new attempt from the first byte.
  Peer reading(Peer::kReadAll);
  StartSendTo("127.0.0.1", reading.port());
  PollUntilSettled();
  reading.Join();
  ExpectSucceeded();
  EXPECT_TRUE(reading.received() == report);
}

// The local socket taking every byte is no success: a server that closed
// at once answers the bytes with a reset, and that is an error.
TEST_F(SenderTest, ServerThatClosesAtOnceGivesAnErrorNeverSuccess) {
  if (const char *reason = UnacknowledgedBytesUnseenReason()) GTEST_SKIP() << reason;
  SetReport(Pattern(600));  // one piece: the local socket takes it whole
  Peer peer(Peer::kCloseAtOnce);
  StartSendTo("127.0.0.1", peer.port());
  ASSERT_EQ(SendState, SEND_CONNECTING);
  peer.Join();  // accepted and closed before the first byte goes out
  PollUntilSettled();
  EXPECT_EQ(SendState, SEND_FAILED);
  EXPECT_EQ(g_fakeWindow.statusText, "Error sending data");
  EXPECT_TRUE(g_fakeWindow.sendEnabled);
}

// Closing the window while connecting or sending cuts the connection with a
// reset, so the server cannot take the part it got for a whole report; the
// screen is left as it was.
TEST_F(SenderTest, AbandonedSendEndsWithAResetNotAnOrderlyClose) {
  const std::string report = Pattern(16u << 20);
  for (uint32_t state : {SEND_CONNECTING, SEND_SENDING}) {
    SCOPED_TRACE(state);
    SetUp();
    SetReport(report);
    Peer peer(Peer::kReadWhenReleased);
    StartSendTo("127.0.0.1", peer.port());
    for (int i = 0; i < 2000 && SendState != state; ++i) {
      PollSender();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(SendState, state);
    size_t statuses = g_fakeWindow.statusHistory.size();
    AbortSend();
    EXPECT_FALSE(ZevSenderHasSocket());
    PollSender();
    EXPECT_EQ(g_fakeWindow.statusHistory.size(), statuses);
    peer.Release();
    peer.Join();
    if (!ResetsUnseenReason()) {
      EXPECT_TRUE(peer.reset());
      EXPECT_FALSE(peer.orderlyClose());
    }
    EXPECT_LT(peer.received().size(), report.size());
  }
  if (const char *reason = ResetsUnseenReason()) GTEST_SKIP() << "how the connection ended: " << reason;
}

TEST_F(SenderTest, UnreachableServersLeaveSendEnabledAndNoSocket) {
  const struct {
    const char *host;
    bool refusedPort;
  } cases[] = {
      {"127.0.0.1", true},           // nobody listens
      {"zeverror.invalid", false},   // never resolves
      {"0.0.0.0", false},            // resolves to the address that counts as none
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    SetUp();
    SetReport("report");
    uint16_t port = PortWithNoListener();
    int before = OpenDescriptors();
    StartSendTo(c.host, port);
    if (!c.refusedPort) {
      EXPECT_EQ(SendState, SEND_CONNECT_FAILED) << "a failed lookup settles at once";
    }
    PollUntilSettled();
    EXPECT_EQ(SendState, SEND_CONNECT_FAILED);
    EXPECT_EQ(g_fakeWindow.statusText, "Can't connect to server");
    EXPECT_TRUE(g_fakeWindow.sendEnabled);
    EXPECT_FALSE(ZevSenderHasSocket());
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(Pieces().empty());
  }
}

TEST_F(SenderTest, SendIsIgnoredWhileAnAttemptIsUnderWayOrAfterSuccess) {
  SetReport("report");
  Peer peer(Peer::kReadWhenReleased);
  StartSendTo("127.0.0.1", peer.port());
  ASSERT_TRUE(SendState == SEND_CONNECTING || SendState == SEND_SENDING);
  uint32_t state = SendState;
  StartSendTo("127.0.0.1", peer.port());  // would open a second socket if it were not ignored
  EXPECT_EQ(SendState, state);
  peer.Release();
  PollUntilSettled();
  peer.Join();
  ExpectSucceeded();
  size_t statuses = g_fakeWindow.statusHistory.size();
  StartSendTo("127.0.0.1", peer.port());
  EXPECT_EQ(SendState, SEND_CLOSED);
  EXPECT_EQ(g_fakeWindow.statusHistory.size(), statuses);
  EXPECT_EQ(peer.received(), "report");
}

// Sending to a peer that has gone is an error code, never SIGPIPE, however
// often it is tried (the first send reports the reset, the next ones a
// connection shut down).
TEST(SocketLayerTest, SendToAVanishedPeerIsAnErrorCodeNotASignal) {
  Peer peer(Peer::kResetAtOnce);
  KPLAT_SOCKET socket = KPlatSocket(KPLAT_AF_INET, KPLAT_SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  KPLAT_SOCKADDR_IN address{};
  address.sin_family = KPLAT_AF_INET;
  address.sin_port = KPlatHtons(peer.port());
  ASSERT_TRUE(KPlatGetHostByName("127.0.0.1", &address.sin_addr));
  ASSERT_EQ(KPlatConnect(socket, &address, sizeof address), 0);
  peer.Join();
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(KPlatSend(socket, "data", 4, 0), KPLAT_SOCKET_ERROR);
    uint32_t code = KPlatWSAGetLastError();
    EXPECT_TRUE(code == KPLAT_WSAECONNRESET || code == KPLAT_WSAESHUTDOWN) << code;
  }
  EXPECT_EQ(KPlatCloseSocket(socket), 0);
}

}  // namespace
