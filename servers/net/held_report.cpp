// Counts held between two summary lines, with the addresses behind them.
#include "servers/net/held_report.h"

#include <algorithm>
#include <vector>

namespace {
// Addresses remembered between two lines: a flood from many addresses keeps
// a bounded table; what comes from others once it is full is still counted.
constexpr size_t addresses_kept = 256;
}  // namespace

bool held_report::count(int64_t now_ms, const std::string& address, long long n) {
  since_logged_ += n;
  if (!address.empty()) {
    auto it = by_address_.find(address);
    if (it != by_address_.end())
      it->second += n;
    else if (by_address_.size() < addresses_kept)
      by_address_.emplace(address, n);
  }
  if (last_logged_ms_ >= 0 && now_ms - last_logged_ms_ < report_every_ms) return false;
  last_logged_ms_ = now_ms;
  return true;
}

bool held_report::held_due(int64_t now_ms) {
  if (since_logged_ == 0 || (last_logged_ms_ >= 0 && now_ms - last_logged_ms_ < report_every_ms)) return false;
  last_logged_ms_ = now_ms;
  return true;
}

long long held_report::take() {
  long long n = since_logged_;
  since_logged_ = 0;
  return n;
}

std::string held_report::take_addresses(size_t most) {
  std::vector<std::pair<std::string, long long>> sorted(by_address_.begin(), by_address_.end());
  by_address_.clear();
  if (sorted.empty()) return std::string();
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::string text = ", from ";
  for (size_t i = 0; i < sorted.size() && i < most; ++i) {
    if (i) text += ", ";
    text += sorted[i].first + " (" + std::to_string(sorted[i].second) + ")";
  }
  if (sorted.size() > most) text += " and " + std::to_string(sorted.size() - most) + " more";
  return text;
}
