import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildHotkeyTable, displayKey, keyRoute, keyString, labelWithDetails, normalizeKey } from '../../src/keys.js';

test('key string of a key press', () => {
  const cases = [
    [{ key: 'c' }, 'c'],
    [{ key: 'C' }, 'C'], // Caps Lock: no Shift, so it is not the binding "c"
    [{ key: 'C', shiftKey: true }, 'Shift+C'],
    [{ key: '!', shiftKey: true }, '!'],
    [{ key: '!', shiftKey: true, ctrlKey: true }, 'Ctrl+!'],
    [{ key: 'F1', shiftKey: true }, 'F1'],
    [{ key: 'x', ctrlKey: true, altKey: true }, 'Ctrl+Alt+x'],
  ];
  for (const [event, want] of cases) assert.equal(keyString(event), want, JSON.stringify(event));
});

test('stored keys are normalised to what a key press produces', () => {
  const cases = [
    ['Shift+1', '!'], ['Shift+!', '!'], ['Ctrl+Shift+1', 'Ctrl+!'], ['Shift+Ctrl+1', 'Ctrl+!'],
    ['Shift+C', 'Shift+C'], ['Shift+c', 'Shift+c'], ['Shift+=', '+'], ['Shift+F1', 'Shift+F1'],
    ['a', 'a'], ['Ctrl++', 'Ctrl++'], ['+', '+'],
  ];
  for (const [stored, want] of cases) assert.equal(normalizeKey(stored), want, stored);
});

test('shown keys put Shift back before a shifted symbol', () => {
  const cases = [['!', 'Shift+!'], ['Ctrl+!', 'Ctrl+Shift+!'], ['Shift+C', 'Shift+C'], ['a', 'a'], ['?', 'Shift+?'], ['+', 'Shift++']];
  for (const [stored, want] of cases) assert.equal(displayKey(stored), want, stored);
});

test('action labels with their details', () => {
  const cases = [
    [{ action: 'limit_buy', quantity: 100, price_offset: 0.02 }, 'Limit Buy (100, +0.02)'],
    [{ action: 'limit_buy', quantity: 100, price_offset: 0 }, 'Limit Buy (100)'],
    [{ action: 'market_sell', quantity: null, price_offset: 0.05 }, 'Market Sell (+0.05)'],
    [{ action: 'close_half', quantity: null, price_offset: null }, 'Close Half'],
    [{ action: 'my_macro', quantity: null, price_offset: null }, 'my_macro'],
  ];
  for (const [binding, want] of cases) assert.equal(labelWithDetails(binding), want);
});

test('hotkey table: built-ins first, loaded bindings by normalised key, later ones win', () => {
  const table = buildHotkeyTable([
    { key: 'Shift+1', action: 'limit_buy', quantity: 100, price_offset: 0.02 },
    { key: 'x', action: 'connect', quantity: null, price_offset: null },
    { key: '!', action: 'limit_sell', quantity: 50, price_offset: null },
    { key: 'm', action: 'refresh' },
    { key: 5, action: 'connect' }, // malformed: skipped
    null,
  ]);
  assert.equal(table.get('!').action, 'limit_sell');
  assert.equal(table.get('!').quantity, 50);
  // A built-in key stays bound even when the same action is bound elsewhere too.
  assert.equal(table.get('c').action, 'connect');
  assert.equal(table.get('x').action, 'connect');
  assert.equal(table.get('m').action, 'refresh');
  assert.equal(table.get('m').quantity, null);
  assert.equal(table.has('Shift+1'), false);
  assert.equal(buildHotkeyTable('garbage').size, 10);
});

test('a key goes to the focused control that uses it, else past it', () => {
  const field = { tagName: 'INPUT', type: 'number' };
  const list = { tagName: 'SELECT' };
  const box = { tagName: 'INPUT', type: 'checkbox' };
  const cases = [
    [{ tagName: 'DIV' }, { key: 'F3' }, 'page'],
    [{ tagName: 'BUTTON' }, { key: 'c' }, 'page'],
    [field, { key: '5' }, 'control'],
    [field, { key: 'ArrowUp' }, 'control'],
    [field, { key: 'Backspace' }, 'control'],
    [field, { key: 'v', ctrlKey: true }, 'control'],
    [field, { key: 'F3' }, 'beside'],
    [field, { key: '1', ctrlKey: true }, 'beside'],
    [field, { key: 'b', altKey: true }, 'beside'],
    [{ tagName: 'DIV', isContentEditable: true }, { key: 'x' }, 'control'],
    [list, { key: 'b' }, 'control'], // picks by its first letter
    [list, { key: 'ArrowDown' }, 'control'],
    [list, { key: 'Backspace' }, 'beside'],
    [list, { key: 'F3' }, 'beside'],
    [list, { key: 'c', ctrlKey: true }, 'beside'],
    [box, { key: ' ' }, 'control'],
    [box, { key: 'c' }, 'beside'],
  ];
  for (const [target, event, want] of cases) {
    assert.equal(keyRoute({ ...event, target }), want, `${JSON.stringify(event)} on ${JSON.stringify(target)}`);
  }
});
