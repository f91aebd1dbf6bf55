#include "api/api_worker.h"

#include <pthread.h>

#include <thread>

namespace api {

void api_worker_thread(core::Receiver<ApiRequest> requests, core::Sender<ApiReply> replies, RepaintRequest repaint,
                       std::stop_token stop) {
  // Serves every request for the life of the thread; the stop ends the exchange in progress too.
  HttpSettings settings;
  settings.stop = stop;
  HttpAgent agent(settings);
  for (;;) {
    // Sleeps until a request comes, the last sender goes (a request queued before it still runs)
    // or the worker is asked to stop: an idle worker never wakes.
    auto request = requests.recv(stop);
    if (!request) return;
    RequestClass cls = request_class(*request);
    ApiReply answer = api_dispatch(agent, std::move(*request));
    if (auto* err = std::get_if<reply::Error>(&answer)) err->request_class = cls;
    if (!replies.send(std::move(answer))) return;
    if (repaint) repaint();
  }
}

ApiWorkerEnds start_api_worker(RepaintRequest repaint) {
  auto [request_tx, request_rx] = core::channel<ApiRequest>();
  auto [reply_tx, reply_rx] = core::channel<ApiReply>();
  std::jthread worker([rx = std::move(request_rx), tx = std::move(reply_tx),
                       repaint = std::move(repaint)](std::stop_token stop) mutable {
    pthread_setname_np(pthread_self(), "api-worker");
    api_worker_thread(std::move(rx), std::move(tx), std::move(repaint), stop);
  });
  return ApiWorkerEnds{std::move(worker), std::move(request_tx), std::move(reply_rx)};
}

}  // namespace api
