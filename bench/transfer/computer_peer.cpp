/*
 * Answers stream messages for file reads and writes below one folder. `on` turns an open into an
 * entry in `streams_`, and later credit or data for that id moves it forward through `pump` or
 * `on_data`. Reads send views of a mapped file on the calling thread, while writes pass through
 * `jobs_` to a second thread that closes a finished upload and sends its end. `streams_` has no
 * lock, so calls to `on` must not overlap; `mu_` guards `jobs_` and `stopping_`. `send_` is called
 * from both threads.
 */
#include "bench/transfer/computer_peer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tamba-proto/wire/codec.hpp"

namespace tamba::bench {

using namespace tamba::core;
using namespace tamba::core::mux;
namespace v1 = tamba::proto::v1;
namespace fs = std::filesystem;
using tamba::proto::Bytes;

// The whole file mapped once: pieces are views of it, sealed where they lie.
struct FilePeer::Mapped {
  // Stays MAP_FAILED for an empty file, which is never mapped because mmap rejects a length of
  // zero.
  void* base = MAP_FAILED;
  std::size_t size = 0;
  ~Mapped() {
    if (base != MAP_FAILED) ::munmap(base, size);
  }
};

namespace {

// Below the folder: absolute parts and ".." never leave it.
std::optional<fs::path> inside(const fs::path& root, const std::string& path) {
  fs::path p = root;
  // "/a/./b" becomes root/a/b, while "a/../b" is refused even though it would end up inside. An
  // empty path gives the root itself.
  for (const auto& part : fs::path(path).relative_path()) {
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") p /= part;
  }
  return p;
}

Bytes entry_of(const fs::path& full, std::uint64_t size) {
  v1::FsEntry e;
  e.name = full.filename().string();
  e.path = full.string();
  e.kind = 1;
  e.size = size;
  return Bytes(tamba::proto::encode(e));
}

}  // namespace

// The thread starts in the initializer list, so `writer_` has to stay the last member: the mutex,
// the queue and `stopping_` must exist before write_loop uses them.
FilePeer::FilePeer(fs::path root, Send send)
    : root_(std::move(root)), send_(std::move(send)), writer_([this] { write_loop(); }) {}

// Joins before closing descriptors, since queued jobs still write to them. Jobs left over may
// still call `send_`, so whatever it refers to must outlive this object.
FilePeer::~FilePeer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  writer_.join();
  for (auto& [id, s] : streams_)
    if (s.fd >= 0) ::close(s.fd);
}

void FilePeer::queue(WriteJob job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void FilePeer::write_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
    // Stopping alone does not end the loop: it returns once the queue is empty, so pieces already
    // queued are still written.
    if (jobs_.empty()) return;
    WriteJob job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    const auto* p = job.data.data();
    for (std::size_t left = job.data.size(); left > 0;) {
      const ssize_t w = ::write(job.fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) break;  // the stored size tells the device
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    // Zero marks a plain data job. It cannot clash with an upload's id, because `on` ignores
    // stream 0.
    if (job.end != 0) {
      // Jobs run in order, so the pieces queued before this one have been handled and the size is
      // final.
      struct stat st {};
      (void)::fstat(job.fd, &st);
      ::close(job.fd);
      Envelope e;
      e.body.set_stream_end({}).payload =
          entry_of(job.target, static_cast<std::uint64_t>(st.st_size));
      send_control(job.end, std::move(e));
    }
    lk.lock();
  }
}

void FilePeer::on(const Envelope& env) {
  if (env.stream == 0) return;
  const std::uint32_t id = env.stream;
  if (const auto* open = env.body.open()) {
    if (open->service == "fs.read") return open_read(id, *open);
    if (open->service == "fs.write") return open_write(id, *open);
    return refuse(id, "unsupported", "no such service");
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (const auto* d = env.body.stream_data()) return on_data(it->second, *d);
  if (const auto* c = env.body.stream_credit()) return on_credit(it->second, *c);
  if (env.body.stream_end()) drop(id);
}

void FilePeer::send_control(std::uint32_t id, Envelope envelope) {
  envelope.stream = id;
  send_(std::move(envelope));
}

void FilePeer::refuse(std::uint32_t id, std::string code, std::string text) {
  Envelope e;
  e.body.set_stream_end(stream_end_of(code, text));
  send_control(id, std::move(e));
}

// Erasing the entry invalidates every Stream& to it, so a caller must not touch its own
// afterwards.
void FilePeer::drop(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (it->second.fd >= 0) ::close(it->second.fd);
  streams_.erase(it);
}

void FilePeer::open_read(std::uint32_t id, const v1::Open& open) {
  auto req = tamba::proto::decode_slice<v1::FsReadRequest>(open.payload.span());
  const auto full = req ? inside(root_, req->path) : std::nullopt;
  // A request that fails to decode, a refused path and a failed open all end as -1 and get the
  // same answer.
  const int fd = full ? ::open(full->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return refuse(id, "not_found", "no such file");
  }
  auto file = std::make_shared<Mapped>();
  file->size = static_cast<std::size_t>(st.st_size);
  // The mapping outlives the descriptor, so a read stream keeps `fd` at -1, by which on_data
  // ignores it.
  if (file->size > 0) file->base = ::mmap(nullptr, file->size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (file->size > 0 && file->base == MAP_FAILED) return refuse(id, "io", std::strerror(errno));

  Stream& s = streams_[id];
  s.id = id;
  s.file = std::move(file);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.send_limit = open.window;
  Envelope e;
  auto& accept = e.body.set_stream_accept({});
  accept.window = kStreamWindow;
  accept.payload = entry_of(*full, s.size);
  // The accept must go out before pump sends the first data.
  send_control(id, std::move(e));
  pump(s);
}

// Pieces within the device's credit, FIN after the last, the end once all
// of it is acknowledged.
void FilePeer::pump(Stream& s) {
  const auto* base = static_cast<const std::uint8_t*>(s.file->base);
  while (s.send_offset < s.size && s.send_offset < s.send_limit) {
    const std::uint64_t credit = s.send_limit - s.send_offset;
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>({kStreamPieceMax, s.size - s.send_offset, credit}));
    Envelope e;
    e.stream = s.id;
    auto& d = e.body.set_stream_data({});
    // The view shares ownership of the mapping, which therefore outlasts the stream's entry while
    // a piece is still held.
    d.data = Bytes(s.file, base + s.send_offset, n);
    d.offset = s.send_offset;
    // With 1000 bytes left, 600 of credit and a larger piece limit, n is 600 and the piece is
    // marked blocked.
    d.blocked = n == credit;
    send_(std::move(e));
    s.send_offset += n;
  }
  // FIN needs no credit, so an empty file gets it at once, at offset 0.
  if (s.send_offset == s.size && !s.fin_sent) {
    s.fin_sent = true;
    Envelope e;
    e.stream = s.id;
    auto& d = e.body.set_stream_data({});
    d.fin = true;
    d.offset = s.size;
    send_(std::move(e));
  }
  if (s.fin_sent && s.fin_acked && s.acked >= s.size) {
    Envelope e;
    e.body.set_stream_end({});
    send_control(s.id, std::move(e));
    drop(s.id);
  }
}

void FilePeer::on_credit(Stream& s, const v1::StreamCredit& credit) {
  if (!s.file) return;
  // Taking the maximum keeps a late, lower credit from moving anything back.
  s.send_limit = std::max(s.send_limit, credit.limit);
  s.acked = std::max(s.acked, credit.received);
  s.fin_acked = s.fin_acked || credit.fin;
  pump(s);
}

void FilePeer::open_write(std::uint32_t id, const v1::Open& open) {
  auto req = tamba::proto::decode_slice<v1::FsWriteRequest>(open.payload.span());
  const auto folder = req ? inside(root_, req->dir) : std::nullopt;
  if (!folder) return refuse(id, "not_found", "no such folder");
  // "a/b.txt" is stored as "b.txt"; "a/" has no filename and becomes "upload".
  const fs::path name = fs::path(req->name).filename();
  const fs::path target = *folder / (name.empty() ? fs::path("upload") : name);
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return refuse(id, "io", std::strerror(errno));

  Stream& s = streams_[id];
  s.id = id;
  s.fd = fd;
  s.target = target;
  s.window = s.grant = kStreamWindow;
  Envelope e;
  e.body.set_stream_accept({}).window = kStreamWindow;
  send_control(id, std::move(e));
}

void FilePeer::on_data(Stream& s, const StreamData& data) {
  if (s.fd < 0) return;
  const std::uint64_t end = data.offset + data.data.size();
  // With 100 received, a piece at 80 of 50 bytes skips 20 and queues 30. A piece starting past 100
  // is not stored, and `received` stays.
  if (end > s.received && data.offset <= s.received) {
    const auto skip = static_cast<std::size_t>(s.received - data.offset);
    queue({s.fd, data.data.slice(skip, data.data.size() - skip), 0, {}});
    // Counts bytes queued, not yet written, so credit can run ahead of the disk.
    s.received = end;
  }
  // The multiplexer's receiving rule: credit once a quarter of the window
  // is taken, the window doubled while the device says it is blocked.
  const std::uint64_t quarter = s.window / 4;
  if (data.blocked && s.window < kStreamWindowMax)
    s.window = std::min(s.window * 2, kStreamWindowMax);
  if (s.received - s.credited >= quarter || data.blocked || data.fin) {
    s.credited = s.received;
    // With a window of 400, credit falls due at 100 received and raises the limit to 500.
    s.grant = std::max(s.grant, s.received + s.window);
    Envelope e;
    auto& c = e.body.set_stream_credit({});
    c.limit = s.grant;
    c.received = s.received;
    c.fin = data.fin;
    send_control(s.id, std::move(e));
  }
  if (!data.fin) return;
  // The exchange hands the descriptor to the writer thread; otherwise drop would close it with
  // pieces still queued.
  queue({std::exchange(s.fd, -1), {}, s.id, s.target});
  drop(s.id);
}

}  // namespace tamba::bench
