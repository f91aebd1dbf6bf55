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

FakeStream::FakeStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
    : in_(std::move(in)), out_(std::move(out)) {}

FakeStream::~FakeStream() {
  close_write();
  std::lock_guard lock(in_->mu);
  in_->reader_gone = true;
}

core::Result<std::size_t> FakeStream::read(std::span<std::uint8_t> dest) {
  std::size_t limit;
  {
    std::lock_guard lock(mu_);
    if (read_error_) return *std::exchange(read_error_, std::nullopt);
    limit = max_read_;
    if (!read_sizes_.empty()) {
      limit = read_sizes_.front();
      read_sizes_.pop_front();
    }
  }
  std::unique_lock lock(in_->mu);
  in_->cv.wait(lock, [&] { return !in_->bytes.empty() || in_->writer_closed; });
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

void FakeStream::close_write() {
  std::lock_guard lock(out_->mu);
  out_->writer_closed = true;
  out_->cv.notify_all();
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
