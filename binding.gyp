{
  "targets": [
    {
      "target_name": "Korvane",
      "sources": [
        "src/NodeAddon.cc",
        "src/async.cc",
        "src/ListenerLife.cc",
        "src/ResultListener.cc",
        "src/ResultBound.cc",
        "src/ResultText.cc",
        "src/BlockPool.cc",
        "src/PollBuffer.cc",
        "src/ProcessEnd.cc",
        "src/SelfSignal.cc",
        "src/OneListener.cc",
        "src/HostTasks.cc",
        "src/BackendReport.cc",
        "src/DllCaller.cc",
        "src/GUILog.cc",
        "src/LogStatus.cc",
        "src/common.cc",
        "src/UTF8String.cc",
        "src/platform.cc"
      ],
      "include_dirs": ["<!(node -p \"require('node:path').dirname(require.resolve('nan/nan.h'))\")"],
      # A backend export that throws must be caught, and a lock guard must be
      # released when an exception passes through it.
      "cflags_cc!": ["-fno-exceptions"],
      "cflags_cc": ["-fexceptions", "-Wall", "-Wextra", "-Wno-unused-parameter", "-Wno-cast-function-type"],
      "libraries": ["-ldl", "-lpthread"]
    }
  ]
}
