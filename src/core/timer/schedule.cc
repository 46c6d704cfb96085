/*
 * Works out when timers are due. next_fire resolves the zone name first, then dispatches on the
 * schedule kind through a visitor that holds the zone and the current instant. check_schedule runs
 * the same zone and cron checks without computing a time. cron_occurrences asks for the next cron
 * occurrence again and again, feeding each result back as the new starting point. Errors come back
 * as Result values, not exceptions.
 */
#include "timer/schedule.h"

#include "time/zone.h"
#include "timer/cron.h"

namespace vesk {

Result<std::optional<Instant>> next_fire(const Schedule& schedule, Instant now, std::string_view timezone) {
  const auto zone = lookup_zone(timezone);
  if (!zone) return std::unexpected(zone.error());

  struct Visitor {
    const cctz::time_zone& zone;
    Instant now;

    Result<std::optional<Instant>> operator()(const CronSchedule& cron) const {
      const auto expr = parse_cron(cron.expr);
      if (!expr) return std::unexpected(EngineError::invalid_cron(std::string(kCronParseError)));
      return next_occurrence(*expr, zone, now);
    }
    Result<std::optional<Instant>> operator()(const EverySchedule& every) const {
      // add_seconds gives nothing past Instant::kMax, so an overflowing interval means no further
      // fire rather than an error.
      return add_seconds(now, every.seconds);
    }
    Result<std::optional<Instant>> operator()(const AtSchedule& at) const {
      return at.at > now ? std::optional(at.at) : std::nullopt;
    }
    Result<std::optional<Instant>> operator()(const AfterSchedule& after) const {
      const auto due = add_seconds(after.registered_at, after.seconds);
      // The due time counts from registration, not from `now`; one already passed or overflowing
      // gives nothing.
      return due && *due > now ? due : std::nullopt;
    }
  };
  return std::visit(Visitor{*zone, now}, schedule);
}

Result<void> check_schedule(const Schedule& schedule, std::string_view timezone) {
  if (const auto zone = lookup_zone(timezone); !zone) return std::unexpected(zone.error());
  if (const auto* cron = std::get_if<CronSchedule>(&schedule); cron && !parse_cron(cron->expr)) {
    return std::unexpected(EngineError::invalid_cron(std::string(kCronParseError)));
  }
  return {};
}

Result<std::vector<Instant>> cron_occurrences(std::string_view expr, std::string_view timezone, Instant after,
                                              std::size_t count) {
  const auto zone = lookup_zone(timezone);
  if (!zone) return std::unexpected(zone.error());
  const auto parsed = parse_cron(expr);
  if (!parsed) return std::unexpected(EngineError::invalid_cron(std::string(kCronParseError)));
  std::vector<Instant> found;
  // Capped so that a huge `count` does not allocate all its room up front.
  found.reserve(std::min<std::size_t>(count, 1024));
  while (found.size() < count) {
    const auto next = next_occurrence(*parsed, *zone, after);
    // The expression has no later occurrence, so fewer than `count` are returned.
    if (!next) break;
    found.push_back(*next);
    // Each found instant becomes the new start, so the next search begins strictly after it.
    after = *next;
  }
  return found;
}

}  // namespace vesk
