// The engine's view of a registered function.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "time/instant.h"

namespace vesk {

class TimerHandler {
 public:
  virtual ~TimerHandler() = default;
  // The function's name, shown in status views.
  virtual std::string name() const = 0;
  // Runs the function once; success, or the failure's text. May block for
  // any time; never called with an engine lock held.
  virtual std::expected<void, std::string> call(const std::string& timer_id, const std::string& run_id) = 0;

  // A failed attempt and what comes of it, told on the run's thread (no
  // engine lock held) as soon as it is decided, before the events that
  // record it are durable: for the program's own logs.
  struct Failure {
    const std::string& timer_id;
    const std::string& run_id;
    std::uint32_t attempt;
    std::uint32_t max_attempts;
    const std::string& error;
    std::optional<Instant> retry_at;  // none: the run is dead
  };
  virtual void failed(const Failure&) {}
};

}  // namespace vesk
