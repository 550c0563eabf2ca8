// The functions exported to JavaScript: the three of the module's contract,
// and two forms of them that the listen() and call() surface uses.
#pragma once

#include <nan.h>

// CallAsyncFunction(name, param, callbackText): forwards one call to the
// backend, loading it first when needed. Returns undefined.
void CallAsyncFunction(const Nan::FunctionCallbackInfo<v8::Value>& info);

// StartListenToResult(intervalMs, folder, onResult, onComplete): sets the
// backend folder and starts polling on the worker pool. Returns the folder
// with its first "app.asar" made "app.asar.unpacked". A library of another
// folder that is open is ended first. The listener holds back what onResult
// has not taken yet (ResultBound.h).
void StartListenToResult(const Nan::FunctionCallbackInfo<v8::Value>& info);

// StopListenToResult(): ends the listener, stops the backend's engine and
// closes the library, blocking until done. StopListenToResult(onStopped):
// the same off the JavaScript thread, then onStopped(). Returns "true".
void StopListenToResult(const Nan::FunctionCallbackInfo<v8::Value>& info);

// CallAsyncFunctionWithStatus(name, param, callbackText): CallAsyncFunction
// that returns what the load and the call came to: { status, code,
// library, reason, step, value, symbol } (BackendReport.h).
void CallAsyncFunctionWithStatus(const Nan::FunctionCallbackInfo<v8::Value>& info);

// StartListenToResultWithFaults(intervalMs, folder, onResult, onComplete,
// onFault): StartListenToResult whose listener tells onFault, once per
// cause, of polls that fail for a reason of the add-on's.
void StartListenToResultWithFaults(const Nan::FunctionCallbackInfo<v8::Value>& info);
