#include "client/curl_driver.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "client/request_gate.h"

namespace asio = boost::asio;

namespace quarn::client::detail {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

class GateService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit GateService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), gate_(std::make_shared<Gate>()) {}
  const std::shared_ptr<Gate>& gate() const { return gate_; }

 private:
  void shutdown() override { gate_->close(); }
  std::shared_ptr<Gate> gate_;
};

asio::execution_context::id GateService::id;

// Connection sockets curl opened for our transfers (CURLOPT_SOCKOPTFUNCTION)
// and the drivers that watch each. A driver may keep a connection socket in
// its epoll set for as long as curl keeps the connection, idle or not, so
// that a reused connection costs no epoll update. curl closes a connection
// socket through on_close_socket, on whichever thread does the closing: the
// descriptor is closed only after every driver that watches it has taken it
// out of its set on its own strand, so its number cannot be reused while a
// set still holds it. Process-wide: the closing may come from any multi
// handle that shares the connection pool.
struct SocketRegistry {
  std::mutex mu;
  // Guarded by mu. A socket without watchers is closed at once.
  std::unordered_map<curl_socket_t, std::vector<std::weak_ptr<Driver>>> sockets;

  static SocketRegistry& get() {
    // Never destroyed: curl may close sockets during static destruction.
    static SocketRegistry* registry = [] {
      auto* r = new SocketRegistry();
      // A child after fork holds none of the parent's drivers, and the lock
      // must not be left held by a parent thread that does not exist there.
      pthread_atfork([] { get().mu.lock(); }, [] { get().mu.unlock(); },
                     [] {
                       SocketRegistry& self = get();
                       self.sockets.clear();
                       self.mu.unlock();
                     });
      return r;
    }();
    return *registry;
  }
};

}  // namespace

int on_sockopt(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    SocketRegistry& r = SocketRegistry::get();
    std::lock_guard lock(r.mu);
    r.sockets[fd].clear();
  }
  return CURL_SOCKOPT_OK;
}

namespace {

// Closes a socket when the last driver that watched it has let go of it (or
// when the handler holding it is destroyed unrun at context shutdown).
struct SocketCloser {
  explicit SocketCloser(curl_socket_t fd) : fd(fd) {}
  ~SocketCloser() { ::close(fd); }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;
  curl_socket_t fd;
};

}  // namespace

// Drives one curl multi handle from the Asio executor it was made for, on one
// strand, so a transfer runs on the threads of the context that awaits it and
// completes there without a wake-up of another thread. One driver per
// execution context (DriverService).
//
// curl's sockets are watched in an epoll set of the driver's own (level-
// triggered, as curl's own poll loop is), and only that set is registered
// with Asio's reactor. A readiness of the set is handled in one batch: every
// ready socket is handed to curl, then finished transfers are collected once.
// A socket stays in the set with the interest it last had until that interest
// changes: a connection reused for request after request costs no epoll
// update per request. A socket curl no longer watches is dropped from the set
// when it first reports anything.
struct Driver : std::enable_shared_from_this<Driver> {
  struct Watch {
    int want = 0;             // CURL_POLL_IN / OUT / INOUT; 0 while curl does not use it
    std::uint32_t listed = 0; // the events it is in the set with; 0 when not in it
    // A connection socket: known until curl closes it (forget).
    bool persistent = false;
  };

  explicit Driver(asio::any_io_executor ex)
      : strand(asio::make_strand(asio::prefer(ex, asio::execution::outstanding_work.untracked))),
        timer(strand),
        poller(strand),
        pid(process_generation()) {
    multi = curl_multi_init();
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd >= 0) {
      boost::system::error_code ec;
      poller.assign(fd, ec);
      if (ec) ::close(fd);
    }
  }

  ~Driver() {
    if (multi) curl_multi_cleanup(multi);
  }

  // Call before any transfer; the callbacks need the owning shared_ptr.
  void install() {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket_change);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Driver::on_timer_change);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // Runs at once when the caller is on a thread of the driver's context and
  // the strand is free, else later on the strand.
  void submit(std::shared_ptr<Transfer> t) {
    asio::dispatch(strand, [self = shared_from_this(), t = std::move(t)] { self->add(t); });
  }
  void cancel(std::shared_ptr<Transfer> t) {
    t->abandoned.store(true, std::memory_order_release);
    asio::post(strand, [self = shared_from_this(), t = std::move(t)] {
      self->detach(t);
      self->settle();
    });
  }

  // The context shuts down: every transfer leaves the multi handle (their
  // handlers are destroyed by the Gate) and curl's sockets are let go of,
  // never closed here (they are curl's).
  void close() {
    if (closed) return;
    closed = true;
    std::vector<std::shared_ptr<Transfer>> transfers;
    for (auto& [easy, t] : active) transfers.push_back(t);
    for (auto& t : transfers) detach(t);
    {
      // From here on a closing socket is closed without this driver. One
      // that curl closed while the transfers left stays open until after
      // the release below: its closing was posted to this driver.
      SocketRegistry& r = SocketRegistry::get();
      std::lock_guard lock(r.mu);
      for (auto& [fd, w] : watches) {
        if (!w.persistent) continue;
        auto it = r.sockets.find(fd);
        if (it == r.sockets.end()) continue;
        std::erase_if(it->second, [this](const std::weak_ptr<Driver>& d) {
          auto p = d.lock();
          return !p || p.get() == this;
        });
      }
    }
    watches.clear();
    wanted = 0;
    boost::system::error_code ignored;
    poller.close(ignored);  // the set is ours; the sockets in it are not
    timer.cancel();
    curl_multi_cleanup(multi);
    multi = nullptr;
  }

  void add(const std::shared_ptr<Transfer>& t) {
    if (closed || t->abandoned.load(std::memory_order_acquire)) return;
    if (!poller.is_open()) {
      t->complete(std::unexpected(t->make_error(CURLE_FAILED_INIT, "could not create an epoll set")));
      return;
    }
    if (t->fresh_handle) {
      curl_easy_setopt(t->easy, CURLOPT_SHARE, t->share->handle);
      t->fresh_handle = false;
    }
    // When a transfer ends, curl closes the oldest connection of its pool
    // once the pool holds more than the multi handle's limit. That limit is
    // four times the transfers in the multi handle at that moment unless set,
    // so a burst of requests winding down would close the connections the
    // next burst needs. It is the largest number of idle connections that a
    // client run here keeps.
    const std::uint64_t keep = std::min<std::uint64_t>(t->settings->max_idle_connections, 1'000'000);
    if (keep > max_connects) {
      max_connects = keep;
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(keep));
    }
    adding = true;
    CURLMcode rc = CURLM_OK;
    {
      // Adding may run the transfer as far as writing its request.
      RequestGate::SendScope sends;
      rc = curl_multi_add_handle(multi, t->easy);
    }
    adding = false;
    if (rc != CURLM_OK) {
      t->complete(std::unexpected(t->make_error(CURLE_FAILED_INIT)));
      return;
    }
    t->attached = true;
    active.emplace(t->easy, t);
    if (due_now) {
      // curl asked for an immediate action while the handle was added.
      due_now = false;
      act(CURL_SOCKET_TIMEOUT, 0);
    }
  }

  void detach(const std::shared_ptr<Transfer>& t) {
    if (!t->attached) return;
    curl_multi_remove_handle(multi, t->easy);
    t->attached = false;
    active.erase(t->easy);
  }

  void collect_done() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const CURLcode rc = msg->data.result;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      detach(t);
      t->finish(rc);
    }
  }

  // One call of curl_multi_socket_action, in a send scope: once it has
  // returned, every request admitted by its gate during the call is written.
  // The scope ends before finished transfers are collected (and may be let
  // go of), while the gates it recorded are still held.
  void socket_action(curl_socket_t fd, int events) {
    RequestGate::SendScope sends;
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
  }

  void act(curl_socket_t fd, int events) {
    if (closed) return;
    socket_action(fd, events);
    collect_done();
    settle();
  }

  // A timer wait kept for an earlier deadline that curl no longer wants ends
  // once no transfer runs: it would keep the context's run() going. Not at
  // once: the handler of the transfer that just ended usually starts the
  // next one, which wants the timer again, and a wait left in place spares
  // a cancellation, its completion and a new wait (with a timerfd update)
  // per request. The check goes through the context first and then onto the
  // strand, so that a transfer that handler submits is added before it.
  void settle() {
    if (settle_posted || !timer_pending || deadline || !active.empty()) return;
    settle_posted = true;
    asio::post(strand.get_inner_executor(), [self = shared_from_this()] {
      asio::dispatch(self->strand, [self] {
        self->settle_posted = false;
        if (self->closed || !self->timer_pending || self->deadline || !self->active.empty()) return;
        self->timer_pending = false;
        ++self->timer_generation;
        self->timer.cancel();
      });
    });
  }

  static std::uint32_t epoll_events(int want) {
    return ((want & CURL_POLL_IN) ? EPOLLIN : 0u) | ((want & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  }

  // Puts `fd` in the set with `events`, or takes it out (0). False when
  // epoll refused.
  bool relist(curl_socket_t fd, Watch& w, std::uint32_t events) {
    if (events == w.listed) return true;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    const int op = events == 0 ? EPOLL_CTL_DEL : w.listed == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    int rc = ::epoll_ctl(poller.native_handle(), op, fd, &ev);
    if (rc != 0 && op != EPOLL_CTL_DEL && errno == (op == EPOLL_CTL_ADD ? EEXIST : ENOENT)) {
      // The set knew better (a number closed and reused behind our back).
      rc = ::epoll_ctl(poller.native_handle(), op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    }
    if (rc != 0 && op == EPOLL_CTL_DEL) rc = 0;  // already gone with its descriptor
    if (rc == 0) w.listed = events;
    return rc == 0;
  }

  // The set is waited on while curl wants anything of any socket; an idle
  // set is no work that keeps the context's run() going.
  void watch_set() {
    if (wanted > 0 && !polling && poller.is_open()) {
      polling = true;
      poller.async_wait(asio::posix::descriptor_base::wait_read,
                        [self = shared_from_this(), gen = ++poll_generation](boost::system::error_code ec) {
                          if (gen != self->poll_generation) return;
                          self->polling = false;
                          if (ec || self->closed) return;
                          self->drain();
                        });
    } else if (wanted == 0 && polling) {
      polling = false;
      ++poll_generation;
      boost::system::error_code ignored;
      poller.cancel(ignored);
    }
  }

  // The set is ready: every ready socket goes to curl, then finished
  // transfers are collected once.
  void drain() {
    epoll_event events[64];
    const int n = ::epoll_wait(poller.native_handle(), events, 64, 0);
    for (int i = 0; i < n && !closed; ++i) {
      const curl_socket_t fd = events[i].data.fd;
      auto it = watches.find(fd);
      if (it == watches.end()) continue;  // left during this batch
      Watch& w = it->second;
      const std::uint32_t got = events[i].events;
      int select = 0;
      if ((w.want & CURL_POLL_IN) && (got & (EPOLLIN | EPOLLHUP | EPOLLERR))) select |= CURL_CSELECT_IN;
      if ((w.want & CURL_POLL_OUT) && (got & (EPOLLOUT | EPOLLHUP | EPOLLERR))) select |= CURL_CSELECT_OUT;
      if (select && (got & EPOLLERR)) select |= CURL_CSELECT_ERR;
      if (select == 0) {
        // Readiness curl did not ask for (an idle connection closed by its
        // peer): it would be reported again and again, so the socket leaves
        // the set until curl wants it.
        relist(fd, w, epoll_events(w.want));
        continue;
      }
      socket_action(fd, select);
    }
    if (closed) return;
    collect_done();
    settle();
    watch_set();
  }

  // Lets go of a connection socket curl is closing (on this strand).
  void forget(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    if (it->second.want) --wanted;
    relist(fd, it->second, 0);
    watches.erase(it);
    watch_set();
  }

  static int on_socket_change(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* d = static_cast<Driver*>(user);
    auto it = d->watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == d->watches.end()) return 0;
      Watch& w = it->second;
      if (w.want) --d->wanted;
      w.want = 0;
      if (!w.persistent) {
        d->relist(fd, w, 0);
        d->watches.erase(it);
      }
      // A connection socket stays in the set for the connection's next
      // transfer; should it report anything meanwhile, drain takes it out.
      d->watch_set();
      return 0;
    }
    if (it == d->watches.end()) {
      Watch w;
      {
        SocketRegistry& r = SocketRegistry::get();
        std::lock_guard lock(r.mu);
        auto known = r.sockets.find(fd);
        if (known != r.sockets.end()) {
          known->second.push_back(d->weak_from_this());
          w.persistent = true;
        }
      }
      it = d->watches.emplace(fd, w).first;
    }
    Watch& w = it->second;
    if (!w.want) ++d->wanted;
    w.want = what;
    // Interest in reading may stay listed while curl only writes; interest
    // in writing never stays (a socket is nearly always writable).
    const std::uint32_t need = epoll_events(what);
    const std::uint32_t keep = (w.listed & EPOLLIN) && !(need & EPOLLOUT) ? (need | EPOLLIN) : need;
    if (!d->relist(fd, w, keep)) return -1;
    d->watch_set();
    return 0;
  }

  // curl's timeout, kept as a deadline. The timer is re-armed only when the
  // deadline moves earlier than the pending wait; a wait that ends before the
  // deadline re-arms for it. A zero timeout runs as a post. No timeout at all
  // leaves the wait to settle, which ends it once no transfer runs (it would
  // otherwise keep the context's run() going).
  static int on_timer_change(CURLM*, long timeout_ms, void* user) {
    auto* d = static_cast<Driver*>(user);
    if (timeout_ms < 0) {
      // A pending wait stays: when it ends without a deadline it does
      // nothing, and settle ends it once no transfer runs.
      d->deadline.reset();
      d->settle();
      return 0;
    }
    if (timeout_ms == 0) {
      d->deadline.reset();
      if (d->adding) {
        d->due_now = true;  // `add` acts once curl has returned
      } else if (!d->run_soon) {
        d->run_soon = true;
        asio::post(d->strand, [self = d->shared_from_this()] {
          self->run_soon = false;
          self->act(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    d->deadline = at;
    if (d->timer_pending && d->timer_at <= at) return 0;
    d->arm_timer(at);
    return 0;
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    timer_pending = true;
    timer_at = at;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this(), gen = ++timer_generation](boost::system::error_code ec) {
      if (gen != self->timer_generation) return;  // replaced by a later arm_timer
      self->timer_pending = false;
      if (ec || !self->deadline) return;
      if (std::chrono::steady_clock::now() < *self->deadline) {
        self->arm_timer(*self->deadline);
        return;
      }
      self->deadline.reset();
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  // The epoll set of curl's sockets, as Asio sees it.
  asio::posix::stream_descriptor poller;
  bool polling = false;            // a wait on the set is pending
  std::uint64_t poll_generation = 0;
  std::size_t wanted = 0;          // watches with want != 0
  std::uint64_t max_connects = 0;  // CURLMOPT_MAXCONNECTS as set; 0 while curl's default
  std::uint64_t pid;  // process_generation() of its making
  CURLM* multi = nullptr;
  bool closed = false;
  // When curl wants socket_action(CURL_SOCKET_TIMEOUT) next.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool timer_pending = false;
  std::chrono::steady_clock::time_point timer_at;
  std::uint64_t timer_generation = 0;
  bool run_soon = false;  // a zero-timeout action is posted
  bool settle_posted = false;  // settle's check is on its way
  bool adding = false;    // inside curl_multi_add_handle
  bool due_now = false;   // a zero timeout came while adding
  std::unordered_map<curl_socket_t, Watch> watches;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
};

int on_close_socket(void*, curl_socket_t fd) {
  SocketRegistry& r = SocketRegistry::get();
  std::unique_lock lock(r.mu);
  auto it = r.sockets.find(fd);
  if (it == r.sockets.end()) {
    lock.unlock();
    return ::close(fd);
  }
  std::vector<std::weak_ptr<Driver>> watchers = std::move(it->second);
  r.sockets.erase(it);
  auto closer = std::make_shared<SocketCloser>(fd);
  // Under the lock: a driver still listed has not closed, so its context
  // still takes posts (a handler destroyed unrun closes the socket too).
  for (const auto& weak : watchers) {
    auto d = weak.lock();
    if (!d) continue;
    if (d->strand.running_in_this_thread()) {
      d->forget(fd);
    } else {
      asio::post(d->strand, [d, closer] { d->forget(closer->fd); });
    }
  }
  return 0;
}

namespace {

// The driver of one execution context, made on first use with the executor
// of the first transfer started there.
class DriverService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit DriverService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::shared_ptr<Driver> get(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    // A child after fork makes its own: the parent's multi handle and
    // sockets are not its to drive.
    if (!driver_ || driver_->pid != process_generation()) {
      driver_ = std::make_shared<Driver>(ex);
      driver_->install();
    }
    return driver_;
  }

 private:
  void shutdown() override {
    std::shared_ptr<Driver> d;
    {
      std::lock_guard lock(mu_);
      d = std::move(driver_);
    }
    if (d && d->pid == process_generation()) d->close();
  }
  std::mutex mu_;
  std::shared_ptr<Driver> driver_;
};

asio::execution_context::id DriverService::id;

}  // namespace

void Gate::close() {
  std::vector<std::shared_ptr<Transfer>> transfers;
  std::vector<Handler> handlers;
  std::vector<asio::any_io_executor> works;
  {
    std::lock_guard lock(mu);
    closed = true;
    while (live) {
      Transfer& t = *live;
      if (t.handler) handlers.push_back(std::move(*t.handler));
      if (t.work) works.push_back(std::move(*t.work));
      t.handler.reset();
      t.work.reset();
      transfers.push_back(unlink(t));
    }
  }
  for (auto& t : transfers) t->driver->cancel(std::move(t));
  // Handlers (and the coroutine frames they own) die here, outside the lock.
}

// Starts `t` on the driver of `ex`'s context; `h` is completed exactly once on its
// executor (or destroyed unrun when that executor's context shuts down).
void start_transfer(std::shared_ptr<Transfer> t, asio::any_io_executor ex, Handler h) {
  auto& ctx = asio::query(ex, asio::execution::context);
  t->gate = asio::use_service<GateService>(ctx).gate();
  t->driver = asio::use_service<DriverService>(ctx).get(ex);
  auto slot = asio::get_associated_cancellation_slot(h);
  {
    std::lock_guard lock(t->gate->mu);
    if (t->gate->closed) return;  // h dies unrun, as on context shutdown
    t->work.emplace(asio::prefer(ex, asio::execution::outstanding_work.tracked));
    t->handler.emplace(std::move(h));
    t->gate->link(t);
  }
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
      if (auto t = weak.lock()) {
        t->complete(std::unexpected(aborted_error(t->caller_url)));
        t->driver->cancel(std::move(t));
      }
    });
  }
  t->driver->submit(std::move(t));
}

}  // namespace quarn::client::detail
