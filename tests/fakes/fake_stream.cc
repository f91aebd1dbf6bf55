#include "fakes/fake_stream.h"

#include <algorithm>

namespace fakes {

// One direction of the pair.
struct FakeStream::Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::uint8_t> bytes;  // guarded by mu
  bool writer_closed = false;      // guarded by mu
  bool reader_gone = false;        // guarded by mu
};

namespace {

void close_pipe_writer(FakeStream::Pipe& pipe) {
  std::lock_guard lock(pipe.mu);
  pipe.writer_closed = true;
  pipe.cv.notify_all();
}

void close_pipe_reader(FakeStream::Pipe& pipe) {
  std::lock_guard lock(pipe.mu);
  pipe.reader_gone = true;
}

}  // namespace

// Closes the end when its last handle goes.
struct FakeStream::Link {
  std::shared_ptr<Pipe> in;
  std::shared_ptr<Pipe> out;
  ~Link() {
    close_pipe_writer(*out);
    close_pipe_reader(*in);
  }
};

FakeStream::FakeStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
    : FakeStream(in, out, std::shared_ptr<Link>(new Link{in, out})) {}

FakeStream::FakeStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, std::shared_ptr<Link> link)
    : in_(std::move(in)), out_(std::move(out)), link_(std::move(link)) {}

FakeStream::~FakeStream() = default;

core::Result<std::size_t> FakeStream::read(std::span<std::uint8_t> dest) {
  std::size_t limit;
  std::optional<std::chrono::milliseconds> timeout;
  {
    std::lock_guard lock(mu_);
    if (read_error_) return *std::exchange(read_error_, std::nullopt);
    limit = max_read_;
    if (!read_sizes_.empty()) {
      limit = read_sizes_.front();
      read_sizes_.pop_front();
    }
    timeout = read_timeout_;
  }
  std::unique_lock lock(in_->mu);
  const auto ready = [&] { return !in_->bytes.empty() || in_->writer_closed; };
  if (!timeout) {
    in_->cv.wait(lock, ready);
  } else if (!in_->cv.wait_for(lock, *timeout, ready)) {
    return core::timed_out("recv: timed out");
  }
  const std::size_t n = std::min({dest.size(), limit, in_->bytes.size()});
  std::copy_n(in_->bytes.begin(), n, dest.begin());
  in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

core::Status FakeStream::write_all(std::span<const std::uint8_t> data) {
  {
    std::lock_guard lock(mu_);
    if (writes_until_error_) {
      if (*writes_until_error_ == 0) {
        writes_until_error_.reset();
        return *std::exchange(write_error_, std::nullopt);
      }
      --*writes_until_error_;
    }
    ++write_calls_;
    written_.insert(written_.end(), data.begin(), data.end());
  }
  std::lock_guard lock(out_->mu);
  if (out_->reader_gone) return core::io_error("broken pipe");
  if (out_->writer_closed) return core::io_error("write after close");
  out_->bytes.insert(out_->bytes.end(), data.begin(), data.end());
  out_->cv.notify_all();
  return {};
}

void FakeStream::set_max_read(std::size_t n) {
  std::lock_guard lock(mu_);
  max_read_ = std::max<std::size_t>(n, 1);
}

void FakeStream::set_read_sizes(std::vector<std::size_t> sizes) {
  std::lock_guard lock(mu_);
  read_sizes_.assign(sizes.begin(), sizes.end());
}

void FakeStream::set_next_read_error(core::Error error) {
  std::lock_guard lock(mu_);
  read_error_ = std::move(error);
}

void FakeStream::fail_write_after(std::size_t ok_calls, core::Error error) {
  std::lock_guard lock(mu_);
  writes_until_error_ = ok_calls;
  write_error_ = std::move(error);
}

void FakeStream::writes_wait_after(std::size_t calls) {
  std::lock_guard lock(mu_);
  waits_from_call_ = write_calls_ + calls;
}

bool FakeStream::has_waited_for_room() const {
  std::lock_guard lock(mu_);
  return waits_from_call_ && write_calls_ >= *waits_from_call_;
}

void FakeStream::close_write() { close_pipe_writer(*out_); }

core::Status FakeStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  std::lock_guard lock(mu_);
  read_timeout_ = timeout;
  return {};
}

core::Status FakeStream::set_send_timeout(std::optional<std::chrono::milliseconds> timeout) {
  std::lock_guard lock(mu_);
  send_timeout_ = timeout;
  return {};
}

std::optional<std::chrono::milliseconds> FakeStream::send_timeout() const {
  std::lock_guard lock(mu_);
  return send_timeout_;
}

core::Status FakeStream::set_no_delay() { return {}; }
core::Status FakeStream::set_keep_alive(std::chrono::milliseconds) { return {}; }

core::Result<std::unique_ptr<engine::Stream>> FakeStream::second_handle() {
  return std::unique_ptr<engine::Stream>(new FakeStream(in_, out_, link_));
}

void FakeStream::shutdown() {
  close_write();
  close_pipe_writer(*in_);
  close_pipe_reader(*in_);
}

std::size_t FakeStream::write_calls() const {
  std::lock_guard lock(mu_);
  return write_calls_;
}

std::vector<std::uint8_t> FakeStream::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

std::pair<std::unique_ptr<FakeStream>, std::unique_ptr<FakeStream>> fake_stream_pair() {
  auto a_to_b = std::make_shared<FakeStream::Pipe>();
  auto b_to_a = std::make_shared<FakeStream::Pipe>();
  return {std::make_unique<FakeStream>(b_to_a, a_to_b), std::make_unique<FakeStream>(a_to_b, b_to_a)};
}

std::unique_ptr<FakeStream> fake_stream_reading(std::span<const std::uint8_t> bytes) {
  auto [peer, end] = fake_stream_pair();
  (void)peer->write_all(bytes);
  return std::move(end);  // dropping the peer closes its side
}

}  // namespace fakes
