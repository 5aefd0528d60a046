// The API's wire records and their JSON text: profiles without their keys,
// the "edges"/"edge" envelopes, the error envelope, and the create request.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/domain.hpp"
#include "platform/json/json.hpp"

namespace quotarium::api::dto {

struct Profile {
  std::string ID;
  std::string Name;
  std::string AccountID;
  bool Enabled = false;
  double MonthlySpendUSD = 0;
  double MonthlyLimitUSD = 0;
  double UsagePercent = 0;
  zarntypes::Time LastSync;
  std::string LastSyncError;
};

template <class T>
struct Edges {
  std::vector<T> edges;
};

template <class T>
struct Edge {
  T edge;
};

template <class T>
Edge<T> NewEdge(T value) {
  return Edge<T>{std::move(value)};
}

struct Error {
  std::string Message;
};

struct ErrorEdge {
  dto::Error Error;
};

// An alert event; `profile` is the profile's name, `last_error` "" when none.
struct Alert {
  std::string ID;
  std::string Profile;
  std::string PeriodStart;
  double ThresholdPercent = 0;
  double UsagePercent = 0;
  double SpendUSD = 0;
  double LimitUSD = 0;
  zarntypes::Time FiredAt;
  std::string State;
  int64_t Attempts = 0;
  std::string LastError;
};
Alert AlertFromDomain(domain::AlertEvent e);
void Write(platform::json::Writer& w, const Alert& a);

// {"status": <the receiver's status>}, the answer of a test delivery.
struct TestDelivery {
  int Status = 0;
};
void Write(platform::json::Writer& w, const TestDelivery& t);

// {"thresholds": [50, 90]} or {"thresholds": null} (back to the default set):
// numbers in (0, 1000], at most 10; duplicates removed and sorted.
std::expected<std::optional<std::vector<double>>, platform::errors::Error> ReadThresholdsRequest(std::string_view body);

// A profile's spend history: {"name","points":[{"t","spend_usd","limit_usd"}],"projection":{...}|null}.
struct History {
  std::string Name;
  std::vector<domain::SpendSample> Points;
  std::optional<domain::Projection> Projection;
};
void Write(platform::json::Writer& w, const History& h);

struct CreateProfileRequest {
  std::string Name;
  std::string APIKey;
};

// Taken by value: callers done with the domain records move them in.
Profile ProfileFromDomain(domain::Profile p);
std::vector<Profile> ProfilesFromDomain(std::vector<domain::Profile> list);

// JSON writers, fields in their wire order.
void Write(platform::json::Writer& w, const Profile& p);
void Write(platform::json::Writer& w, const ErrorEdge& e);
template <class T>
void Write(platform::json::Writer& w, const Edges<T>& e) {
  w.BeginObject();
  w.Key("edges");
  w.BeginArray();
  for (const auto& item : e.edges) Write(w, item);
  w.EndArray();
  w.EndObject();
}
template <class T>
void Write(platform::json::Writer& w, const Edge<T>& e) {
  w.BeginObject();
  w.Key("edge");
  Write(w, e.edge);
  w.EndObject();
}

// Reads the first JSON value of `body` (what follows it is ignored); keys
// match without regard to case and unknown keys are skipped. Fails on a
// body that is not JSON or a value of the wrong type.
std::expected<CreateProfileRequest, platform::errors::Error> ReadCreateProfileRequest(std::string_view body);

}  // namespace quotarium::api::dto
