// Marks the support library's symbols that other native code links against.
#pragma once

#define KORVANE_API __attribute__((visibility("default")))
