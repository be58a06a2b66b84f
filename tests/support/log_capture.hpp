#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "support/tempdir.hpp"

namespace postwick::testing {

// Collects what loggers write, in a file, and reads it back as text or JSON.
class LogCapture {
 public:
  LogCapture() : path_(dir_.Write("log.jsonl", "")) { fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); }
  ~LogCapture() { ::close(fd_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A logger writing here; with a component name, a component logger.
  Logger Log(std::string_view component = {}, LogLevel min = LogLevel::Debug) const {
    Logger log(fd_, min);
    return component.empty() ? log : log.With("component", component);
  }

  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The descriptor the loggers write to, for a Logger built by hand.
  int Fd() const { return fd_; }

  // Every line parsed; nlohmann::ordered_json keeps the members' order.
  template <class Json = nlohmann::json>
  std::vector<Json> Lines() const {
    std::ifstream in(path_);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }

  // The lines whose "message" is message.
  std::vector<nlohmann::json> With(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (auto& l : Lines())
      if (l["message"] == message) out.push_back(std::move(l));
    return out;
  }

  // The lines whose "message" is message, as written.
  std::vector<std::string> Raw(std::string_view message) const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && nlohmann::json::parse(line)["message"] == message) out.push_back(line);
    return out;
  }

  // Forgets what was written so far.
  void Clear() const {
    if (::ftruncate(fd_, 0) != 0) ADD_FAILURE() << "truncate log";
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace postwick::testing
