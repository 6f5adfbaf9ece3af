/*
 * Carries window messages between threads and processes over Unix datagram sockets, with one
 * socket file per window handle in a folder of the user. PostMessage sends a record to the path
 * built from the handle; the endpoint's reader thread, or a caller of Receive or Drain, moves it
 * into a queue under the endpoint's lock. SendMessage first looks in a registry of this process
 * and runs the handler on the calling thread, and posts only when it finds none. Bind enters an
 * endpoint in the registry once its reader has started; Close takes it out before it removes the
 * socket file and stops the reader.
 */
#include "Platform/Messages.h"

#include "Platform/Random.h"

#include "LockedSection.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

// Shared by the endpoint and the registry, so a send that has found the slot can go on using it
// while the endpoint closes. The lock is held during the handler call and is recursive, so a
// handler may send to its own window.
struct MessageHandlerSlot {
  std::recursive_mutex lock;
  MessageEndpoint::Handler handler;
};

// The socket of an endpoint and the reader thread that empties it into `queue` as soon as
// records arrive, so the few datagrams the kernel keeps per socket never limit the senders.
struct MessageEndpointState {
  // At this length further records are still read from the socket but dropped, so a receiver that
  // never collects does not hold up the senders.
  static constexpr size_t kMaxQueued = 65536;

  int fd = -1;
  int wake = -1;  // eventfd that ends the reader
  std::thread reader;
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<Message> queue;

  // The reader works on a plain pointer to this object and has to be joined before the members go.
  ~MessageEndpointState() { Stop(); }

  // Moves every record waiting in the socket into the queue; called with `lock` held, so
  // the reader and a receiving caller never reorder records between them.
  void PullLocked() {
    for (;;) {
      Message record;
      // MSG_TRUNC returns the real length of a datagram even when it exceeds the record, so an
      // oversized one fails the size test instead of passing as a cut record. MSG_DONTWAIT keeps
      // the call from blocking while the lock is held.
      const ssize_t n = recv(fd, &record, sizeof record, MSG_DONTWAIT | MSG_TRUNC);
      if (n == static_cast<ssize_t>(sizeof record)) {
        if (queue.size() < kMaxQueued) queue.push_back(record);
      } else if (n < 0 && errno != EINTR) {
        return;  // empty (or failed)
      }
      // records of another size are skipped
    }
  }

  void Run() {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The eventfd is never read, so it stays signalled once written. Testing it before the
      // socket lets a stop win over records still arriving.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      {
        std::lock_guard<std::mutex> guard(lock);
        PullLocked();
      }
      arrived.notify_all();
    }
  }

  // The descriptors are closed only after the join, because the reader polls them until then and a
  // closed number could be reused for another file. A second call finds nothing to join or close.
  void Stop() {
    if (reader.joinable()) {
      const uint64_t one = 1;
      if (write(wake, &one, sizeof one) < 0) {
      }
      reader.join();
    }
    if (wake >= 0) close(wake);
    if (fd >= 0) close(fd);
    wake = fd = -1;
  }
};

namespace {

// Allocated once and never freed, like the registry below, so endpoints destroyed late during
// program exit can still use it.
detail::SectionMutex& RegistryLock() {
  static auto* lock = new detail::SectionMutex;
  return *lock;
}

std::map<WindowHandle, std::shared_ptr<MessageHandlerSlot>>& Registry() {
  static auto* registry = new std::map<WindowHandle, std::shared_ptr<MessageHandlerSlot>>;
  return *registry;
}

// Makes `path` (mode 0700) or accepts it when it is our own folder; refuses links, other
// owners and folders that others may enter (those are tightened when they are ours).
bool PrepareFolder(const std::string& path, std::string& error) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create message folder " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder fails the folder test below. The tests
  // also apply when mkdir found the name already taken.
  if (lstat(path.c_str(), &st) != 0) {
    error = "cannot inspect message folder " + path + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = "message folder is not a folder: " + path;
    return false;
  }
  if (st.st_uid != geteuid()) {
    error = "message folder belongs to another user: " + path;
    return false;
  }
  // For mode 0755 the masked bits are 055, so the folder is tightened to 0700; for 0700 they are 0
  // and chmod is skipped.
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
    error = "message folder is open to others: " + path;
    return false;
  }
  return true;
}

bool SocketAddress(WindowHandle handle, sockaddr_un& addr, socklen_t& len, std::string* error) {
  const std::string folder = MessageFolder(error);
  if (folder.empty()) return false;
  const std::string path = folder + "/msg-" + std::to_string(handle);
  // Equality is refused too, since the terminating zero needs one byte of sun_path.
  if (path.size() >= sizeof addr.sun_path) {
    if (error) *error = "message folder path too long: " + folder;
    return false;
  }
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

}  // namespace

std::string MessageFolder(std::string* error) {
  std::string err;
  std::string path;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  // Sender and receiver each work out this path for themselves and meet only if they get the same
  // result. A relative value is ignored, as it would depend on the working directory.
  if (runtime && runtime[0] == '/') {
    path = std::string(runtime) + "/TARVEN";
  } else {
    path = "/tmp/TARVEN-" + std::to_string(geteuid());
  }
  if (!PrepareFolder(path, err)) {
    if (error) *error = err;
    return {};
  }
  return path;
}

// True means that the receiver's socket took the record, not that anyone has read or handled it.
bool PostMessage(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
  if (window == 0) return false;
  sockaddr_un addr;
  socklen_t len;
  if (!SocketAddress(window, addr, len, nullptr)) return false;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  Message record;
  record.message = message;
  record.wParam = wParam;
  record.lParam = lParam;
  // A full socket queue empties within moments while the receiver's reader runs: retry for a
  // short, bounded time. A missing endpoint fails at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  ssize_t n;
  for (;;) {
    n = sendto(fd, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&addr), len);
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) break;
      continue;
    }
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  close(fd);
  return n == static_cast<ssize_t>(sizeof record);
}

int64_t SendMessage(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
  if (window == 0) return 0;
  std::shared_ptr<MessageHandlerSlot> slot;
  {
    // The registry lock covers only the lookup. The handler runs under the slot's own lock, so a
    // slow one does not block sends to other windows.
    std::lock_guard<detail::SectionMutex> lock(RegistryLock());
    auto it = Registry().find(window);
    if (it != Registry().end()) slot = it->second;
  }
  if (slot) {
    std::lock_guard<std::recursive_mutex> lock(slot->lock);
    if (slot->handler) {
      Message record;
      record.message = message;
      record.wParam = wParam;
      record.lParam = lParam;
      return slot->handler(record);
    }
  }
  // Without a handler here the record goes through the socket, and the result is 0 because no
  // answer is awaited.
  PostMessage(window, message, wParam, lParam);
  return 0;
}

MessageEndpoint::MessageEndpoint() : m_Slot(std::make_shared<MessageHandlerSlot>()) {}

bool MessageEndpoint::IsOpen() const { return m_State != nullptr; }

MessageEndpoint::~MessageEndpoint() { Close(); }

// Expects a closed endpoint; both Create methods call Close first. Failures leave their reason in
// m_Error and no socket file of this call behind.
bool MessageEndpoint::Bind(WindowHandle handle, bool replaceStale) {
  if (handle == 0) {
    m_Error = "window handle 0 is not an endpoint";
    return false;
  }
  sockaddr_un addr;
  socklen_t len;
  if (!SocketAddress(handle, addr, len, &m_Error)) return false;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    m_Error = std::string("cannot create socket: ") + strerror(errno);
    return false;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    bool bound = false;
    if (errno == EADDRINUSE && replaceStale) {
      // A socket file whose owner is gone refuses connections: it is stale.
      const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const bool stale = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&addr), len) != 0 &&
                         errno == ECONNREFUSED;
      if (probe >= 0) close(probe);
      if (stale && unlink(addr.sun_path) == 0)
        bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    }
    if (!bound) {
      m_Error = std::string("cannot bind ") + addr.sun_path + ": " + strerror(errno);
      close(fd);
      return false;
    }
  }
  auto state = std::make_unique<MessageEndpointState>();
  // From here the state owns the socket, so the failure paths below only remove the file and leave
  // closing to Stop.
  state->fd = fd;
  state->wake = eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) {
    m_Error = std::string("cannot create eventfd: ") + strerror(errno);
    unlink(addr.sun_path);
    return false;
  }
  try {
    // The captured pointer stays valid when the state is handed to m_State, since only its
    // ownership moves.
    state->reader = std::thread([s = state.get()] { s->Run(); });
  } catch (...) {
    m_Error = "cannot start the message reader";
    unlink(addr.sun_path);
    state->Stop();
    return false;
  }
  m_State = std::move(state);
  m_Handle = handle;
  m_Path = addr.sun_path;
  std::lock_guard<detail::SectionMutex> lock(RegistryLock());
  // Replaces an entry that another endpoint of this process may have left under the same handle.
  Registry()[handle] = m_Slot;
  return true;
}

bool MessageEndpoint::Create() {
  Close();
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Clearing the top bit and setting the lowest gives an odd number from 1 to 0x7FFFFFFF, never
    // the invalid 0: 0x80000000 becomes 1.
    const WindowHandle candidate = (SystemRandom32() & 0x7FFFFFFFu) | 1u;
    if (Bind(candidate, true)) return true;
    // Bind reports only text, so a taken handle is recognised by its wording and another number is
    // tried. Any other error would recur and ends the search.
    if (m_Error.find("EADDRINUSE") == std::string::npos && m_Error.find("in use") == std::string::npos)
      return false;
  }
  return false;
}

bool MessageEndpoint::Create(WindowHandle handle) {
  Close();
  return Bind(handle, true);
}

// Also clears the handler, so an endpoint that is closed and created again needs a new SetHandler.
void MessageEndpoint::Close() {
  if (!m_State) return;
  {
    std::lock_guard<detail::SectionMutex> lock(RegistryLock());
    auto it = Registry().find(m_Handle);
    // The entry is erased only if it is still this endpoint's slot; a later endpoint with the same
    // handle keeps its own.
    if (it != Registry().end() && it->second == m_Slot) Registry().erase(it);
  }
  {
    // Waits for a handler call in flight; later sends find no handler.
    std::lock_guard<std::recursive_mutex> lock(m_Slot->lock);
    m_Slot->handler = nullptr;
  }
  unlink(m_Path.c_str());
  m_State->Stop();
  m_State.reset();
  m_Handle = 0;
  m_Path.clear();
}

bool MessageEndpoint::Receive(Message& out, uint32_t milliseconds) {
  if (!m_State) return false;
  MessageEndpointState& st = *m_State;
  std::unique_lock<std::mutex> lock(st.lock);
  // Pulling here finds records the reader has not reached yet, so even a call with 0 milliseconds
  // sees them. 0xFFFFFFFF waits without limit, and waiting releases the lock for the reader.
  st.PullLocked();
  const auto ready = [&] { return !st.queue.empty(); };
  if (milliseconds == 0xFFFFFFFFu) st.arrived.wait(lock, ready);
  else if (milliseconds > 0) st.arrived.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
  if (st.queue.empty()) return false;
  out = st.queue.front();
  st.queue.pop_front();
  return true;
}

// Appends to `out` and returns how many were added, not its total size.
size_t MessageEndpoint::Drain(std::vector<Message>& out) {
  if (!m_State) return 0;
  std::lock_guard<std::mutex> lock(m_State->lock);
  m_State->PullLocked();
  const size_t count = m_State->queue.size();
  out.insert(out.end(), m_State->queue.begin(), m_State->queue.end());
  m_State->queue.clear();
  return count;
}

// Waits while another thread runs the old handler. It works before Create too, since the slot
// exists from construction.
void MessageEndpoint::SetHandler(Handler handler) {
  std::lock_guard<std::recursive_mutex> lock(m_Slot->lock);
  m_Slot->handler = std::move(handler);
}

}  // namespace platform
