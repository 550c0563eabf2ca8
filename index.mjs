// The ESM entry: the same module instance as require('korvane'), with every
// export named.
import korvane from './index.js';

export const { StartListenToResult, CallAsyncFunction, StopListenToResult, listen, call, Listener, KorvaneError, binding } = korvane;
export default korvane;
