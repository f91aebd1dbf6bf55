#include "ui/host_list.h"

#include <algorithm>

#include "core/unicode.h"

namespace ui {

void request_host_list(AppState& s) {
  if (s.demo) return;
  (void)s.api->requests.send(api::request::ListHosts{s.config.server_url, s.config.session_id, s.config.peer_id});
}

api::Host clone_host(const api::Host& host) { return host; }

std::vector<api::Host> filter_hosts(const std::vector<api::Host>& hosts, std::string_view search_lower) {
  std::vector<api::Host> out;
  for (const auto& h : hosts)
    if (search_lower.empty() || core::unicode_lower(h.name).find(search_lower) != std::string::npos)
      out.push_back(clone_host(h));
  return out;
}

std::vector<api::Host> visible_hosts(const AppState& s) {
  std::vector<api::Host> out;
  for (const auto& h : s.hosts)
    if (!h.is_self && h.peer_id != s.config.peer_id) out.push_back(clone_host(h));
  // std::string compares as unsigned bytes (char_traits<char>::lt), a prefix first.
  std::stable_sort(out.begin(), out.end(), [](const api::Host& a, const api::Host& b) {
    if (a.online != b.online) return a.online;
    return a.name < b.name;
  });
  return out;
}

}  // namespace ui
