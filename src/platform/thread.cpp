/*
 * Starts a POSIX thread with a chosen stack size that runs a body moved onto the heap. The new
 * thread owns the body and frees it, and join waits for the thread only once.
 */
#include "platform/thread.h"

#include <memory>

#include "platform/faults.h"

namespace ixo::platform {
namespace {

using Body = std::move_only_function<void() noexcept>;

void* trampoline(void* arg) {
  // The body is freed when it returns, on the thread that ran it.
  const std::unique_ptr<Body> body(static_cast<Body*>(arg));
  (*body)();
  return nullptr;
}

struct Attr {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  ~Attr() {
    if (rc == 0) pthread_attr_destroy(&attr);
  }
};

}  // namespace

Result<Thread> Thread::start(size_t stack_bytes, Body body) {
  if (const int injected = faults::injected(faults::Call::Thread); injected != 0) return fail(Error::os(injected));
  Attr a;
  if (a.rc != 0) return fail(Error::os(a.rc));
  if (const int rc = pthread_attr_setstacksize(&a.attr, stack_bytes); rc != 0) return fail(Error::os(rc));
  auto owned = std::make_unique<Body>(std::move(body));
  Thread t;
  // On failure owned still holds the body and frees it here.
  if (const int rc = pthread_create(&t.id_, &a.attr, trampoline, owned.get()); rc != 0) return fail(Error::os(rc));
  owned.release();  // the thread owns it now
  t.joinable_ = true;
  return t;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // A thread still held here is joined first, so that none is left unjoined.
    join();
    id_ = other.id_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

void Thread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(id_, nullptr);
}

}  // namespace ixo::platform
