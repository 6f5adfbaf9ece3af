#pragma once
// Window messages between and inside processes.
//
// A "window handle" is a positive number naming a message endpoint: a Unix datagram socket
// "msg-<number>" in a private per-user folder ($XDG_RUNTIME_DIR/TARVEN, else
// /tmp/TARVEN-<uid>; mode 0700; refused when owned by another user or a link). Posting sends
// one fixed record {message, wParam, lParam}; a post to a handle without endpoint (a closed
// window) is dropped at once. The kernel queues only a few datagrams per socket
// (net.unix.max_dgram_qlen, 10 on Debian), so each endpoint runs a reader thread that moves
// arrivals at once into a queue of its own (up to 65536 messages), and a post that finds the
// socket queue full retries for at most 50 ms before it is dropped. The receiver drains that
// queue in its own loop. Handle 0 means "no window".
#include "Platform/PlatformExport.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

using WindowHandle = uint32_t;

inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_APP = 0x8000;

// The record on the wire (24 bytes, native byte order: both ends are on one machine).
struct Message {
  uint32_t message = 0;
  uint32_t reserved = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
};
static_assert(sizeof(Message) == 24);

// The private endpoint folder, created on first use; "" (and `error` set) when it cannot be
// made or is refused.
PLATFORM_EXPORT std::string MessageFolder(std::string* error = nullptr);

// PostMessage: true when the record was queued at the endpoint; false at once when the handle
// is 0 or has no endpoint, and after at most ~50 ms when its queue stays full. Thread-safe.
PLATFORM_EXPORT bool PostMessage(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam);

// SendMessage: when the endpoint lives in this process and has a handler, calls the handler
// on the calling thread (serialised with other sends to that endpoint; a handler may send
// again) and returns its result; so wParam/lParam may carry pointers that live for the call.
// Otherwise the record is posted and 0 is returned.
PLATFORM_EXPORT int64_t SendMessage(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam);

class PLATFORM_EXPORT MessageEndpoint {
 public:
  using Handler = std::function<int64_t(const Message&)>;

  MessageEndpoint();
  ~MessageEndpoint();  // closes and removes the socket file
  MessageEndpoint(const MessageEndpoint&) = delete;
  MessageEndpoint& operator=(const MessageEndpoint&) = delete;

  // Makes an endpoint under a fresh handle number. False with LastError on failure.
  bool Create();
  // Makes an endpoint under a given number (a stale socket file of a dead process is
  // replaced; a live one makes this fail).
  bool Create(WindowHandle handle);
  void Close();

  WindowHandle Handle() const { return m_Handle; }  // 0 when closed
  bool IsOpen() const;

  // Waits up to `milliseconds` (0: poll; 0xFFFFFFFF: no limit) for one message. Messages of
  // the wrong size are skipped.
  bool Receive(Message& out, uint32_t milliseconds = 0);
  // Appends every message waiting now, without blocking; returns how many.
  size_t Drain(std::vector<Message>& out);

  // The handler for SendMessage from this process (none by default). After Close or the
  // destructor returns, the handler is no longer running and is not called again.
  void SetHandler(Handler handler);

  const std::string& LastError() const { return m_Error; }

 private:
  friend int64_t SendMessage(WindowHandle, uint32_t, uint64_t, int64_t);
  bool Bind(WindowHandle handle, bool replaceStale);
  std::unique_ptr<struct MessageEndpointState> m_State;  // socket, reader thread and queue
  WindowHandle m_Handle = 0;
  std::string m_Path;
  std::string m_Error;
  std::shared_ptr<struct MessageHandlerSlot> m_Slot;  // shared with SendMessage calls in flight
};

}  // namespace platform
