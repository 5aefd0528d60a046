/*
 * Read-only API handlers for all profiles, enabled-profile quotas and spend history, plus the
 * cache that keeps encoded history bodies. A history body is cached under days/name together with
 * a stamp built from the service's history stamp and the current minute. A cached body is
 * therefore reused only until either of those changes.
 */
#include <charconv>

#include "internal/core/controller/api/api.hpp"
#include "internal/core/controller/api/dto/dto.hpp"

namespace quotarium::api {

void Controller::handleAPIProfiles(http::ResponseWriter& w, http::Request& r) const {
  auto profiles = svc->GetAllProfiles(r.ctx);
  if (!profiles) {
    log->Error("handleAPIProfiles: failed", {"error", profiles.error()});
    writeJSONError(w, 500, "failed to load profiles");
    return;
  }
  writeJSON(w, dto::Edges<dto::Profile>{dto::ProfilesFromDomain(std::move(*profiles))});
}

void Controller::handleAPIQuotas(http::ResponseWriter& w, http::Request& r) const {
  auto profiles = svc->GetEnabledProfiles(r.ctx);
  if (!profiles) {
    log->Error("handleAPIQuotas: failed", {"error", profiles.error()});
    writeJSONError(w, 500, "failed to load quotas");
    return;
  }
  writeJSON(w, dto::Edges<dto::Profile>{dto::ProfilesFromDomain(std::move(*profiles))});
}

void Controller::handleAPIHistory(http::ResponseWriter& w, http::Request& r) const {
  // Defaults to 35 days. The parse is strict: "7" passes, while "7d", "+7", "0" and "401" all
  // answer 400.
  int days = 35;
  if (auto text = http::QueryValue(r.query, "days")) {
    int n = 0;
    auto res = std::from_chars(text->data(), text->data() + text->size(), n);
    if (res.ec != std::errc() || res.ptr != text->data() + text->size() || n < 1 || n > 400) {
      writeJSONError(w, 400, "days must be a whole number from 1 to 400");
      return;
    }
    days = n;
  }
  std::string name = r.Param("name");
  // A stamp that could not be read only means no cache: the answer is made anew.
  std::string stamp;
  if (auto s = svc->HistoryStamp(r.ctx); s && !s->empty()) {
    // Appending the minute since the epoch expires cached bodies at each minute boundary, even
    // while the service stamp stays the same.
    auto minute = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch());
    stamp = *s + "/" + std::to_string(minute.count());
  }
  // Example: days 35 and name "alpha" give the key "35/alpha"; an empty name gives "35/".
  const std::string key = std::to_string(days) + "/" + name;
  auto send = [&w](const std::string& body) {
    w.Headers().Set("Content-Type", "application/json");
    (void)w.Write(body);
  };
  // On a hit, the service is not called at all.
  if (auto body = historyCache->Find(key, stamp)) return send(*body);
  auto history = svc->GetHistory(r.ctx, days, name);
  if (!history) {
    // A 404 only applies when a name was given and the error text ends with the not-found phrase
    // for that name. Anything else is logged and answered with 500.
    if (!name.empty() && history.error().Message().ends_with("profile not found: " + name)) {
      writeJSONError(w, 404, history.error().Message());
      return;
    }
    log->Error("handleAPIHistory: failed", {"error", history.error()});
    writeJSONError(w, 500, "failed to load history");
    return;
  }
  dto::Edges<dto::History> out;
  out.edges.reserve(history->size());
  for (auto& h : *history) out.edges.push_back({std::move(h.Name), std::move(h.Points), std::move(h.Projection)});
  auto body = std::make_shared<const std::string>(encodeJSON(out));
  // A body is stored only when a stamp was obtained, so it can be checked on the next lookup.
  if (!stamp.empty()) historyCache->Put(key, stamp, body);
  send(*body);
}

// Linear scan that needs both key and stamp to match. An empty stamp never hits.
std::shared_ptr<const std::string> HistoryCache::Find(const std::string& key, const std::string& stamp) const {
  if (stamp.empty()) return nullptr;  // no stamp, nothing to compare
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.key == key && e.stamp == stamp) return e.body;
  }
  return nullptr;
}

void HistoryCache::Put(const std::string& key, const std::string& stamp, std::shared_ptr<const std::string> body) {
  std::lock_guard lock(mu_);
  // Drops any older body for this key and every entry made under another stamp, so the cache only
  // ever holds answers from one stamp. When it is still full, the oldest entry (the front) is
  // evicted.
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key || e.stamp != stamp; });
  if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
  entries_.push_back({key, stamp, std::move(body)});
}

}  // namespace quotarium::api
