// The API worker: the main window never waits for the server. It sends ApiRequests on a channel;
// one worker thread runs them one after the other on a single HTTP agent, sends each answer back
// on the reply channel in the same order and asks the window to repaint, so the answer shows in
// the next frame.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

#include "api/api_client.h"
#include "core/channel.h"

namespace api {

// Asks the window for a repaint; safe to call from any thread.
using RepaintRequest = std::function<void()>;

struct ApiWorkerEnds {
  // Declared first, so destroyed last: asks the worker to stop and joins it, so that no worker
  // thread is left running (and freeing its thread's data) while the process ends. The stop ends
  // the exchange in progress at once (its answer is dropped).
  std::jthread worker;
  core::Sender<ApiRequest> requests;  // copy it to wherever requests are sent from
  core::Receiver<ApiReply> replies;   // read without blocking, once per frame
};

// Creates both channels and starts the worker thread. The worker ends once every request sender
// is gone (queued requests are still run first), once the reply receiver is gone (after the
// exchange in progress, whose answer is dropped), or once it is asked to stop (queued requests are
// dropped and the exchange in progress ends at once).
ApiWorkerEnds start_api_worker(RepaintRequest repaint);

// The body of the worker thread; it also ends when `stop` is requested (an empty token never is).
void api_worker_thread(core::Receiver<ApiRequest> requests, core::Sender<ApiReply> replies, RepaintRequest repaint,
                       std::stop_token stop);

}  // namespace api
