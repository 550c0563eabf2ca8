// The functions exported to JavaScript by the Node-API binding: the same,
// in the same order, as the NAN binding's (async.h, binding/Reports.h).
#pragma once

#include <node_api.h>

namespace NapiExports {

napi_value StartListenToResult(napi_env env, napi_callback_info info);
napi_value CallAsyncFunction(napi_env env, napi_callback_info info);
napi_value StopListenToResult(napi_env env, napi_callback_info info);
napi_value CallAsyncFunctionWithStatus(napi_env env, napi_callback_info info);
napi_value StartListenToResultWithFaults(napi_env env, napi_callback_info info);
napi_value TakeLogFailure(napi_env env, napi_callback_info info);
napi_value WriteLogLine(napi_env env, napi_callback_info info);
napi_value LogFile(napi_env env, napi_callback_info info);

}  // namespace NapiExports
