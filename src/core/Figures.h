// The listener's figures that JavaScript needs too: stated here once, and
// handed to lib/listener.js by the binding (NodeAddon's "Figures").
#pragma once

#include <chrono>
#include <cstdint>

// The poll buffer: the largest result there is.
constexpr int kResultCapacity = 1048576;

// The longest pause whose microseconds fit 32 bits.
constexpr int32_t kMaxIntervalMs = 4294967;
// What a negative interval becomes: polling without a pause would take a
// whole core, which nobody asks for with a negative number.
constexpr int32_t kNegativeIntervalMs = 1;

// One turn of delivery gives the loop back after this long or this many
// results, whichever comes first, and goes on in a later turn, so that the
// host's timers and I/O keep their place (docs/benchmark.md has the
// measurements behind them).
constexpr std::chrono::milliseconds kTurnBudget{3};
constexpr int kTurnMaxResults = 1000;
