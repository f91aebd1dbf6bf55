#include "host/relay_joins.h"

#include <algorithm>

#include "api/http_client.h"
#include "api/relay_connect.h"
#include "core/json_record.h"
#include "core/thread_start.h"

namespace host {

PendingSource relay_source(const api::RelayOffer& offer) {
  // Marked by kind, so that no requester's name can pass for a relay's address.
  PendingSource source;
  source.requester = offer.from_name.empty() ? "relay " + offer.relay : "from " + offer.from_name;
  return source;
}

PendingClock::time_point relay_first_bytes(PendingClock::time_point started, PendingClock::time_point joined) {
  const auto round_trip = std::clamp<PendingClock::duration>(joined - started, PendingClock::duration::zero(),
                                                              kRelayRoundTripCeiling);
  return joined + round_trip;
}

std::optional<api::RelayOffer> RelayOfferQueue::push(api::RelayOffer offer, PendingClock::time_point now) {
  std::optional<api::RelayOffer> dropped;
  if (offers_.size() >= capacity_) {
    if (auto token = queue_.victim()) dropped = take(*token);
  }
  const std::uint64_t token = next_token_++;
  queue_.add(token, relay_source(offer), now);
  offers_.emplace(token, std::move(offer));
  return dropped;
}

std::optional<api::RelayOffer> RelayOfferQueue::pop() {
  auto token = queue_.next();
  if (!token) return std::nullopt;
  return take(*token);
}

api::RelayOffer RelayOfferQueue::take(std::uint64_t token) {
  queue_.remove(token);
  auto it = offers_.find(token);
  api::RelayOffer offer = std::move(it->second);
  offers_.erase(it);
  return offer;
}

void RelayOfferQueue::clear() {
  queue_ = {};
  offers_.clear();
}

core::Result<std::unique_ptr<RelayJoins>> RelayJoins::start(RelayJoinOptions options) {
  std::unique_ptr<RelayJoins> joins(new RelayJoins(std::move(options)));
  // Signed out, the road never polls.
  if (joins->options_.session_token.empty()) return joins;
  RelayJoins* self = joins.get();
  auto thread = core::start_thread([self] { self->poll_loop(); });
  QM_TRY(thread);
  joins->poll_thread_ = std::move(*thread);
  return joins;
}

RelayJoins::~RelayJoins() { stop(); }

void RelayJoins::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    offers_.clear();
  }
  wake_.notify_all();
  stop_poll_.request_stop();
  if (poll_thread_.joinable()) poll_thread_.join();
  std::vector<std::thread> joiners;
  {
    std::lock_guard lock(mu_);
    joiners.swap(join_threads_);
  }
  for (std::thread& t : joiners) t.join();
}

void RelayJoins::poll_loop() {
  api::HttpSettings http;
  http.connect_timeout = std::chrono::seconds(30);
  http.total_timeout = std::chrono::seconds(10);
  http.stop = stop_poll_.get_token();
  api::HttpAgent agent(http);
  std::string base = options_.server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/v2/relay/poll";
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_for(lock, options_.poll_interval, [this] { return stopping_; })) return;
    }
    if (options_.may_poll && !options_.may_poll()) continue;
    api::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + options_.session_token}, {"Content-Type", "application/json"}};
    request.body = core::json::to_json(api::RelayPollRequest{options_.peer_id});
    std::vector<api::RelayOffer> offers;
    if (auto response = agent.send(request); response.ok() && response->status() < 400) {
      const std::string body = response->read_all();
      auto reply = core::json::parse<api::RelayPollResponse>(body);
      if (!response->failure() && reply.ok()) offers = std::move(reply->offers);
    }
    if (!offers.empty()) queue_offers(std::move(offers));
  }
}

void RelayJoins::queue_offers(std::vector<api::RelayOffer> offers) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  const PendingClock::time_point now = PendingClock::now();
  for (api::RelayOffer& offer : offers) {
    (void)offers_.push(std::move(offer), now);
    const std::size_t free = join_threads_.size() - joiners_busy_;
    if (offers_.size() > free && join_threads_.size() < kRelayPendingLimit) {
      if (auto thread = core::start_thread([this] { join_loop(); }); thread.ok()) join_threads_.push_back(std::move(*thread));
    }
  }
  wake_.notify_all();
}

void RelayJoins::join_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || offers_.size() > 0; });
    if (stopping_) return;
    api::RelayOffer offer = *offers_.pop();
    ++joiners_busy_;
    lock.unlock();
    const PendingClock::time_point started = PendingClock::now();
    auto socket = options_.connect_relay ? options_.connect_relay(offer.relay, offer.ticket)
                                         : api::connect_relay(offer.relay, offer.ticket, true);
    if (socket) options_.joined(std::move(socket), relay_source(offer), relay_first_bytes(started, PendingClock::now()));
    lock.lock();
    --joiners_busy_;
  }
}

}  // namespace host
