// Requests to the cloud storages' APIs: the OAuth state of one connected storage (TokenSource),
// which hands out a valid access token and refreshes it when needed; one request with the bearer
// token, repeated once with a fresh token after a 401; the error of a refused request; and the two
// path helpers both storages use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/cloud_http.h"
#include "core/clock.h"
#include "core/json_node.h"
#include "core/result.h"
#include "drive/cloud_provider.h"
#include "drive/drive_storage.h"
#include "drive/oauth_exchange.h"

namespace drive {

// The OAuth state of one connected storage, shared (std::shared_ptr) by the sign-in and the storage
// built on it, and used by any number of threads.
//
// Locks: the access lock is held for the whole of a refresh, so concurrent callers wait for one
// exchange and then take its token; the refresh-token lock is taken only inside the access lock.
// The sink runs while the access lock is held (so it must not use this TokenSource).
class TokenSource {
 public:
  using RefreshSink = std::function<void(const std::string&)>;

  // `clock` gives the monotonic time of the access token's deadline; it must outlive the source.
  TokenSource(CloudProvider provider, std::string client_secret, std::string refresh_token, RefreshSink refresh_sink,
              core::Clock& clock = core::system_clock());

  const CloudProvider& provider() const { return provider_; }
  std::string refresh_token() const;

 private:
  friend void store_access_token(TokenSource& source, const OAuthTokens& tokens);
  friend core::Result<std::string> oauth_refresh(TokenSource& source, bool force);
  void store_locked(const std::string& token, std::uint64_t expires_in);  // access_mu_ held

  const std::string client_secret_;
  const CloudProvider provider_;
  const RefreshSink refresh_sink_;
  core::Clock& clock_;

  mutable std::mutex refresh_mu_;
  std::string refresh_token_;  // guarded by refresh_mu_

  std::mutex access_mu_;
  // The access token and the instant from which it counts as expired; guarded by access_mu_.
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> access_;
};

// Fills the access slot with the token, valid until now + max(expires_in - 60, 0) seconds; the
// refresh token is not touched.
void store_access_token(TokenSource& source, const OAuthTokens& tokens);

// A valid access token: the stored one while it is before its deadline (unless `force`), else a new
// one from the refresh grant (oauth_exchange_code). A refresh answer with a new, non-empty refresh
// token replaces the stored one and is told to the sink. A failed exchange is the result and
// leaves the stored access token as it was.
core::Result<std::string> oauth_refresh(TokenSource& source, bool force);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request with "Authorization: Bearer {token}" first and then the caller's headers. A reply of
// 401 is dropped and the request sent once more (with the same body) after a forced refresh.
//   - a failed refresh: its error, at once;
//   - no reply at all: Other "클라우드에 연결하지 못했습니다 ({})" with the transport failure's name;
//   - a status of 400 or above (a 401 of the second attempt included): cloud_error of the reply;
//   - else the reply, its body unread.
core::Result<api::CloudReply> cloud_authorized_request(TokenSource& source, api::CloudAgent& agent,
                                                       std::string_view method, const std::string& url,
                                                       const HeaderList& headers,
                                                       const std::optional<std::string>& body);

// cloud_authorized_request with "Content-Type: application/json" and the value written compactly
// (keys ascending) as its body, or no body. A 204 gives null without reading the body; any other
// reply is parsed whole (a reply that is not JSON: InvalidData with the parser's text).
core::Result<core::json::Node> cloud_json_request(TokenSource& source, api::CloudAgent& agent, std::string_view method,
                                                  const std::string& url, const core::json::Node* body);

// Reads the body of an error reply and maps its status:
//   401, 403 PermissionDenied "클라우드가 거절했습니다 ({status} {message})"; 404 NotFound "없는 파일입니다";
//   409, 412 AlreadyExists with the message; 507 Other "클라우드 저장 공간이 모자랍니다";
//   any other Other "클라우드 오류 {status} {message}".
// The message is error.message when that is a text, else error when that is a text, else empty.
core::Error cloud_error(api::CloudReply& reply);

// A reply body read into memory and parsed; not JSON (or a failed read): InvalidData.
core::Result<core::json::Node> read_json_reply(api::CloudReply& reply);

// The body of a reply as a ByteReader, read as it arrives; a connection lost on the way is an I/O
// error "내려받는 중 연결이 끊겼습니다 ({})".
std::unique_ptr<ByteReader> reply_reader(api::CloudReply reply);

// The path's segments joined with "/" (no leading or trailing "/"); empty for the top folder and
// for a path that split_storage_path refuses.
std::string join_cloud_path(std::string_view path);

struct ParentAndName {
  std::string parent;  // the first n - 1 segments joined with "/"; empty directly in the top folder
  std::string name;    // the last segment
  bool operator==(const ParentAndName&) const = default;
};
// The top folder: PermissionDenied "맨 위 폴더는 바꿀 수 없습니다"; a refused path: split_storage_path's error.
core::Result<ParentAndName> split_parent_name(std::string_view path);

}  // namespace drive
