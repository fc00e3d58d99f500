/*
 * Simulates a fleet of agents, each with its own ZooKeeper session, that keep watched name lists
 * the way the name service does, and measures how fast they connect, load and reach an expected
 * list. One background thread drives every session: each pass it runs queued tasks and due timers,
 * registers each handle's socket and interest with epoll, and calls zookeeper_process on ready
 * handles, holding mu except while it waits. Each path runs a chain: list children with a watch,
 * read each child's data, store the decodable ones; a watch event re-reads after a spread delay,
 * and a periodic refresh restarts ended chains. A per-agent generation lets callbacks of replaced
 * sessions be dropped. Public methods take mu to copy figures, and admin writes run on the loop
 * through OnLoop.
 */
#include "zk_fleet.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <thread>

#include "common/random.h"
#include "discovery/name_container.h"

namespace agent::testing {

using Clock = std::chrono::steady_clock;

namespace {

// Durations as fractional milliseconds, the unit of every delay figure.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Expired and auth-failed are the states in which the session is treated as finished: Read
// replaces it, and ChildWatcher lets these events through as the end of the watch.
bool Unrecoverable(int state) {
  return state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE;
}

}  // namespace

struct Fleet::Impl {
  struct Agent;

  // One name-service path of one agent: its chain of watches.
  struct Path {
    Agent* agent = nullptr;
    std::string short_name;
    std::string path;
    bool chain = false;     // a watch is set or a re-read is on its way
    bool due = false;       // a re-read waits for its spread delay
    bool deferred = false;  // a read waits for the session to connect
    // Set after the first successful Store and never cleared.
    bool loaded = false;
  };

  struct Agent {
    Impl* impl = nullptr;
    int index = 0;
    zhandle_t* zh = nullptr;
    uint64_t generation = 0;  // of the session; events of a replaced one are dropped
    bool connected = false;
    bool ever_connected = false;
    bool ever_loaded = false;
    // Whether the agent's list matched the expected one at its last Check.
    bool current = false;
    discovery::NameContainer container;
    std::vector<Path> paths;
  };

  // What a callback of the library needs to find its agent again.
  struct SessionCtx {
    // Allocated per Open with that generation, so SessionWatcher can tell events of an older
    // session from the current one.
    Agent* agent;
    uint64_t generation;
  };
  struct WatchCtx {
    Path* path;
    uint64_t generation;
  };
  // One children listing and its data reads; remaining counts data reads still out, and Store
  // deletes the op when it reaches zero.
  struct ReadOp {
    Path* path;
    uint64_t generation;
    std::vector<std::string> children;
    std::vector<std::optional<std::string>> data;
    size_t remaining = 0;
  };
  struct DataCtx {
    ReadOp* op;
    // Index into op->children and op->data.
    size_t child;
  };
  struct Timer {
    Clock::time_point when;
    Path* path;
    // True for the periodic refresh, false for the re-read after a watch event.
    bool refresh;
    // With std::greater<> the priority queue is a min-heap, so top() is the earliest timer.
    bool operator>(const Timer& o) const { return when > o.when; }
  };

  FleetOptions opts;
  std::mutex mu;  // everything below; the loop lets go of it only while it polls
  std::vector<std::unique_ptr<Agent>> agents;
  zhandle_t* admin = nullptr;
  common::RealRandom random;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  std::vector<std::function<void()>> tasks;
  int wake_fd = -1;
  FILE* client_log = nullptr;
  bool stop = false;
  std::thread loop;

  Clock::time_point started;
  std::vector<double> connect_ms, load_ms;
  FleetStats stats;
  std::string expect_short;
  std::set<std::string> expect_addrs;
  Clock::time_point expect_since;
  std::vector<double> reach_ms;
  std::vector<double> watch_ms;
  std::vector<uint64_t> buckets;

  explicit Impl(FleetOptions o) : opts(std::move(o)) {
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The library's complaints (one line per expired session, ...) would drown the figures.
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    // Appended to across runs; if it cannot be opened, the library's log stream is left unchanged.
    client_log = std::fopen(opts.client_log.c_str(), "a");
    if (client_log != nullptr) zoo_set_log_stream(client_log);
    // The admin session has no watcher and a 10 s timeout; it only serves Create and Delete.
    admin = zookeeper_init(opts.connstr.c_str(), nullptr, 10000, nullptr, nullptr, 0);
    // Started last, so the loop sees every member already set.
    loop = std::thread([this] { Run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    // Wakes the loop out of epoll_wait so it sees stop; it is joined before any handle is closed,
    // because the loop uses them.
    Wake();
    if (loop.joinable()) loop.join();
    for (auto& a : agents) {
      if (a->zh != nullptr) zookeeper_close(a->zh);
    }
    if (admin != nullptr) zookeeper_close(admin);
    ::close(wake_fd);
    if (client_log != nullptr) {
      // The stream is detached before it is closed, so the library never writes to a closed FILE.
      zoo_set_log_stream(nullptr);
      std::fclose(client_log);
    }
  }

  void Wake() {
    // Adds one to the eventfd counter, making wake_fd readable; the loop reads it back to zero.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // ---- sessions ----

  void Open(Agent& a) {
    ++a.generation;  // first, so that what closing the old session calls back is dropped
    if (a.zh != nullptr) zookeeper_close(a.zh);
    a.connected = false;
    // connected stays false until SessionWatcher sees ZOO_CONNECTED_STATE for this generation.
    a.zh = zookeeper_init(opts.connstr.c_str(), SessionWatcher,
                          static_cast<int>(opts.session_timeout.count()), nullptr,
                          new SessionCtx{&a, a.generation}, 0);
    ++stats.sessions_opened;
  }

  static void SessionWatcher(zhandle_t*, int type, int state, const char*, void* ctx) {
    if (type != ZOO_SESSION_EVENT) return;
    auto* s = static_cast<SessionCtx*>(ctx);
    Agent& a = *s->agent;
    if (s->generation != a.generation) return;
    Impl& impl = *a.impl;
    if (state == ZOO_CONNECTED_STATE) {
      a.connected = true;
      if (!a.ever_connected) {
        a.ever_connected = true;
        impl.connect_ms.push_back(Ms(Clock::now() - impl.started));
      }
      // On every connect, reads that waited for the session are issued now.
      for (Path& p : a.paths) {
        if (p.deferred) {
          p.deferred = false;
          impl.Read(p);
        }
      }
    } else {
      a.connected = false;
    }
  }

  // ---- the chain of watches, as NameService runs it ----

  // Reads the children with a watch, then the data of each child (LoadWithWatch).
  void Read(Path& p) {
    Agent& a = *p.agent;
    // A session that ZooKeeper ended is replaced when it is next used (GetZkInstance); one
    // still connecting is used as it is.
    if (a.zh == nullptr || Unrecoverable(zoo_state(a.zh))) {
      if (a.zh != nullptr) ++stats.sessions_expired;
      Open(a);
      p.deferred = true;
      return;
    }
    // A session that has connected before but is disconnected now is still used; only a
    // never-connected one defers the read.
    if (!a.connected && !a.ever_connected) {
      p.deferred = true;
      return;
    }
    // The op is freed by the callbacks that end at Store or by ChildrenDone; the WatchCtx is freed
    // by ChildWatcher.
    auto* op = new ReadOp{&p, a.generation, {}, {}, 0};
    int rc = zoo_awget_children(a.zh, p.path.c_str(), ChildWatcher, new WatchCtx{&p, a.generation},
                                ChildrenDone, op);
    if (rc != ZOK) {
      delete op;
      EndChain(p);
      return;
    }
    p.chain = true;
    ++stats.list_reads;
    CountRead();
  }

  void CountRead() {
    if (expect_short.empty()) return;
    // Example: a read 250 ms after ExpectList goes into bucket 2; the vector grows to fit. Nothing
    // is counted before ExpectList.
    auto bucket =
        static_cast<size_t>((Clock::now() - expect_since) / std::chrono::milliseconds(100));
    if (buckets.size() <= bucket) buckets.resize(bucket + 1);
    ++buckets[bucket];
  }

  void EndChain(Path& p) {
    // An ended chain stays ended until a refresh timer finds it and reads again.
    p.chain = false;
    ++stats.chains_ended;
  }

  static void ChildWatcher(zhandle_t*, int type, int state, const char*, void* ctx) {
    auto* w = static_cast<WatchCtx*>(ctx);
    // Losing and finding the connection again keeps the watch; the library sets it again.
    if (type == ZOO_SESSION_EVENT && !Unrecoverable(state)) return;
    Path& p = *w->path;
    Agent& a = *p.agent;
    bool stale = w->generation != a.generation;
    delete w;
    if (stale) return;
    Impl& impl = *a.impl;
    ++impl.stats.watch_events;
    if (!impl.expect_short.empty()) impl.watch_ms.push_back(Ms(Clock::now() - impl.expect_since));
    // "cat watcher": wait a spread delay, keeping the list, then read again.
    auto delay = discovery::SpreadDelay(impl.random, impl.opts.spread_ms);
    // A zero delay re-reads at once; the re-read sets the next watch, because a watch fires only
    // once.
    if (delay <= delay.zero()) {
      impl.Read(p);
      return;
    }
    p.due = true;
    impl.timers.push(Timer{Clock::now() + delay, &p, false});
  }

  static void ChildrenDone(int rc, const String_vector* strings, const void* data) {
    auto* op = static_cast<ReadOp*>(const_cast<void*>(data));
    Path& p = *op->path;
    Impl& impl = *p.agent->impl;
    // A result from a replaced session is dropped with its op.
    if (op->generation != p.agent->generation) {
      delete op;
      return;
    }
    if (rc != ZOK) {
      impl.EndChain(p);
      delete op;
      return;
    }
    for (int i = 0; i < strings->count; ++i) op->children.emplace_back(strings->data[i]);
    op->data.resize(op->children.size());
    op->remaining = op->children.size();
    // No children: an empty list is stored at once.
    if (op->remaining == 0) {
      impl.Store(*op);
      return;
    }
    zhandle_t* zh = p.agent->zh;
    for (size_t i = 0; i < op->children.size(); ++i) {
      std::string full = p.path + "/" + op->children[i];
      ++impl.stats.data_reads;
      // A read that cannot be submitted counts as done, so Store still runs once the others
      // answer; its entry stays absent and is skipped.
      if (zoo_aget(zh, full.c_str(), 0, DataDone, new DataCtx{op, i}) != ZOK) {
        if (--op->remaining == 0) impl.Store(*op);
      }
    }
  }

  static void DataDone(int rc, const char* value, int len, const Stat*, const void* data) {
    auto* ctx = static_cast<DataCtx*>(const_cast<void*>(data));
    ReadOp* op = ctx->op;
    // A node with no data comes back ZOK with a null value and is stored as an empty string for
    // DecodeNameNode to judge; errors leave the entry absent.
    if (rc == ZOK && value != nullptr && len >= 0) {
      op->data[ctx->child] = std::string(value, static_cast<size_t>(len));
    } else if (rc == ZOK) {
      op->data[ctx->child] = std::string();
    }
    delete ctx;
    if (--op->remaining == 0) op->path->agent->impl->Store(*op);
  }

  // StoreChildren: the decodable children, in listing order, become the list.
  void Store(ReadOp& op) {
    Path& p = *op.path;
    Agent& a = *p.agent;
    if (op.generation == a.generation) {
      std::vector<std::string> full_names;
      std::vector<discovery::NameNodeContent> nodes;
      for (size_t i = 0; i < op.children.size(); ++i) {
        if (!op.data[i]) continue;
        auto nnc = discovery::DecodeNameNode(*op.data[i]);
        if (!nnc.ok()) continue;
        full_names.push_back(p.path + "/" + op.children[i]);
        nodes.push_back(*std::move(nnc));
      }
      // The list for short_name is replaced wholesale, keeping listing order and leaving out
      // undecodable children.
      a.container.SetNameBatch(p.short_name, full_names, nodes);
      if (!p.loaded) {
        p.loaded = true;
        // load_ms gets one figure per agent: the first time all of its paths have loaded.
        if (!a.ever_loaded &&
            std::all_of(a.paths.begin(), a.paths.end(), [](const Path& q) { return q.loaded; })) {
          a.ever_loaded = true;
          load_ms.push_back(Ms(Clock::now() - started));
        }
      }
      if (p.short_name == expect_short) Check(a);
    }
    // The op was allocated with new in Read, so Store frees it whether or not it was stale.
    delete &op;
  }

  void Check(Agent& a) {
    bool now = false;
    // Compares the set of "ip:port" strings; a failed lookup counts as a match only when the empty
    // list is expected.
    auto all = a.container.GetNameBatch(expect_short);
    if (all.ok()) {
      std::set<std::string> have;
      for (const auto& n : *all) have.insert(n.ip() + ":" + std::to_string(n.port()));
      now = have == expect_addrs;
    } else {
      now = expect_addrs.empty();
    }
    // Only a change from not matching to matching is recorded, so an agent that drifts away and
    // comes back adds a second figure.
    if (now && !a.current) reach_ms.push_back(Ms(Clock::now() - expect_since));
    a.current = now;
  }

  void Fire(const Timer& t) {
    Path& p = *t.path;
    if (t.refresh) {
      // The refresh: a path whose chain has ended is loaded with a watch again; one still
      // watched is read once more without one (counted as a read, not simulated further).
      if (!p.chain) {
        Read(p);
      } else {
        ++stats.list_reads;
        CountRead();
      }
      // A refresh timer reschedules itself, so each path keeps exactly one refresh timer for the
      // fleet's lifetime.
      Schedule(p, true);
      return;
    }
    p.due = false;
    Read(p);
  }

  void Schedule(Path& p, bool refresh) {
    // Each timer waits the refresh period plus a spread delay, so the refreshes do not all fall
    // together.
    auto delay = opts.refresh + discovery::SpreadDelay(random, opts.spread_ms);
    timers.push(Timer{Clock::now() + delay, &p, refresh});
  }

  // ---- the loop ----

  void Run() {
    // Every pass asks each session what it waits for (cheap, no system call) and tells epoll
    // only what changed, so a pass costs little more than the sessions that have work. Passes
    // come at most every N/1000 ms, which adds that much to each delay measured.
    const auto pass = std::chrono::milliseconds(std::max<int>(1, opts.sessions / 1000));
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event wake{};
    wake.events = EPOLLIN;
    // UINT64_MAX marks the eventfd; every other value is an index into handles, agents first and
    // admin last.
    wake.data.u64 = UINT64_MAX;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, wake_fd, &wake);
    std::vector<int> reg_fd;
    std::vector<uint32_t> reg_events;
    std::vector<zhandle_t*> handles;
    std::vector<epoll_event> ready(4096);
    auto last_pass = Clock::now();
    std::unique_lock lock(mu);
    while (!stop) {
      std::vector<std::function<void()>> now_tasks;
      // Swapped out first, so a task that queues another leaves it for the next pass instead of
      // looping here.
      now_tasks.swap(tasks);
      for (auto& t : now_tasks) t();
      auto now = Clock::now();
      while (!timers.empty() && timers.top().when <= now) {
        Timer t = timers.top();
        timers.pop();
        Fire(t);
      }
      handles.clear();
      for (auto& a : agents) handles.push_back(a->zh);
      handles.push_back(admin);
      // New slots start unregistered (-1), so a handle seen for the first time is always added.
      reg_fd.resize(handles.size(), -1);
      reg_events.resize(handles.size(), 0);
      int timeout_ms = 50;
      for (size_t i = 0; i < handles.size(); ++i) {
        zhandle_t* zh = handles[i];
        if (zh == nullptr) continue;
        int fd = -1, interest = 0;
        timeval tv{};
        zookeeper_interest(zh, &fd, &interest, &tv);
        // tv is how soon the library needs to run again (pings, timeouts); the wait is cut to
        // that, and to at most 50 ms.
        int ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        timeout_ms = std::min(timeout_ms, std::max(ms, 0));
        if (fd < 0) continue;  // a closed socket has left the epoll set by itself
        uint32_t ev = 0;
        if (interest & ZOOKEEPER_READ) ev |= EPOLLIN;
        if (interest & ZOOKEEPER_WRITE) ev |= EPOLLOUT;
        // A session that is not connected may have closed its socket and opened another under
        // the same number since the last pass: register it again.
        bool settled = zoo_state(zh) == ZOO_CONNECTED_STATE;
        if (settled && fd == reg_fd[i] && ev == reg_events[i]) continue;
        epoll_event e{};
        e.events = ev;
        e.data.u64 = i;
        // MOD fails for a descriptor not yet in the set, and ADD then registers it.
        if (::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e) != 0) ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        reg_fd[i] = fd;
        reg_events[i] = ev;
      }
      if (!timers.empty()) {
        // The wait also ends in time for the earliest timer; an overdue one gives zero.
        auto until = std::chrono::duration_cast<std::chrono::milliseconds>(timers.top().when - now);
        timeout_ms = std::min(timeout_ms, static_cast<int>(std::max<int64_t>(until.count(), 0)));
      }
      // mu is released only for the sleep and the wait, so public methods and OnLoop can take it
      // then.
      lock.unlock();
      if (auto since = Clock::now() - last_pass; since < pass) {
        std::this_thread::sleep_for(pass - since);
        // The sleep used up the time to wait, so epoll_wait only collects what is ready.
        timeout_ms = 0;
      }
      // Level-triggered: descriptors beyond the 4096 slots stay ready and come back next pass.
      int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), timeout_ms);
      last_pass = Clock::now();
      lock.lock();
      for (int k = 0; k < n; ++k) {
        uint64_t i = ready[k].data.u64;
        if (i == UINT64_MAX) {
          uint64_t v;
          [[maybe_unused]] ssize_t r = ::read(wake_fd, &v, sizeof v);
          continue;
        }
        if (i >= handles.size() || handles[i] == nullptr) continue;
        // A callback of this pass may have replaced (and freed) the session.
        if (i < agents.size() && agents[i]->zh != handles[i]) continue;
        int events = 0;
        // Hang-ups and errors are passed on as readable, so the library finds the failure when it
        // reads.
        if (ready[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) events |= ZOOKEEPER_READ;
        if (ready[k].events & EPOLLOUT) events |= ZOOKEEPER_WRITE;
        zookeeper_process(handles[i], events);
      }
    }
    ::close(ep);
  }

  // Runs `fn` on the loop and waits for the status it reports.
  absl::Status OnLoop(std::function<void(std::promise<absl::Status>*)> fn) {
    // Held by shared_ptr in the task, so the promise lives as long as the task even when OnLoop
    // has already returned after its 60 s wait.
    auto promise = std::make_shared<std::promise<absl::Status>>();
    auto done = promise->get_future();
    {
      std::lock_guard lock(mu);
      tasks.push_back([fn, promise] { fn(promise.get()); });
    }
    Wake();
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return absl::DeadlineExceededError("no answer from the admin session within 60 s");
    }
    return done.get();
  }
};

namespace {

struct AdminOp {
  std::promise<absl::Status>* promise;
  std::string path;
  std::string data;
  // Kept so CreateDone can issue the set on the same session.
  zhandle_t* zh;
};

absl::Status RcStatus(int rc, const std::string& what) {
  if (rc == ZOK) return absl::OkStatus();
  return absl::UnavailableError(what + ": " + zerror(rc));
}

void SetDone(int rc, const Stat*, const void* data) {
  auto* op = static_cast<AdminOp*>(const_cast<void*>(data));
  op->promise->set_value(RcStatus(rc, "set " + op->path));
  delete op;
}

void CreateDone(int rc, const char*, const void* data) {
  auto* op = static_cast<AdminOp*>(const_cast<void*>(data));
  // An existing node gets its data set instead, with version -1 (any version); the op passes to
  // SetDone, which frees it, so Create acts as create-or-update.
  if (rc == ZNODEEXISTS) {
    int r = zoo_aset(op->zh, op->path.c_str(), op->data.data(), static_cast<int>(op->data.size()),
                     -1, SetDone, op);
    if (r == ZOK) return;
    rc = r;
  }
  op->promise->set_value(RcStatus(rc, "create " + op->path));
  delete op;
}

// Results of creating parents are ignored; a parent that already exists is fine.
void IgnoreCreate(int, const char*, const void*) {}

void DeleteDone(int rc, const void* data) {
  auto* op = static_cast<AdminOp*>(const_cast<void*>(data));
  // A node already gone counts as deleted, so Delete can be repeated.
  op->promise->set_value(rc == ZNONODE ? absl::OkStatus() : RcStatus(rc, "delete " + op->path));
  delete op;
}

}  // namespace

Fleet::Fleet(FleetOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Fleet::~Fleet() = default;

void Fleet::Start() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.started = Clock::now();
    m.stats.agents = m.opts.sessions;
    for (int i = 0; i < m.opts.sessions; ++i) {
      auto a = std::make_unique<Impl::Agent>();
      a->impl = &m;
      a->index = i;
      for (const auto& [short_name, path] : m.opts.paths) {
        Impl::Path p;
        p.short_name = short_name;
        p.path = path;
        // Paths are copied by value; their agent pointers are set below, once each agent sits in
        // its unique_ptr at a fixed address.
        a->paths.push_back(p);
      }
      m.agents.push_back(std::move(a));
    }
    for (auto& a : m.agents) {
      for (auto& p : a->paths) {
        p.agent = a.get();
        // Every path gets its refresh timer now and its first load deferred, so SessionWatcher
        // issues the load when the session first connects.
        m.Schedule(p, true);
        p.deferred = true;  // the first load, once the session is up
      }
      m.Open(*a);
    }
  }
  m.Wake();
}

FleetStats Fleet::Stats() {
  std::lock_guard lock(impl_->mu);
  FleetStats s = impl_->stats;
  for (auto& a : impl_->agents) {
    // connected counts sessions connected now; loaded counts agents that have ever loaded all
    // paths.
    s.connected += a->connected ? 1 : 0;
    s.loaded += a->ever_loaded ? 1 : 0;
    s.current += a->current ? 1 : 0;
  }
  return s;
}

std::vector<double> Fleet::ConnectDelays() {
  std::lock_guard lock(impl_->mu);
  return impl_->connect_ms;
}

std::vector<double> Fleet::LoadDelays() {
  std::lock_guard lock(impl_->mu);
  return impl_->load_ms;
}

void Fleet::ExpectList(const std::string& short_name, std::vector<std::string> addrs) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  m.expect_short = short_name;
  m.expect_addrs = std::set<std::string>(addrs.begin(), addrs.end());
  m.expect_since = Clock::now();
  m.reach_ms.clear();
  m.watch_ms.clear();
  m.buckets.clear();
  for (auto& a : m.agents) {
    a->current = false;
    // Every agent is checked at once, so those already holding the expected list record a reach of
    // about 0 ms.
    m.Check(*a);
  }
}

std::vector<double> Fleet::ReachDelays() {
  std::lock_guard lock(impl_->mu);
  return impl_->reach_ms;
}

std::vector<double> Fleet::WatchDelays() {
  std::lock_guard lock(impl_->mu);
  return impl_->watch_ms;
}

std::vector<uint64_t> Fleet::ReadBuckets() {
  std::lock_guard lock(impl_->mu);
  return impl_->buckets;
}

absl::Status Fleet::Create(const std::string& path, const std::string& data) {
  Impl& m = *impl_;
  return m.OnLoop([&m, path, data](std::promise<absl::Status>* done) {
    // For "/a/b/c", "/a" and then "/a/b" are created first; one session's requests run in order,
    // so the parents come before the node. The path must start with '/'.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      zoo_acreate(m.admin, path.substr(0, slash).c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0,
                  IgnoreCreate, nullptr);
    }
    auto* op = new AdminOp{done, path, data, m.admin};
    int rc = zoo_acreate(m.admin, path.c_str(), data.data(), static_cast<int>(data.size()),
                         &ZOO_OPEN_ACL_UNSAFE, 0, CreateDone, op);
    if (rc != ZOK) {
      done->set_value(RcStatus(rc, "create " + path));
      delete op;
    }
  });
}

absl::Status Fleet::Delete(const std::string& path) {
  Impl& m = *impl_;
  return m.OnLoop([&m, path](std::promise<absl::Status>* done) {
    auto* op = new AdminOp{done, path, "", m.admin};
    int rc = zoo_adelete(m.admin, path.c_str(), -1, DeleteDone, op);
    if (rc != ZOK) {
      done->set_value(RcStatus(rc, "delete " + path));
      delete op;
    }
  });
}

}  // namespace agent::testing
