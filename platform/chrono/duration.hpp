// Durations: whole nanoseconds, with the compact text form used in logs and
// settings ("1m30.5s", "1.5µs", "850ns", "0s") and its parser, which accepts
// a signed sequence of decimal numbers, each with an optional fraction and a
// unit (ns, us or µs, ms, s, m, h), such as "1h30m" or "250ms".
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace platform::chrono {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);
std::expected<Duration, errors::Error> ParseDuration(std::string_view text);

}  // namespace platform::chrono
