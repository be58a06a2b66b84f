#pragma once

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/netns.hpp"

namespace postwick::e2e {

using testing::Eventually;
using testing::Family;
using testing::Lab;

// Today in UTC, YYYY-MM-DD: the date of the daily statistics keys.
inline std::string todayUTC() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The non-empty lines of text.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty()) out.push_back(l);
  return out;
}

// Value of the metric sample whose name and labels are exactly series; -1 when absent.
inline double sample(const std::string& exposition, const std::string& series) {
  for (const auto& l : lines(exposition))
    if (l.rfind(series + " ", 0) == 0) return std::stod(l.substr(series.size() + 1));
  return -1;
}

// Skips the current test unless it may build network namespaces.
#define POSTWICK_REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to build network namespaces"

// curl's exit status when its time-out ran out.
constexpr int kCurlTimedOut = 28;

// Sends one message with curl from the customer host to the mail server, on a
// connection of its own. maxSecs bounds the whole transfer: a refused message
// stalls, as its packets are dropped.
inline testing::RunResult SendMail(const Lab& lab, Family f, const std::string& subject, int maxSecs = 10) {
  std::string msg = lab.Dir().Write("msg-" + subject + ".eml",
                                    "From: sender@customer.lab\r\nTo: rcpt@mail.lab\r\nSubject: " + subject +
                                        "\r\n\r\nhello from the lab\r\n.leading dot\r\n");
  return lab.RunIn(lab.Customer(),
                   {"curl", "-sS", "--max-time", std::to_string(maxSecs), "--connect-timeout", std::to_string(maxSecs),
                    "smtp://" + Lab::URLHost(Lab::MailAddr(f)) + ":25/customer.lab", "--mail-from",
                    "sender@customer.lab", "--mail-rcpt", "rcpt@mail.lab", "-T", msg},
                   std::chrono::seconds(maxSecs + 10));
}

// The JSON log records among the lines of text (other lines are skipped).
inline std::vector<nlohmann::json> LogRecords(const std::string& text) {
  std::vector<nlohmann::json> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    auto rec = nlohmann::json::parse(text.substr(pos, end - pos), nullptr, false);
    if (rec.is_object()) out.push_back(std::move(rec));
    pos = end + 1;
  }
  return out;
}

// Index of the first record with the message, or nullopt.
inline std::optional<size_t> FindRecord(const std::vector<nlohmann::json>& recs, const std::string& message) {
  for (size_t i = 0; i < recs.size(); ++i)
    if (recs[i].value("message", "") == message) return i;
  return std::nullopt;
}

}  // namespace postwick::e2e
