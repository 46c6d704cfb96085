#include "datetimes.h"

#include <datetime.h>

#include <cstdint>

#include "time/civil.h"

namespace vesk::py {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// The datetime C API is bound per translation unit.
bool datetime_api_ready() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
  }
  return PyDateTimeAPI != nullptr;
}

}  // namespace

bool is_datetime(PyObject* value) { return datetime_api_ready() && PyDateTime_Check(value); }

// The UTC instant of an aware datetime, exact to the microsecond. Going
// through .timestamp() would round through a double and lose microseconds
// for dates far from 1970, so the offset is subtracted in whole integers.
// Sets `naive` (and returns nothing, no exception) when utcoffset() is None.
std::optional<Instant> instant_of_datetime(PyObject* value, bool& naive) {
  naive = false;
  if (!datetime_api_ready()) return std::nullopt;
  Ref offset = Ref::steal(PyObject_CallMethod(value, "utcoffset", nullptr));
  if (!offset) return std::nullopt;
  if (offset.get() == Py_None) {
    naive = true;
    return std::nullopt;
  }
  if (!PyDelta_Check(offset.get())) {
    PyErr_Format(PyExc_TypeError, "utcoffset() must return None or timedelta, not %.200s",
                 Py_TYPE(offset.get())->tp_name);
    return std::nullopt;
  }
  const std::int64_t days = civil::days_from_civil(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                                                   PyDateTime_GET_DAY(value));
  const std::int64_t local_seconds = days * kSecondsPerDay + PyDateTime_DATE_GET_HOUR(value) * 3600 +
                                     PyDateTime_DATE_GET_MINUTE(value) * 60 + PyDateTime_DATE_GET_SECOND(value);
  const std::int64_t offset_micros =
      (static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(offset.get())) * kSecondsPerDay +
       PyDateTime_DELTA_GET_SECONDS(offset.get())) *
          kMicrosPerSecond +
      PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
  const std::int64_t utc_micros =
      local_seconds * kMicrosPerSecond + PyDateTime_DATE_GET_MICROSECOND(value) - offset_micros;
  // Floor division: the nanos of an instant are never negative.
  std::int64_t seconds = utc_micros / kMicrosPerSecond;
  std::int64_t micros = utc_micros % kMicrosPerSecond;
  if (micros < 0) {
    micros += kMicrosPerSecond;
    --seconds;
  }
  const Instant at{seconds, static_cast<std::uint32_t>(micros * 1000)};
  if (at < Instant::kMin || at > Instant::kMax) {
    // Only an offset can carry a datetime (years 1..9999) outside the
    // instants of years 0..9999; Python's own UTC conversion fails alike.
    PyErr_SetString(PyExc_OverflowError, "date value out of range");
    return std::nullopt;
  }
  return at;
}

PyObject* datetime_of_instant(Instant at) {
  if (!datetime_api_ready()) return nullptr;
  const std::int64_t days = at.seconds >= 0 ? at.seconds / kSecondsPerDay : -((-at.seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  const std::int64_t in_day = at.seconds - days * kSecondsPerDay;
  const civil::Date date = civil::civil_from_days(days);
  return PyDateTimeAPI->DateTime_FromDateAndTime(
      static_cast<int>(date.year), static_cast<int>(date.month), static_cast<int>(date.day),
      static_cast<int>(in_day / 3600), static_cast<int>(in_day % 3600 / 60), static_cast<int>(in_day % 60),
      static_cast<int>(at.nanos % 1'000'000'000 / 1000), PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType);
}

}  // namespace vesk::py
