#pragma once

#include <functional>
#include <string>

#include "internal/connector/jsonutil.h"

namespace connector {

// One progress report of an install or uninstall.
struct ProgressEvent {
  std::string Step;     // step key
  std::string Status;   // "running", "done" or "error"
  std::string Message;  // display text; for "error" the failure's message
  int Percent = 0;      // overall progress 0..100

  bool operator==(const ProgressEvent&) const = default;
};

inline Json ToJson(const ProgressEvent& e) {
  Json j = Json::object();
  j["step"] = e.Step;
  j["status"] = e.Status;
  j["message"] = e.Message;
  j["percent"] = e.Percent;
  return j;
}

// The event as one line of text, for a console and a log: "24% download running: Downloading
// secure tunnel…".
inline std::string ProgressLine(const ProgressEvent& e) {
  return std::to_string(e.Percent) + "% " + e.Step + " " + e.Status + ": " + e.Message;
}

// Receives each event synchronously on the operation's own thread. May be empty.
using ProgressFunc = std::function<void(const ProgressEvent&)>;

inline void emit(const ProgressFunc& progress, std::string step, std::string status,
                 std::string message, int percent) {
  if (progress) progress(ProgressEvent{std::move(step), std::move(status), std::move(message), percent});
}

}  // namespace connector
