// An ESM app of Korvane under --strict: every export by name, the default export, `await using`.
import korvane, {
  listen,
  call,
  Listener,
  KorvaneError,
  StartListenToResult,
  CallAsyncFunction,
  StopListenToResult,
  binding,
  type KorvaneErrorCode,
  type ListenOptions,
  type ListenerEvents,
} from 'korvane';

const options: ListenOptions = { intervalMs: 0 };
const listener: Listener = listen('/opt/app/native', options);
listener.on('error', (error: KorvaneError) => console.log(error.code satisfies KorvaneErrorCode));
const first: ListenerEvents['result'] = ['text'];
console.log(first, call === korvane.call, StartListenToResult, CallAsyncFunction, StopListenToResult);
const build: 'nan' | 'napi' = binding;
console.log(build === korvane.binding);

export async function scoped(folder: string): Promise<number> {
  await using scopedListener = listen(folder);
  scopedListener.on('result', (text) => console.log(text.toUpperCase()));
  return call('f', 'p', 'c');
}

// @ts-expect-error a result is a string
listener.on('result', (n: number) => console.log(n));
// @ts-expect-error not an export of the package
import('korvane').then((m) => m.bind);
// @ts-expect-error internals are not exported
import('korvane/lib/listener.js');
