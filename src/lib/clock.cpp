#include "lib/clock.hpp"

namespace ostrel::lib {

namespace {

// `value` as exactly `width` decimal digits (leading zeros), at `out`.
char* put_digits(char* out, unsigned long long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

} // namespace

std::string format_rfc3339_micros(std::chrono::system_clock::time_point at) {
  std::string out;
  append_rfc3339_micros(out, at);
  return out;
}

void append_rfc3339_micros(std::string& out, std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(at);
  const auto day = floor<days>(micros);
  const year_month_day date(day);
  const hh_mm_ss time(micros - day);
  // Written by hand: one line per request is logged, and a format call costs more than the
  // rest of the line.
  char text[] = "0000-00-00T00:00:00.000000Z";
  put_digits(text, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  put_digits(text + 5, static_cast<unsigned>(date.month()), 2);
  put_digits(text + 8, static_cast<unsigned>(date.day()), 2);
  put_digits(text + 11, static_cast<unsigned long long>(time.hours().count()), 2);
  put_digits(text + 14, static_cast<unsigned long long>(time.minutes().count()), 2);
  put_digits(text + 17, static_cast<unsigned long long>(time.seconds().count()), 2);
  put_digits(text + 20, static_cast<unsigned long long>(time.subseconds().count()), 6);
  out.append(text, sizeof text - 1);
}

} // namespace ostrel::lib
