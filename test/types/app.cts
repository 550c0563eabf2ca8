// A CommonJS app of Korvane under --strict: what must compile and what must not.
import korvane = require('korvane');
import { on } from 'node:events';

async function main(folder: string): Promise<void> {
  const listener: korvane.Listener = korvane.listen(folder, { intervalMs: 10, signal: AbortSignal.timeout(1000) });
  const where: string = listener.folder;
  listener.on('result', (text: string) => console.log(where, text.length));
  listener.once('end', () => console.log('ended', listener.unclaimed.toFixed(0), listener.logFile ?? 'no log'));
  korvane.call('f', 'p');
  listener.on('error', (error) => {
    const code: korvane.KorvaneErrorCode = error.code;
    const library: string = error.library;
    if (error.code === 'ERR_KORVANE_REGISTRATION') console.log(error.step, error.value);
    console.log(code, library, error.reason, error.symbol, error instanceof korvane.KorvaneError);
  });

  const status: number = korvane.call('someFunction', 'parameter', 'callback');
  try {
    korvane.call('someFunction', 'parameter', 'callback');
  } catch (error) {
    if (error instanceof korvane.KorvaneError && error.code === 'ERR_KORVANE_LOAD') console.log(error.reason);
  }
  console.log(status);

  for await (const text of listener) {
    const length: number = text.length;
    if (length > 3) break;
  }
  for await (const [text] of on(listener, 'result')) console.log(text);
  await listener.stop();
  await listener[Symbol.asyncDispose]();

  // undefined when another copy of Korvane listens in this process.
  const rewritten: string | undefined = korvane.StartListenToResult(10, folder, (text: string) => console.log(text), () => {});
  const nothing: undefined = korvane.CallAsyncFunction('f', 'p', 'c');
  const stopped: 'true' = korvane.StopListenToResult();
  korvane.StopListenToResult(() => console.log(rewritten, nothing, stopped));
  const codes: readonly korvane.KorvaneErrorCode[] = korvane.KorvaneError.codes;
  const build: 'nan' | 'napi' = korvane.binding;
  if (korvane.binding === 'napi') console.log(build);
  console.log(codes);

  // @ts-expect-error a result is a string
  listener.on('result', (n: number) => console.log(n));
  // @ts-expect-error 'end' has no arguments
  listener.on('end', (n: string) => console.log(n));
  // @ts-expect-error 'error' brings a KorvaneError, not a number
  listener.on('error', (n: number) => console.log(n));
  // @ts-expect-error no such event
  listener.on('results', () => {});
  // @ts-expect-error no such event
  listener.once('finish', () => {});
  // @ts-expect-error emit checks its arguments too
  listener.emit('result', 5);
  // @ts-expect-error a Listener comes from listen() only
  new korvane.Listener();
  // @ts-expect-error the folder is read-only
  listener.folder = '/elsewhere';
  // @ts-expect-error the folder is a string
  korvane.listen(5);
  // @ts-expect-error the interval is a number
  korvane.listen(folder, { intervalMs: '10' });
  // @ts-expect-error the signal is an AbortSignal
  korvane.listen(folder, { signal: { aborted: false } });
  // @ts-expect-error no such option
  korvane.listen(folder, { interval: 10 });
  // @ts-expect-error StartListenToResult may return undefined: not a plain string
  const maybe: string = korvane.StartListenToResult(10, folder, () => {}, () => {});
  // @ts-expect-error nor is it undefined always: the folder when it starts
  const never: undefined = korvane.StartListenToResult(10, folder, () => {}, () => {});
  // @ts-expect-error call() returns a number
  const text: string = korvane.call('f', 'p', 'c');
  // @ts-expect-error call() takes texts only
  korvane.call('f', 42);
  // @ts-expect-error the parameter is not optional
  korvane.call('f');
  // @ts-expect-error not a code of KorvaneError
  const other: korvane.KorvaneErrorCode = 'ERR_KORVANE_OTHER';
  // @ts-expect-error no such build
  if (korvane.binding === 'node-api') console.log('never');
  // @ts-expect-error the build is read, not chosen, from JavaScript
  korvane.binding = 'napi';
  console.log(maybe, never, text, other);
}

main(process.argv[2] ?? '.');
