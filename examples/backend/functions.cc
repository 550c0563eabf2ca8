// The backend's functions: echo, upper, wordcount, sleep and folder.
#include "functions.h"

#include <cstdio>
#include <map>

#include "json.h"

namespace sarnwick {

namespace {

// A function's outcome: a JSON value on success, an error text otherwise.
struct Outcome {
  bool ok;
  std::string text;  // the JSON value when ok, else the error message

  static Outcome value(std::string json) { return Outcome{true, std::move(json)}; }
  // Escapes here, so on success the text is already a JSON value that resultText can splice in as
  // it is. error() keeps plain text instead, because resultText escapes that one; doing it in both
  // places would quote it twice.
  static Outcome string(const std::string& plain) {
    std::string json;
    appendJsonString(json, plain);
    return value(std::move(json));
  }
  static Outcome error(std::string message) { return Outcome{false, std::move(message)}; }
};

constexpr long kMaxSleepMs = 60000;

Outcome echo(const std::string& param, const Context&) { return Outcome::string(param); }

// ASCII letters only: other UTF-8 text stays as it is.
Outcome upper(const std::string& param, const Context&) {
  std::string text = param;
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return Outcome::string(text);
}

// Unlike std::isspace, this ignores the locale and is defined for the negative char values that
// UTF-8 bytes can have.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Words are runs of anything but ASCII white space.
Outcome wordcount(const std::string& param, const Context&) {
  unsigned long words = 0;
  bool inWord = false;
  for (char c : param) {
    if (isSpace(c)) {
      inWord = false;
    } else if (!inWord) {
      // A word counts at its first byte, so runs of spaces and spaces at either end add nothing: "
      // a  b " gives 2, an empty text 0.
      inWord = true;
      ++words;
    }
  }
  return Outcome::value(std::to_string(words));
}

// The parameter is a whole number of milliseconds, digits only.
Outcome sleepFor(const std::string& param, const Context& context) {
  long ms = 0;
  // Five digits hold 60000 and cap ms at 99999, so the sum cannot overflow a long. Leading zeros
  // count towards the five: "00500" sleeps 500 ms, "000500" is refused.
  bool valid = !param.empty() && param.size() <= 5;
  for (char c : param) {
    if (c < '0' || c > '9') valid = false;
    if (valid) ms = ms * 10 + (c - '0');
  }
  if (!valid || ms > kMaxSleepMs) {
    return Outcome::error("sleep wants a whole number of milliseconds from 0 to 60000");
  }
  if (!context.sleep(std::chrono::milliseconds(ms))) return Outcome::error("stopped");
  return Outcome::value(std::to_string(ms));
}

Outcome folder(const std::string&, const Context& context) {
  return Outcome::string(context.folder);
}

using Function = Outcome (*)(const std::string&, const Context&);

// Built on the first call, which C++ guards against racing threads, and only read afterwards, so
// lookups need no lock.
const std::map<std::string, Function>& functions() {
  static const std::map<std::string, Function> table = {
      {"echo", echo},      {"upper", upper},   {"wordcount", wordcount},
      {"sleep", sleepFor}, {"folder", folder},
  };
  return table;
}

std::string resultText(const Call& call, const Outcome& outcome) {
  std::string json = "{\"callback\":";
  appendJsonString(json, call.callback);
  json += ",\"function\":";
  appendJsonString(json, call.name);
  if (outcome.ok) {
    json += ",\"ok\":true,\"result\":";
    json += outcome.text;
  } else {
    json += ",\"ok\":false,\"error\":";
    appendJsonString(json, outcome.text);
  }
  json += '}';
  return json;
}

}  // namespace

std::string runCall(const Call& call, const Context& context) {
  // Names match exactly, case included. A miss still yields a result with the callback in it, so
  // the caller can match it.
  const auto found = functions().find(call.name);
  if (found == functions().end()) return resultText(call, Outcome::error("unknown function"));
  return resultText(call, found->second(call.param, context));
}

std::string tooLargeResult(const Call& call, size_t size, int capacity) {
  // The fixed words take 69 characters, a 64-bit size at most 20 and a 32-bit int at most 11, so
  // the message and its NUL fit.
  char message[128];
  std::snprintf(message, sizeof message,
                "result of %zu bytes and its NUL do not fit the caller's buffer of %d bytes", size,
                capacity);
  return resultText(call, Outcome::error(message));
}

}  // namespace sarnwick
