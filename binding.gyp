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
        "src/binding/UvSignal.cc",
        "src/core/BackendReport.cc",
        "src/core/BlockPool.cc",
        "src/core/ExitCall.cc",
        "src/core/Exported.cc",
        "src/core/ListenerLife.cc",
        "src/core/OneListener.cc",
        "src/core/PollBuffer.cc",
        "src/core/PollLoop.cc",
        "src/core/ResultBound.cc",
        "src/core/ResultText.cc",
        "src/support/ForkCheck.cc",
        "src/support/KeepMapped.cc",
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
    },
    {
      # The Node-API build: one binary for every host that speaks Node-API
      # (any Node line, Electron, Bun, Deno), over the same core. Beside the
      # NAN build as Korvane_napi.node: node-gyp-build's pick of
      # build/Release/*.node, the first by name, stays the NAN module.
      "target_name": "Korvane_napi",
      "sources": [
        "src/napi/NapiAddon.cc",
        "src/napi/NapiExports.cc",
        "src/napi/NapiHost.cc",
        "src/napi/NapiListener.cc",
        "src/napi/NapiProcessEnd.cc",
        "src/napi/NapiValues.cc",
        "src/binding/UvSignal.cc",
        "src/core/BackendReport.cc",
        "src/core/BlockPool.cc",
        "src/core/ExitCall.cc",
        "src/core/Exported.cc",
        "src/core/ListenerLife.cc",
        "src/core/ListenerThreads.cc",
        "src/core/OneListener.cc",
        "src/core/PollBuffer.cc",
        "src/core/PollLoop.cc",
        "src/core/ResultBound.cc",
        "src/core/ResultText.cc",
        "src/support/ForkCheck.cc",
        "src/support/KeepMapped.cc",
        "src/DllCaller.cc",
        "src/GUILog.cc",
        "src/common.cc",
        "src/UTF8String.cc",
        "src/platform.cc"
      ],
      "include_dirs": ["src"],
      # Node-API 8: every function this build calls is in it, on every host
      # it serves; newer ones are looked up at run time.
      "defines": ["NAPI_VERSION=8"],
      "cflags_cc!": ["-fno-exceptions"],
      "cflags_cc": ["-fexceptions", "-Wall", "-Wextra", "-Wno-unused-parameter", "-Wno-cast-function-type"],
      "libraries": ["-ldl", "-lpthread"]
    }
  ]
}
