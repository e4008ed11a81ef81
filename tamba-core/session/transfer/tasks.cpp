#include "tamba-core/session/transfer/tasks.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "tamba-proto/entry/entry.hpp"

namespace tamba::core::transfer {
namespace {

namespace v1 = proto::v1;

template <class T>
using Remote = Result<T, calls::RemoteError>;

calls::RemoteError errno_error(int err) { return calls::remote_err_local_io(std::strerror(err)); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Removes a download's temporary file unless it became the local file;
// also when the task is aborted where it waits.
struct PartGuard {
  std::filesystem::path path;
  bool created = false;
  ~PartGuard() { drop(); }
  void drop() {
    if (!created) return;
    created = false;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

// A blocking step on the pool; its own failure is "background task failed".
template <class F>
rt::Task<std::invoke_result_t<F&>> on_pool(F fn) {
  try {
    auto result = co_await rt::spawn_blocking(std::move(fn));
    co_return result;
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return calls::remote_err_local_io("background task failed");
  } catch (const std::exception&) {
    co_return calls::remote_err_local_io("background task failed");
  }
}

// Progress at most once per 150 ms; the first 150 ms after the accept.
struct Pacer {
  rt::Clock& clock;
  rt::Clock::TimePoint last = clock.now();
  bool due() {
    const auto now = clock.now();
    if (now - last < kTransferProgressEvery) return false;
    last = now;
    return true;
  }
};

std::span<const std::uint8_t> view(const proto::Bytes& b) { return {b.data(), b.size()}; }

Open open_for(std::string service, proto::Bytes payload) {
  Open o;
  o.service = std::move(service);
  o.window = mux::kStreamWindow;
  o.payload = std::move(payload);
  return o;
}

// File bytes are read a block at a time and sent as slices of it, so a
// piece costs no read call and no allocation of its own. A block is the
// stream window: what is read ahead is no more than may be in flight.
constexpr std::size_t kReadBlock = mux::kStreamWindow;
// Blocks whose pieces are all acknowledged are read into again; more are
// made while many are in flight.
constexpr std::size_t kSpareBlocks = 16;

struct Source {
  Fd fd;
  proto::Bytes buffer;
  std::uint64_t size = 0;
  proto::Bytes block;  // the file's bytes read last, from `block_at`
  std::uint64_t block_at = 0;
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> blocks;
};

rt::Task<Remote<Source>> open_source(UploadSource source) {
  if (auto* bytes = std::get_if<proto::Bytes>(&source)) {
    Source s;
    s.buffer = *bytes;
    s.size = bytes->size();
    co_return s;
  }
  const auto path = std::get<std::filesystem::path>(source);
  // Named, not a temporary inside the co_await: GCC 12 destroys such
  // temporaries twice.
  auto open_file = [path]() -> Remote<Source> {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno_error(errno);
    if (S_ISDIR(st.st_mode)) return errno_error(EISDIR);
    Source s;
    s.fd = std::move(fd);
    s.size = static_cast<std::uint64_t>(st.st_size);
    return s;
  };
  auto opened = co_await on_pool(std::move(open_file));
  co_return opened;
}

// A block nothing reads any more (its pieces were acknowledged and
// dropped), or a new one.
std::shared_ptr<std::vector<std::uint8_t>> free_block(Source& s) {
  for (auto& b : s.blocks) {
    if (b.use_count() == 1) {
      // Pairs with the release of the last other owner.
      std::atomic_thread_fence(std::memory_order_acquire);
      return b;
    }
  }
  auto b = std::make_shared<std::vector<std::uint8_t>>(kReadBlock);
  if (s.blocks.size() < kSpareBlocks) s.blocks.push_back(b);
  return b;
}

// Reads the block at `at`: as much of it as the file still has.
Remote<void> read_block(Source& s, std::uint64_t at) {
  auto b = free_block(s);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, s.size - at));
  std::size_t got = 0;
  while (got < want) {
    const ssize_t r =
        ::pread(s.fd.get(), b->data() + got, want - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno_error(errno);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  s.block = proto::Bytes(std::shared_ptr<const void>(b), b->data(), got);
  s.block_at = at;
  return Unit{};
}

// The next piece of at most `n` bytes; a file that ends early is an error.
Remote<proto::Bytes> next_piece(Source& s, std::uint64_t at, std::size_t n) {
  if (s.fd.get() < 0) return s.buffer.slice(static_cast<std::size_t>(at), n);
  if (at < s.block_at || at + n > s.block_at + s.block.size()) {
    if (auto read = read_block(s, at); !read) return std::move(read).error();
    if (s.block.size() < n)
      return calls::remote_err_local_io("the file got shorter while it was sent");
  }
  return s.block.slice(static_cast<std::size_t>(at - s.block_at), n);
}

// A stream that ended well before the whole file was sent carries no
// error of its own.
calls::RemoteError upload_error(const mux::StreamError& e) {
  if (e.code.empty() && e.text.empty()) {
    return calls::RemoteError{"disconnected", "the computer ended the upload early"};
  }
  return calls::remote_error_of(e);
}

rt::Task<Remote<std::string>> upload(const TransferEnv& env, std::uint64_t id,
                                     std::string device_id, UploadSource source, std::string name,
                                     std::string folder) {
  auto opened_source = co_await open_source(std::move(source));
  if (!opened_source) co_return std::move(opened_source).error();
  Source src = std::move(opened_source).value();
  env.table->set_total(id, src.size);

  v1::FsWriteRequest req;
  req.name = std::move(name);
  req.size = src.size;
  req.dir = folder;
  std::string feature = folder.empty() ? "upload" : "file_ops";
  Open open = open_for("fs.write", proto::Bytes(proto::encode_fs_write_request(req)));
  auto started = co_await calls::remote_stream_start(env.sink, *env.clock, std::move(device_id),
                                                     std::move(open), std::move(feature));
  if (!started) co_return std::move(started).error();
  mux::StreamHandle stream = std::move(started->stream);
  if (auto nothing = proto::decode_empty_record(view(started->payload)); !nothing) {
    co_return calls::remote_err_bad_request(nothing.error().to_string());
  }

  Pacer pacer{*env.clock};
  std::uint64_t sent = 0;
  while (sent < src.size) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kTransferPiece, src.size - sent));
    auto piece = next_piece(src, sent, n);
    if (!piece) co_return std::move(piece).error();
    auto written = co_await stream.write(std::move(piece).value());
    if (!written) co_return upload_error(written.error());
    sent += n;
    if (pacer.due()) env.table->set_done(id, sent);
  }
  if (auto fin = stream.finish(); !fin) co_return upload_error(fin.error());
  auto ended = co_await rt::timeout(*env.clock, calls::kRemoteAnswerWait, stream.result());
  if (!ended) co_return calls::remote_err_timeout();
  if (!*ended) co_return calls::remote_error_of(ended->error());
  auto entry = proto::decode_fs_entry(view(ended->value()));
  if (!entry) co_return calls::remote_err_bad_request(entry.error().to_string());
  co_return std::move(entry->path);
}

// Pieces that have already arrived are written together, in one gathered
// write of at most this many pieces or bytes.
constexpr std::size_t kWriteBatchPieces = 64;
constexpr std::size_t kWriteBatchBytes = std::size_t{1} << 20;

Remote<void> write_all(int fd, const std::vector<proto::Bytes>& pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const auto& p : pieces) {
    if (!p.empty()) iov.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    const ssize_t w = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno_error(errno);
    // Past what was written, into the piece it ended in.
    for (auto left = static_cast<std::size_t>(w); left > 0;) {
      iovec& v = iov[first];
      const std::size_t n = std::min(left, v.iov_len);
      v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + n;
      v.iov_len -= n;
      left -= n;
      if (v.iov_len == 0) ++first;
    }
  }
  return Unit{};
}

// Never replaces a file that appeared at the local path meanwhile.
Remote<void> move_into_place(const std::filesystem::path& part,
                             const std::filesystem::path& local) {
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, local.c_str(), RENAME_NOREPLACE) == 0) {
    return Unit{};
  }
  if (errno == EEXIST) return calls::remote_err_local_io(local.string() + " already exists");
  return errno_error(errno);
}

rt::Task<Remote<void>> download(const TransferEnv& env, std::uint64_t id, std::string device_id,
                                std::string remote_path, std::filesystem::path local,
                                PartGuard& guard) {
  v1::FsReadRequest req;
  req.path = std::move(remote_path);
  Open open = open_for("fs.read", proto::Bytes(proto::encode_fs_read_request(req)));
  auto started = co_await calls::remote_stream_start(env.sink, *env.clock, std::move(device_id),
                                                     std::move(open));
  if (!started) co_return std::move(started).error();
  mux::StreamHandle stream = std::move(started->stream);
  auto entry = proto::decode_fs_entry(view(started->payload));
  if (!entry) co_return calls::remote_err_bad_request(entry.error().to_string());
  const std::uint64_t total = entry->size;
  env.table->set_total(id, total);

  const auto part = guard.path;
  // Only a file made here is written, renamed or removed: whatever stands
  // at the part's path (a file, a link, a link to nothing) is the user's.
  auto create = [part, local, table = env.table, id]() -> Remote<Fd> {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(local, ec))) {
      return calls::remote_err_local_io(local.string() + " already exists");
    }
    Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0 && errno == EEXIST) {
      return calls::remote_err_local_io(part.string() + " already exists");
    }
    if (fd.get() < 0) return errno_error(errno);
    if (!table->hold_part(id, part)) {  // cancelled meanwhile
      ::unlink(part.c_str());
      return calls::remote_err_local_io("cancelled");
    }
    return fd;
  };
  auto created = co_await on_pool(std::move(create));
  if (!created) co_return std::move(created).error();
  guard.created = true;
  Fd out = std::move(created).value();

  Pacer pacer{*env.clock};
  std::uint64_t received = 0;
  std::vector<proto::Bytes> pieces;
  for (;;) {
    mux::StreamItem item = co_await stream.recv();
    // The piece, and those that arrived behind it, go out in one write.
    std::size_t bytes = 0;
    pieces.clear();
    while (auto* data = std::get_if<proto::Bytes>(&item)) {
      bytes += data->size();
      pieces.push_back(std::move(*data));
      if (pieces.size() == kWriteBatchPieces || bytes >= kWriteBatchBytes) break;
      auto more = stream.try_recv();
      if (!more) break;
      item = std::move(*more);
    }
    if (!pieces.empty()) {
      // The computer announced the size; bytes past it are not the file,
      // and are never written.
      if (bytes > total - received) {
        co_return calls::RemoteError{"bad_request", "the file got longer while it was received"};
      }
      if (auto w = write_all(out.get(), pieces); !w) co_return std::move(w).error();
      received += bytes;
      stream.consumed(bytes);
      if (pacer.due()) env.table->set_done(id, received);
    }
    if (std::holds_alternative<mux::StreamFin>(item)) break;
    if (auto* end = std::get_if<StreamEnd>(&item)) {
      if (!end->error.empty() || !end->error_code.empty())
        co_return calls::remote_error_from_end(*end);
      co_return calls::RemoteError{"disconnected", "the link closed"};  // ended without its fin
    }
  }
  // The computer announced the size; fewer bytes is not the file.
  if (received < total) {
    co_return calls::RemoteError{"bad_request", "the file got shorter while it was received"};
  }
  if (::close(out.release()) != 0) co_return errno_error(errno);
  auto move = [part, local, table = env.table, id] {
    auto moved = move_into_place(part, local);
    if (moved) table->release_part(id);
    return moved;
  };
  auto moved = co_await on_pool(std::move(move));
  if (!moved) co_return std::move(moved).error();
  guard.created = false;  // it is the local file now
  env.table->set_done(id, received);
  stream.close(StreamEnd{});
  co_return Unit{};
}

}  // namespace

std::filesystem::path transfer_part_path(const std::filesystem::path& local) {
  return std::filesystem::path(local.string() + ".part");
}

rt::Task<> remote_upload_task(TransferEnv env, std::uint64_t id, std::string device_id,
                              UploadSource source, std::string name, std::string folder) {
  auto result = co_await upload(env, id, std::move(device_id), std::move(source), std::move(name),
                                std::move(folder));
  env.table->finish_upload(id, result);
}

rt::Task<> remote_download_task(TransferEnv env, std::uint64_t id, std::string device_id,
                                std::string remote_path, std::filesystem::path local_path) {
  PartGuard guard{transfer_part_path(local_path)};
  auto result = co_await download(env, id, std::move(device_id), std::move(remote_path),
                                  std::move(local_path), guard);
  guard.drop();  // a failed download leaves no temporary file behind
  env.table->finish_download(id, result);
}

}  // namespace tamba::core::transfer
