// The ESM entry's types: the same exports as index.d.ts, and the whole
// module as the default export.
export * from './index.js';
import * as korvane from './index.js';
export default korvane;
