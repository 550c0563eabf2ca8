// The ESM entry's types: the same exports as index.d.ts, and the whole
// module as the default export. @types/node, as index.d.ts, for an app
// whose tsconfig.json has no "types" entry.
/// <reference types="node" />
export * from './index.js';
import * as korvane from './index.js';
export default korvane;
