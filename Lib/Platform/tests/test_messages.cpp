/*
 * Posts and sends messages to endpoints in this process and from child processes, then checks
 * order, completeness, return values and bounded waiting. The fixture points XDG_RUNTIME_DIR at a
 * temporary folder first, so the socket files of a test stay apart from those of a real session. A
 * posted message travels through the socket named after the handle and is taken out with Receive
 * or Drain, while SendMessage runs a handler directly if one is set. Two tests bind a raw socket
 * at an endpoint's path to imitate an owner that is stuck or has died.
 */
#include "Platform/Messages.h"
#include "Platform/Process.h"
#include "Platform/Time.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace platform;

namespace {

// Run as "post", handle, message, wParam, lParam; it exits with 0 when the post was accepted and 1
// when it was dropped.
const std::string kChild = std::string(TARVEN_BIN_DIR) + "/platform_test_child";

// Each test gets its own message folder through XDG_RUNTIME_DIR.
class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("XDG_RUNTIME_DIR");
    // Tells an unset variable from one set to an empty string, so TearDown can put back exactly
    // what was there.
    m_HadOld = old != nullptr;
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    if (old) m_Old = old;
    setenv("XDG_RUNTIME_DIR", m_Dir.Path().c_str(), 1);
  }
  void TearDown() override {
    if (m_HadOld) setenv("XDG_RUNTIME_DIR", m_Old.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }
  platform_test::TempDir m_Dir;
  std::string m_Old;
  bool m_HadOld = false;
};

TEST_F(Messages, FolderIsPrivate) {
  std::string error;
  const std::string folder = MessageFolder(&error);
  ASSERT_EQ(folder, m_Dir.Path() + "/TARVEN") << error;
  // lstat does not follow links, so a link in place of the folder would show its own mode and fail
  // the check.
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  chmod(folder.c_str(), 0755);  // loosened by someone: tightened again
  EXPECT_EQ(MessageFolder(), folder);
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Messages, FolderOfAnotherUserOrALinkIsRefused) {
  const std::string folder = m_Dir.Path() + "/TARVEN";
  // The link leads to an existing directory, so a check that followed links would find a usable
  // folder.
  ASSERT_EQ(symlink("/tmp", folder.c_str()), 0);
  std::string error;
  EXPECT_EQ(MessageFolder(&error), "");
  EXPECT_FALSE(error.empty());
  MessageEndpoint endpoint;
  // Creating and posting both depend on the folder, so its refusal has to make both fail.
  EXPECT_FALSE(endpoint.Create());
  EXPECT_FALSE(PostMessage(7, WM_APP, 1, 2));
  // Removed before mkdir below, which fails while the name exists.
  unlink(folder.c_str());
  if (geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(MessageFolder(&error), "");
  EXPECT_NE(error.find("another user"), std::string::npos) << error;
}

TEST_F(Messages, PostedMessagesArriveInOrder) {
  MessageEndpoint endpoint;
  ASSERT_TRUE(endpoint.Create()) << endpoint.LastError();
  ASSERT_GT(endpoint.Handle(), 0u);
  // The two parameters differ in sign, so swapped or truncated values show: the third message
  // carries 2 and -2.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(PostMessage(endpoint.Handle(), WM_USER + 1, i, -i));
  std::vector<Message> got;
  EXPECT_EQ(endpoint.Drain(got), 5u);
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].message, WM_USER + 1);
    EXPECT_EQ(got[i].wParam, static_cast<uint64_t>(i));
    EXPECT_EQ(got[i].lParam, -i);
  }
  Message m;
  EXPECT_FALSE(endpoint.Receive(m, 0));
  Stopwatch watch;
  EXPECT_FALSE(endpoint.Receive(m, 30));
  // One millisecond of slack for rounding to whole milliseconds.
  EXPECT_GE(watch.Milliseconds(), 29u);
}

TEST_F(Messages, MessageFromAnotherProcessArrives) {
  MessageEndpoint endpoint;
  ASSERT_TRUE(endpoint.Create());
  Process child;
  // 0x8001 is WM_APP + 1, the value expected below.
  ASSERT_TRUE(child.Start({kChild, "post", std::to_string(endpoint.Handle()), "0x8001", "4242", "-7"}));
  Message m;
  ASSERT_TRUE(endpoint.Receive(m, 10000));
  EXPECT_EQ(m.message, WM_APP + 1);
  EXPECT_EQ(m.wParam, 4242u);
  EXPECT_EQ(m.lParam, -7);
  int code = -1;
  ASSERT_TRUE(child.Wait(10000, &code));
  EXPECT_EQ(code, 0);
}

// Covers a handle that never existed, handle 0 and one that was closed. The time limit spans all
// three posts, so none of them may wait as a post to a full queue does.
TEST_F(Messages, PostToAMissingEndpointReturnsAtOnce) {
  Stopwatch watch;
  EXPECT_FALSE(PostMessage(12345, WM_APP, 1, 2));
  EXPECT_FALSE(PostMessage(0, WM_APP, 1, 2));
  MessageEndpoint endpoint;
  ASSERT_TRUE(endpoint.Create(777));
  endpoint.Close();
  EXPECT_FALSE(PostMessage(777, WM_APP, 1, 2));  // a closed window
  EXPECT_LT(watch.Milliseconds(), 500u);
  // The same from another process: the child reports the drop with exit code 1.
  Process child;
  ASSERT_TRUE(child.Start({kChild, "post", "12345", "0x8000", "1", "2"}));
  int code = -1;
  ASSERT_TRUE(child.Wait(10000, &code));
  EXPECT_EQ(code, 1);
}

// The kernel keeps only a few datagrams per socket; the endpoint's reader takes them over at
// once, so a burst far larger than that arrives complete and in order.
TEST_F(Messages, ABurstLargerThanTheSocketQueueArrivesComplete) {
  MessageEndpoint endpoint;
  ASSERT_TRUE(endpoint.Create());
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(PostMessage(endpoint.Handle(), WM_USER + 1, i, 0)) << i;
  // A single Drain must return all 3000, so a message whose post succeeded has to be available
  // here without another wait.
  std::vector<Message> got;
  endpoint.Drain(got);
  ASSERT_EQ(got.size(), 3000u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].wParam, i);
}

// A burst from several processes at once, as the children of the batch processor post.
TEST_F(Messages, BurstsFromSeveralProcessesArrive) {
  MessageEndpoint endpoint;
  ASSERT_TRUE(endpoint.Create());
  // All eight children are started before the first is waited for, so their posts can overlap.
  std::vector<std::unique_ptr<Process>> children;
  for (int c = 0; c < 8; ++c) {
    children.push_back(std::make_unique<Process>());
    ASSERT_TRUE(children.back()->Start({kChild, "post", std::to_string(endpoint.Handle()), "0x8001",
                                        std::to_string(c), "0"}));
  }
  for (auto& child : children) {
    int code = -1;
    ASSERT_TRUE(child->Wait(10000, &code));
    EXPECT_EQ(code, 0);
  }
  std::vector<Message> got;
  endpoint.Drain(got);
  // Only the count is checked, since the order between processes depends on scheduling.
  EXPECT_EQ(got.size(), 8u);
}

// An endpoint whose owner stopped reading: posts end after a bounded wait, never hang.
TEST_F(Messages, AStuckEndpointDropsAfterABoundedWait) {
  const std::string folder = MessageFolder();
  ASSERT_FALSE(folder.empty());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Must match the path PostMessage derives from handle 4242, otherwise the posts would fail at
  // once instead of waiting.
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/msg-%u", folder.c_str(), 4242u);
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);  // bound, never read
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int qlen = 10;
  if (FILE* f = fopen("/proc/sys/net/unix/max_dgram_qlen", "r")) {
    if (fscanf(f, "%d", &qlen) != 1) qlen = 10;
    fclose(f);
  }
  if (qlen > 1000) {
    close(fd);
    unlink(addr.sun_path);
    GTEST_SKIP() << "the kernel queues too many datagrams to fill in a test";
  }
  int accepted = 0, dropped = 0;
  Stopwatch watch;
  // Twenty more posts than the queue limit: with a limit of 10, 30 are made, the first ones fill
  // the queue and the rest must be dropped. The conditional picks the counter that is incremented.
  for (int i = 0; i < qlen + 20; ++i) (PostMessage(4242, WM_APP, i, 0) ? accepted : dropped)++;
  EXPECT_GT(accepted, 0);
  EXPECT_GT(dropped, 0);
  // About twenty drops within 20 seconds, so a single wait may average roughly a second.
  EXPECT_LT(watch.Seconds(), 20.0);
  close(fd);
  unlink(addr.sun_path);
}

TEST_F(Messages, StaleSocketIsReplacedLiveOneRefused) {
  // A socket file left by a process that died without closing.
  const std::string folder = MessageFolder();
  ASSERT_FALSE(folder.empty());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/msg-%u", folder.c_str(), 31337u);
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing a bound socket leaves its file behind, which is the state after a crash.
  close(fd);
  MessageEndpoint endpoint;
  ASSERT_TRUE(endpoint.Create(31337)) << endpoint.LastError();
  MessageEndpoint second;
  // The first endpoint still reads this socket, so the handle is taken; the post below shows that
  // the refused attempt left it working.
  EXPECT_FALSE(second.Create(31337));
  EXPECT_FALSE(second.Create(0));
  EXPECT_TRUE(PostMessage(31337, 5, 6, 7));
  Message m;
  EXPECT_TRUE(endpoint.Receive(m, 1000));
  endpoint.Close();
  EXPECT_NE(access(addr.sun_path, F_OK), 0);  // the socket file is gone
}

TEST_F(Messages, SendCallsAnInProcessHandlerSynchronously) {
  MessageEndpoint endpoint;
  ASSERT_TRUE(endpoint.Create());
  const wchar_t* text = L"status";
  const wchar_t* seen = nullptr;
  // The first message makes the handler send a second one to its own endpoint: the inner call
  // returns 41, the outer one adds 1, hence 42. A non-recursive lock held around the handler would
  // hang here.
  endpoint.SetHandler([&](const Message& m) -> int64_t {
    seen = reinterpret_cast<const wchar_t*>(m.wParam);
    if (m.message == WM_USER + 3) return SendMessage(endpoint.Handle(), WM_USER + 2, m.wParam, 0) + 1;
    return 41;
  });
  EXPECT_EQ(SendMessage(endpoint.Handle(), WM_USER + 3, reinterpret_cast<uint64_t>(text), 0), 42);
  EXPECT_EQ(seen, text);
  Message m;
  EXPECT_FALSE(endpoint.Receive(m, 0));  // nothing was posted
  // With the handler gone, SendMessage falls back to posting and returns 0, as there is no result
  // to pass on.
  endpoint.SetHandler(nullptr);
  EXPECT_EQ(SendMessage(endpoint.Handle(), WM_USER + 2, 9, 0), 0);
  ASSERT_TRUE(endpoint.Receive(m, 1000));  // without a handler the message is posted
  EXPECT_EQ(m.wParam, 9u);
  EXPECT_EQ(SendMessage(0, 1, 2, 3), 0);
}

}  // namespace
