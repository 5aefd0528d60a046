/*
 * Turns domain profiles, alerts and spend histories into the API's wire records, writes them as
 * JSON, and parses the bodies of the create-profile and thresholds requests. The conversions take
 * domain records by value and move their strings out. The Write overloads emit fields in a fixed
 * order, and the header's Edges/Edge templates call them once per item. Both readers parse only
 * the first JSON value of a body and return bad input as an error value rather than throwing.
 */
#include "internal/core/controller/api/dto/dto.hpp"

#include <algorithm>

#include "platform/json/parse.hpp"

namespace quotarium::api::dto {

// A nil ID becomes "" rather than the nil ID's text. The zero profile that the write handlers
// answer therefore carries an empty id.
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

// Reserves once, then moves each record through ProfileFromDomain, so the input list's strings are
// left moved-from.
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
  // A profile that has never synced gets JSON null here, not a formatted zero time.
  if (p.LastSync.IsZero()) {
    w.Null();
  } else {
    w.String(p.LastSync.ToRFC3339());
  }
  w.Key("last_sync_error");
  w.String(p.LastSyncError);
  w.EndObject();
}

// Nests the message two levels deep, as {"error":{"message":"..."}}. This is the same shape the
// ops controller writes by hand.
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

// ASCII case-insensitive equality. Sizes are compared first, and each byte is cast to unsigned
// char because std::tolower on a negative char is undefined.
bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// Example: {"NAME":"a","Api_Key":"k","x":1} gives Name "a" and APIKey "k". {"name":5} fails.
// {"name":null} or a missing key leaves the field empty, and the create handler then refuses it as
// required.
std::expected<CreateProfileRequest, platform::errors::Error> ReadCreateProfileRequest(std::string_view body) {
  auto value = platform::json::ParseFirst(body);
  if (!value) return std::unexpected(platform::errors::Wrap("json.Decode", value.error()));
  CreateProfileRequest req;
  // A body of "null" therefore yields an empty request, which the create handler rejects because
  // both fields are empty.
  if (value->is_null()) return req;  // "null" sets nothing
  if (!value->is_object()) return std::unexpected(platform::errors::New("json.Decode: a create request is an object"));
  for (const auto& [key, v] : value->items()) {
    // Picks the field to fill by case-folded key; any other key maps to nullptr.
    std::string* dest = SameFold(key, "name") ? &req.Name : SameFold(key, "api_key") ? &req.APIKey : nullptr;
    // Unknown keys and null values are skipped without error.
    if (!dest || v.is_null()) continue;
    if (!v.is_string()) {
      return std::unexpected(platform::errors::New("json.Decode: \"" + key + "\" must be a string"));
    }
    *dest = v.get<std::string>();
  }
  return req;
}

// Positional initialisation, so the argument order must follow the field order of Alert in the
// header.
Alert AlertFromDomain(domain::AlertEvent e) {
  return Alert{e.ID.String(),      std::move(e.Profile),  std::move(e.PeriodStart),
               e.ThresholdPercent, e.UsagePercent,        e.SpendUSD,
               e.LimitUSD,         std::move(e.FiredAt),  std::move(e.State),
               e.Attempts,         std::move(e.LastError)};
}

void Write(platform::json::Writer& w, const Alert& a) {
  w.BeginObject();
  w.Key("id");
  w.String(a.ID);
  w.Key("profile");
  w.String(a.Profile);
  w.Key("period_start");
  w.String(a.PeriodStart);
  w.Key("threshold_percent");
  w.Double(a.ThresholdPercent);
  w.Key("usage_percent");
  w.Double(a.UsagePercent);
  w.Key("spend_usd");
  w.Double(a.SpendUSD);
  w.Key("limit_usd");
  w.Double(a.LimitUSD);
  w.Key("fired_at");
  // FiredAt is written raw, as whatever its own MarshalJSON produces, rather than through String.
  w.Raw(*a.FiredAt.MarshalJSON());
  w.Key("state");
  w.String(a.State);
  w.Key("attempts");
  w.Int(a.Attempts);
  w.Key("last_error");
  w.String(a.LastError);
  w.EndObject();
}

void Write(platform::json::Writer& w, const History& h) {
  w.BeginObject();
  w.Key("name");
  w.String(h.Name);
  w.Key("points");
  w.BeginArray();
  for (const auto& p : h.Points) {
    w.BeginObject();
    w.Key("t");
    w.Raw(*p.At.MarshalJSON());
    w.Key("spend_usd");
    w.Double(p.SpendUSD);
    w.Key("limit_usd");
    w.Double(p.LimitUSD);
    w.EndObject();
  }
  w.EndArray();
  w.Key("projection");
  // An absent projection is written as null; a present one is written as an object of four fields.
  if (!h.Projection) {
    w.Null();
  } else {
    w.BeginObject();
    w.Key("period_start");
    w.String(h.Projection->PeriodStart);
    w.Key("period_end");
    w.String(h.Projection->PeriodEnd);
    w.Key("month_end_spend_usd");
    w.Double(h.Projection->MonthEndSpendUSD);
    w.Key("limit_reached_at");
    w.Raw(*h.Projection->LimitReachedAt.MarshalJSON());
    w.EndObject();
  }
  w.EndObject();
}

void Write(platform::json::Writer& w, const TestDelivery& t) {
  w.BeginObject();
  w.Key("status");
  w.Int(t.Status);
  w.EndObject();
}

// Example: {"thresholds":[90,50,90]} gives [50,90]. A value of 0 or 1001 fails. {"thresholds":[]}
// gives an empty list, which is distinct from {"thresholds":null}: null returns an empty optional,
// meaning back to the default set.
std::expected<std::optional<std::vector<double>>, platform::errors::Error> ReadThresholdsRequest(
    std::string_view body) {
  using R = std::expected<std::optional<std::vector<double>>, platform::errors::Error>;
  auto fail = [](const std::string& why) { return R(std::unexpect, platform::errors::New(why)); };
  auto value = platform::json::ParseFirst(body);
  // A parse failure and a non-object body share one message.
  if (!value || !value->is_object()) return fail("invalid JSON: expected {\"thresholds\": [...]}");
  auto it = value->find("thresholds");
  if (it == value->end()) return fail("thresholds: required");
  if (it->is_null()) return std::optional<std::vector<double>>();
  if (!it->is_array()) return fail("thresholds: a list of numbers or null");
  std::vector<double> out;
  for (const auto& v : *it) {
    if (!v.is_number()) return fail("thresholds: a list of numbers or null");
    double d = v.get<double>();
    // Written in negated form so that any value failing the range test, NaN included, is refused.
    if (!(d > 0 && d <= 1000)) return fail("thresholds: each must be above 0 and at most 1000");
    out.push_back(d);
  }
  // std::unique only drops adjacent duplicates, so sorting must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // The limit counts distinct values: eleven entries that include one duplicate still pass.
  if (out.size() > 10) return fail("thresholds: at most 10");
  return std::optional<std::vector<double>>(std::move(out));
}

}  // namespace quotarium::api::dto
