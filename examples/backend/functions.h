// The functions a caller can name, and the JSON result text of one call.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace sarnwick {

// One queued call; all texts are our own copies.
struct Call {
  std::string name;
  std::string param;
  std::string callback;
};

// What a function may use of the engine while it runs.
struct Context {
  std::string folder;  // as given to setDllDirectory
  // Waits, and answers false when the engine stopped meanwhile: a long
  // function must then give up at once, so that a stop never waits for it.
  std::function<bool(std::chrono::milliseconds)> sleep;
};

// Runs the call and gives its result text, a small JSON object:
//   {"callback":"…","function":"…","ok":true,"result":…}
//   {"callback":"…","function":"…","ok":false,"error":"…"}
// An unknown name or a bad parameter gives an error result. Throws only
// std::bad_alloc.
std::string runCall(const Call& call, const Context& context);

// The error result for a call whose result text of `size` bytes does not
// fit the caller's buffer of `capacity` bytes.
std::string tooLargeResult(const Call& call, size_t size, int capacity);

}  // namespace sarnwick
