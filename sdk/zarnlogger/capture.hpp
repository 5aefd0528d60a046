// A Writer that keeps every record in memory, for tests and diagnostics.
//
//   auto sink = std::make_shared<zarnlogger::CaptureWriter>();
//   auto log = zarnlogger::New({zarnlogger::WithWriters({sink})});
//   ...; auto records = sink->Records();   // parsed JSON objects, in order
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/zarnlogger/logger.hpp"

namespace zarnlogger {

class CaptureWriter : public Writer {
 public:
  platform::errors::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(data);
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Each line parsed as JSON, keys kept in their written order.
  std::vector<nlohmann::ordered_json> Records() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& l : Lines()) out.push_back(nlohmann::ordered_json::parse(l));
    return out;
  }
  // The "msg" of every record, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r.value("msg", ""));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zarnlogger
