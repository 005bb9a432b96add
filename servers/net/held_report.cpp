// Counts held between two summary lines, with the addresses behind them.
#include "servers/net/held_report.h"

#include <algorithm>

namespace {
// Addresses remembered between two lines: a flood from many addresses keeps
// a bounded table. Once it is full a new address takes the place of the one
// with the smallest count, as the space-saving count does: an address that
// causes more than a share of 1/addresses_kept of all is never lost, so the
// one behind a flood is named however many others came before it.
constexpr size_t addresses_kept = 256;
}  // namespace

bool held_report::count(int64_t now_ms, const std::string& address, long long n) {
  since_logged_ += n;
  if (!address.empty()) {
    auto it = by_address_.find(address);
    if (it != by_address_.end()) {
      it->second.seen += n;
    } else if (by_address_.size() < addresses_kept) {
      by_address_.emplace(address, address_count{n, 0});
    } else {
      auto least = std::min_element(by_address_.begin(), by_address_.end(), [](const auto& a, const auto& b) {
        return a.second.seen + a.second.over < b.second.seen + b.second.over;
      });
      long long over = least->second.seen + least->second.over;
      by_address_.erase(least);
      by_address_.emplace(address, address_count{n, over});
      ++given_up_;
    }
  }
  if (last_logged_ms_ >= 0 && now_ms - last_logged_ms_ < report_every_ms) return false;
  last_logged_ms_ = now_ms;
  return true;
}

bool held_report::held_due(int64_t now_ms, held_lines which) {
  if (since_logged_ == 0) return false;
  if (which == held_lines::due && last_logged_ms_ >= 0 && now_ms - last_logged_ms_ < report_every_ms) return false;
  last_logged_ms_ = now_ms;
  return true;
}

long long held_report::take() {
  long long n = since_logged_;
  since_logged_ = 0;
  return n;
}

std::string held_report::take_addresses(size_t most) {
  // Each address is named with what it caused since it was taken in, a
  // count it certainly caused. Once one was given up, more addresses came
  // than the table holds.
  std::vector<std::pair<std::string, long long>> counts;
  counts.reserve(by_address_.size());
  for (const auto& [address, c] : by_address_) counts.emplace_back(address, c.seen);
  size_t floor = given_up_ ? addresses_kept + 1 : 0;
  by_address_.clear();
  given_up_ = 0;
  return most_first(std::move(counts), most, floor > most ? floor - most : 0);
}

std::string most_first(std::vector<std::pair<std::string, long long>> counts, size_t most, size_t more_at_least) {
  if (counts.empty()) return std::string();
  std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::string text = ", from ";
  for (size_t i = 0; i < counts.size() && i < most; ++i) {
    if (i) text += ", ";
    text += counts[i].first + " (" + std::to_string(counts[i].second) + ")";
  }
  size_t more = counts.size() > most ? counts.size() - most : 0;
  if (more_at_least > more)
    text += " and at least " + std::to_string(more_at_least) + " more";
  else if (more)
    text += " and " + std::to_string(more) + " more";
  return text;
}
