#include "internal/core/controller/api/dto/dto.hpp"

#include "platform/json/parse.hpp"

namespace quotarium::api::dto {

Profile ProfileFromDomain(domain::Profile p) {
  return Profile{
      .ID = p.ID.IsNil() ? "" : p.ID.String(),
      .Name = std::move(p.Name),
      .AccountID = std::move(p.AccountID),
      .Enabled = p.Enabled,
      .MonthlySpendUSD = p.MonthlySpendUSD,
      .MonthlyLimitUSD = p.MonthlyLimitUSD,
      .UsagePercent = p.UsagePercent,
      .LastSync = std::move(p.LastSync),
      .LastSyncError = std::move(p.LastSyncError),
  };
}

std::vector<Profile> ProfilesFromDomain(std::vector<domain::Profile> list) {
  std::vector<Profile> out;
  out.reserve(list.size());
  for (auto& p : list) out.push_back(ProfileFromDomain(std::move(p)));
  return out;
}

void Write(platform::json::Writer& w, const Profile& p) {
  w.BeginObject();
  w.Key("id");
  w.String(p.ID);
  w.Key("name");
  w.String(p.Name);
  w.Key("account_id");
  w.String(p.AccountID);
  w.Key("enabled");
  w.Bool(p.Enabled);
  w.Key("monthly_spend_usd");
  w.Double(p.MonthlySpendUSD);
  w.Key("monthly_limit_usd");
  w.Double(p.MonthlyLimitUSD);
  w.Key("usage_percent");
  w.Double(p.UsagePercent);
  w.Key("last_sync");
  if (p.LastSync.IsZero()) {
    w.Null();
  } else {
    w.String(p.LastSync.ToRFC3339());
  }
  w.Key("last_sync_error");
  w.String(p.LastSyncError);
  w.EndObject();
}

void Write(platform::json::Writer& w, const ErrorEdge& e) {
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Key("message");
  w.String(e.Error.Message);
  w.EndObject();
  w.EndObject();
}

namespace {

bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::expected<CreateProfileRequest, platform::errors::Error> ReadCreateProfileRequest(std::string_view body) {
  auto value = platform::json::ParseFirst(body);
  if (!value) return std::unexpected(platform::errors::Wrap("json.Decode", value.error()));
  CreateProfileRequest req;
  if (value->is_null()) return req;  // "null" sets nothing
  if (!value->is_object()) return std::unexpected(platform::errors::New("json.Decode: a create request is an object"));
  for (const auto& [key, v] : value->items()) {
    std::string* dest = SameFold(key, "name") ? &req.Name : SameFold(key, "api_key") ? &req.APIKey : nullptr;
    if (!dest || v.is_null()) continue;
    if (!v.is_string()) {
      return std::unexpected(platform::errors::New("json.Decode: \"" + key + "\" must be a string"));
    }
    *dest = v.get<std::string>();
  }
  return req;
}

}  // namespace quotarium::api::dto
