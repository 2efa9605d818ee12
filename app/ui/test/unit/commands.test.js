// The page calls only commands the native side has: a name missing from the dispatcher's table is
// answered with an error that a caller may swallow, and the page would then quietly go without
// what it asked for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const srcDir = path.join(here, '../../src');
const dispatcher = path.join(here, '../../../commands/dispatcher.cpp');

test('every command the page invokes by name is in the native dispatcher table', () => {
  const native = new Set([...readFileSync(dispatcher, 'utf8').matchAll(/\{"([a-z0-9_]+)", &/g)].map((m) => m[1]));
  assert.ok(native.has('place_order'), 'the dispatcher table was not found');
  const missing = [];
  for (const file of readdirSync(srcDir).filter((f) => f.endsWith('.js'))) {
    const text = readFileSync(path.join(srcDir, file), 'utf8');
    for (const m of text.matchAll(/invoke\(\s*'([a-z0-9_]+)'/g)) {
      if (!native.has(m[1])) missing.push(`${file}: ${m[1]}`);
    }
  }
  assert.deepEqual(missing, []);
});
