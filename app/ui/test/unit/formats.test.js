import { test } from 'node:test';
import assert from 'node:assert/strict';
import { exchangeName, formatPrice, formatQuantity, formatSigned, formatSize } from '../../src/formats.js';

test('display formats', () => {
  const cases = [
    [formatPrice, null, '--'], [formatPrice, undefined, '--'], [formatPrice, 10, '10.00'],
    [formatPrice, 9.995, '9.99'], [formatPrice, Number.NaN, '--'], [formatPrice, '10', '--'],
    [formatSize, null, '--'], [formatSize, 0, '--'], [formatSize, 999, '999'], [formatSize, 1000, '1.0K'],
    [formatSize, 1240, '1.2K'], [formatSize, 2_500_000, '2.50M'], [formatSize, 1_000_000, '1.00M'],
    [formatSize, 999_949, '999.9K'], [formatSize, 12.6, '13'],
    [formatSigned, null, '--'], [formatSigned, 0, '+0.00'], [formatSigned, 1.5, '+1.50'], [formatSigned, -8, '-8.00'],
    [formatQuantity, null, '--'], [formatQuantity, 100, '100'], [formatQuantity, -3, '-3'], [formatQuantity, 0.5, '0.50'],
  ];
  for (const [fn, input, want] of cases) assert.equal(fn(input), want, `${fn.name}(${input})`);
});

test('exchange names: known codes, unknown codes unchanged, no prototype lookups', () => {
  const cases = [
    ['Q', 'NASDAQ'], ['T', 'NASDAQ'], ['N', 'NYSE'], ['P', 'ARCA'], ['D', 'ADF'], ['W', 'CBOE'],
    ['XYZ', 'XYZ'], ['', ''], ['constructor', 'constructor'], ['toString', 'toString'], ['q', 'q'],
  ];
  for (const [code, want] of cases) assert.equal(exchangeName(code), want, code);
});
