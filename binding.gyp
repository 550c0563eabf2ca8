{
  "targets": [
    {
      "target_name": "Korvane",
      "sources": [
        "src/NodeAddon.cc",
        "src/async.cc",
        "src/binding/HostLoop.cc",
        "src/binding/ProcessEnd.cc",
        "src/binding/Reports.cc",
        "src/binding/ResultListener.cc",
        "src/core/BackendReport.cc",
        "src/core/BlockPool.cc",
        "src/core/ListenerLife.cc",
        "src/core/OneListener.cc",
        "src/core/PollBuffer.cc",
        "src/core/PollLoop.cc",
        "src/core/ResultBound.cc",
        "src/core/ResultText.cc",
        "src/support/ForkCheck.cc",
        "src/DllCaller.cc",
        "src/GUILog.cc",
        "src/common.cc",
        "src/UTF8String.cc",
        "src/platform.cc"
      ],
      "include_dirs": ["src", "<!(node -p \"require('node:path').dirname(require.resolve('nan/nan.h'))\")"],
      # A backend export that throws must be caught, and a lock guard must be
      # released when an exception passes through it.
      "cflags_cc!": ["-fno-exceptions"],
      "cflags_cc": ["-fexceptions", "-Wall", "-Wextra", "-Wno-unused-parameter", "-Wno-cast-function-type"],
      "libraries": ["-ldl", "-lpthread"]
    }
  ]
}
