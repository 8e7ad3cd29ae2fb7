/*
 * Runs every simulated miner as its own listening socket on one shared Asio io_context, with that
 * miner's acceptor, retry timer, model and sessions all bound to the miner's strand. Miner::accept
 * keeps one accept pending and wraps each accepted socket in a Session, which it keeps in the
 * miner's most-recently-used list; when the list is full it closes the least recently used. A
 * Session reads bytes into RequestParser, passes each complete request to SimMiner::handle with
 * the current simulated time, and writes that answer before it parses the next request. SimServer
 * builds and binds all miners in its constructor, and run() then posts the first accepts and
 * drives the io_context on several threads until a signal or stop().
 */
#include "sim/server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <list>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>

#include "sim/sim_miner.h"

namespace tallyrig::sim {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

// Simulated seconds since start, running `speed` times faster than the steady clock.
class SimClock {
 public:
  // start_ is taken when the clock is built inside Impl, so simulated time 0 is server
  // construction. With speed 60, two real seconds read as 120 simulated seconds.
  explicit SimClock(double speed) : speed_(speed), start_(std::chrono::steady_clock::now()) {}
  double now() const {
    const std::chrono::duration<double> real = std::chrono::steady_clock::now() - start_;
    return real.count() * speed_;
  }

 private:
  double speed_;
  std::chrono::steady_clock::time_point start_;
};

// Gives each miner a distinct seed that is still reproducible from the run seed and its index.
// Index 0 leaves the run seed unchanged before it is fed to SplitMix64.
std::uint64_t mix(std::uint64_t seed, std::uint64_t index) {
  SplitMix64 g(seed ^ (index * 0xD1B54A32D192ED03ULL));
  return g();
}

class Session;

struct Miner {
  // The acceptor and retry timer take the strand as their executor, so their handlers run
  // serialized with the sessions. strand is declared first, so it is initialized before them. The
  // model gets clock.now() so its boot time is measured in simulated seconds.
  Miner(asio::io_context& io, const MinerSpec& shape, int index, std::uint64_t seed,
        const SimClock& clock)
      : strand(asio::make_strand(io)),
        acceptor(strand),
        retry(strand),
        model(*shape.profile, shape.firmware, index, seed, clock.now()),
        clock(clock) {}

  void accept();
  void touch(Session& s);
  void forget(Session& s);
  void close_idle_except(const Session* keep);

  Strand strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  SimMiner model;
  const SimClock& clock;
  // The list owns the sessions. A std::list keeps each Session's lru_pos iterator valid while
  // other entries are spliced or erased.
  std::list<std::shared_ptr<Session>> sessions;  // most recently used first
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Miner& miner, tcp::socket socket) : miner_(miner), socket_(std::move(socket)) {}

  void start() { read(); }
  // A session that is part-way through a request, or still writing a reply, is not idle, so
  // close_idle_except leaves it open.
  bool idle() const { return !closed_ && !writing_ && parser_.buffered() == 0; }

  void close() {
    if (closed_) return;
    // self keeps this Session alive through forget(), which erases the list's shared_ptr and may
    // drop the last other owner. closed_ is set first, so read and write handlers that finish with
    // an error afterwards return at once.
    auto self = shared_from_this();
    closed_ = true;
    error_code ec;
    socket_.close(ec);
    miner_.forget(*this);
  }

  // Set by Miner::accept right after push_front and before start(). It stays valid until forget()
  // erases the node.
  std::list<std::shared_ptr<Session>>::iterator lru_pos;

 private:
  void read() {
    // The handler holds a shared_ptr, so the Session outlives the pending read even after it
    // leaves the miner's list.
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->on_read(ec, n);
                            });
  }

  void on_read(error_code ec, std::size_t n) {
    if (closed_) return;
    if (ec) {
      close();
      return;
    }
    // While hanging, received bytes are thrown away unparsed. Reading continues only so that EOF
    // or a socket error still reaches close().
    if (hanging_) {  // a miner that never answers still notices the peer closing
      read();
      return;
    }
    parser_.feed(std::string_view(buf_.data(), n));
    process();
  }

  // Answers the buffered requests one at a time; reads more when none is complete.
  void process() {
    // The loop ends after any write is started. Pipelined requests stay buffered in parser_ until
    // the write handler calls process() again, so replies go out one at a time and in order.
    while (!closed_ && !writing_) {
      switch (parser_.parse()) {
        case RequestParser::Status::kIncomplete:
          read();
          return;
        case RequestParser::Status::kComplete:
          break;
        case RequestParser::Status::kBadRequest:
          return fail(400, "Server unable to understand request due to invalid syntax");
        case RequestParser::Status::kHeadersTooLarge:
          return fail(431, "Header fields are too long for server to interpret");
        case RequestParser::Status::kUriTooLong:
          return fail(414, "URI is too long for server to interpret");
        // An oversized body closes the connection without any reply, unlike the other parse
        // errors, which send a status first.
        case RequestParser::Status::kBodyTooLarge:
          close();
          return;
      }
      // Moves this connection to the front before handling, so the one just used is the last to be
      // evicted.
      miner_.touch(*this);
      // Every handler of this session runs on the miner's strand, because the socket was created
      // on it. Calls into the shared model are therefore serialized without a lock.
      Outcome out = miner_.model.handle(parser_.take(), miner_.clock.now());
      switch (out.disposition) {
        case Disposition::kDrop:
          close();
          return;
        case Disposition::kHang:
          hanging_ = true;
          read();
          return;
        case Disposition::kReply:
        case Disposition::kReplyThenClose:
          write(serialize(out.response), out.disposition == Disposition::kReplyThenClose);
          // After a restart, this connection closes once its reply is written, and the miner's
          // other idle connections are closed now. Connections still mid-request or mid-write are
          // left open.
          if (out.restarted) miner_.close_idle_except(this);
          return;
      }
    }
  }

  void fail(int status, const char* text) {
    // Every parse-error reply is sent with close_after set, so the connection ends after the
    // status page.
    write(serialize(HttpResponse{status, "text/html", text, false, false, ""}), true);
  }

  void write(std::string bytes, bool close_after) {
    writing_ = true;
    // out_ keeps the bytes alive for the whole async_write. writing_ stops process() from starting
    // a second write meanwhile.
    out_ = std::move(bytes);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), close_after](error_code ec, std::size_t) {
                        // On success without close_after, process() resumes, so requests that
                        // arrived during the write are answered next.
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec || close_after) {
                          self->close();
                          return;
                        }
                        self->process();
                      });
  }

  Miner& miner_;
  tcp::socket socket_;
  std::array<char, 4096> buf_;
  RequestParser parser_;
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
  bool hanging_ = false;
};

void Miner::accept() {
  // The socket is created on the strand, so its session's handlers share the miner's
  // serialization.
  auto socket = std::make_shared<tcp::socket>(strand);
  acceptor.async_accept(*socket, [this, socket](error_code ec) {
    // The acceptor was closed or cancelled, so no further accept is issued.
    if (ec == asio::error::operation_aborted) return;
    if (ec) {  // out of descriptors or similar: try again shortly instead of spinning
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](error_code wait_ec) {
        if (!wait_ec) accept();
      });
      return;
    }
    model.connection_accepted();
    // With kMaxOpenSockets already open, the back of the list, which is the least recently used,
    // is closed before the new one is added. This keeps the count at that limit.
    if (sessions.size() >= kMaxOpenSockets) sessions.back()->close();
    error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(*this, std::move(*socket));
    sessions.push_front(session);
    // lru_pos must be set before start(), because the first read may already touch or forget the
    // session.
    session->lru_pos = sessions.begin();
    session->start();
    // Re-arms at once, so one accept is always pending while the acceptor is open.
    accept();
  });
}

// splice relinks the node instead of copying it, so lru_pos stays valid after the move to the
// front.
void Miner::touch(Session& s) { sessions.splice(sessions.begin(), sessions, s.lru_pos); }

// Erasing drops the list's shared_ptr; Session::close holds its own reference while this runs.
void Miner::forget(Session& s) { sessions.erase(s.lru_pos); }

void Miner::close_idle_except(const Session* keep) {
  // Sessions are collected first because close() erases them from sessions, which would break the
  // range-for over that list.
  std::vector<std::shared_ptr<Session>> idle;
  for (const auto& s : sessions) {
    if (s.get() != keep && s->idle()) idle.push_back(s);
  }
  for (const auto& s : idle) s->close();
}

}  // namespace

struct SimServer::Impl {
  // Without an explicit count, hardware_concurrency is clamped to 1..4: 16 cores give 4 threads,
  // and an unknown value of 0 gives 1. io is given the same concurrency hint.
  explicit Impl(const Options& o)
      : threads(o.threads > 0 ? o.threads
                              : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u))),
        io(threads),
        signals(io, SIGINT, SIGTERM),
        clock(o.speed) {
    // Without a seed, each run draws one from random_device and differs. With a seed, every
    // miner's random stream repeats.
    const std::uint64_t seed = o.seed ? *o.seed : std::random_device{}();
    const auto address = asio::ip::make_address(o.host);
    miners.reserve(o.miners.size());
    for (std::size_t i = 0; i < o.miners.size(); ++i) {
      auto m = std::make_unique<Miner>(io, o.miners[i], static_cast<int>(i), mix(seed, i), clock);
      // A positive base_port gives consecutive ports: base 4000 puts miner 2 on 4002. Port 0 lets
      // the system choose one, which ports() then reports.
      const int port = o.base_port > 0 ? o.base_port + static_cast<int>(i) : 0;
      error_code ec;
      const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
      m->acceptor.open(endpoint.protocol(), ec);
      // Each step runs only if the previous one succeeded. The first error throws with host and
      // port, and the miners already built are destroyed along with the partly built Impl.
      if (!ec) m->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) m->acceptor.bind(endpoint, ec);
      if (!ec) m->acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        throw std::runtime_error("cannot listen on " + o.host + ":" + std::to_string(port) +
                                 ": " + ec.message());
      }
      miners.push_back(std::move(m));
    }
  }

  int threads;
  asio::io_context io;
  asio::signal_set signals;
  SimClock clock;
  std::vector<std::unique_ptr<Miner>> miners;  // destroyed before io
};

SimServer::SimServer(const Options& options) : impl_(std::make_unique<Impl>(options)) {}

SimServer::~SimServer() = default;

std::vector<int> SimServer::ports() const {
  std::vector<int> out;
  out.reserve(impl_->miners.size());
  // Read from the bound acceptor, so with base_port 0 this is the port the system actually
  // assigned.
  for (const auto& m : impl_->miners) out.push_back(m->acceptor.local_endpoint().port());
  return out;
}

void SimServer::run() {
  // A SIGINT or SIGTERM stops the io_context. An error code, such as cancellation when the
  // signal_set is destroyed, does nothing.
  impl_->signals.async_wait([this](error_code ec, int) {
    if (!ec) stop();
  });
  // The first accept is posted onto each miner's strand, so it too runs serialized with that
  // miner's other handlers.
  for (auto& m : impl_->miners) asio::post(m->strand, [miner = m.get()] { miner->accept(); });
  std::vector<std::thread> workers;
  // The calling thread is one of the threads, so only threads − 1 workers are started. All of them
  // are joined before run() returns.
  for (int i = 1; i < impl_->threads; ++i) workers.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  for (auto& t : workers) t.join();
}

// Makes every thread's io.run() return; handlers still queued are not run.
void SimServer::stop() { impl_->io.stop(); }

}  // namespace tallyrig::sim
